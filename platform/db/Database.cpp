/*
 * Shared base parts of a database connection; schema calls use NotConnected before Connect
 * succeeds.
 */
#include "platform/db/Database.h"

namespace platform {

Database::~Database() = default;

std::shared_ptr<RecordSet> Database::NotConnected()
{
    SetError("Not connected to the database: Connect must succeed before the database can be read.");
    return nullptr;
}

} // namespace platform
