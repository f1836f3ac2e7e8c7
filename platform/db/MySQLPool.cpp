/*
 * Builds the process-wide pool once, after setting up the client library, and closes its idle
 * sessions at exit.
 */
#include "platform/db/MySQLPool.h"

namespace platform::mysql {

ConnectionPool& Pool()
{
    static ConnectionPool& pool = *[] {
        mysql_library_init(0, nullptr, nullptr);
        return new ConnectionPool;
    }();
    static const struct Closer {
        ~Closer() { pool.CloseAll(); }
    } closer;
    return pool;
}

} // namespace platform::mysql
