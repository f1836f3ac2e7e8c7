// The set-up of each panel's connection for the chosen database kind.
#include "workbench/Connessioni.h"

#include "platform/app/MessageDialog.h"
#include "platform/db/CubeSQLServer.h"
#include "platform/db/MySQLCommunityServer.h"
#include "platform/db/SQLiteDatabase.h"
#include "platform/text/Text.h"

using namespace platform;

std::shared_ptr<Database> DB1Connection;
std::shared_ptr<Database> DB2Connection;

namespace {

// The set-up of one panel, on that panel's reference.
bool ImpostaConnessione(std::shared_ptr<Database>& connection, const std::string& server, const std::string& database,
                        const std::string& user, const std::string& password, const std::string& kind,
                        const FolderItemPtr& file)
{
    if (TextEquals(kind, "SQLite")) {
        auto sqlite = std::make_shared<SQLiteDatabase>();
        connection = sqlite;
        sqlite->DatabaseFile(file);
        return true;
    }

    // Only an empty text is refused: blanks count as input and nothing is trimmed.
    if (server.empty()) {
        MessageDialog::Show("You have to input an address for the database server");
        return false;
    }
    if (database.empty()) {
        MessageDialog::Show("You have to input a name for the database to be processed");
        return false;
    }
    if (user.empty()) {
        MessageDialog::Show("You have to input an username to access the selected database");
        return false;
    }
    if (password.empty()) {
        MessageDialog::Show("You have to input a password to complete the connection");
        return false;
    }

    if (TextEquals(kind, "Mysql")) {
        connection = std::make_shared<MySQLCommunityServer>();
    } else if (TextEquals(kind, "RealServer")) {
        connection = std::make_shared<CubeSQLServer>();
    } else if (TextEquals(kind, "CubeSQLserver")) {
        connection = std::make_shared<CubeSQLServer>();
    } else if (!connection) {
        // "-" reuses the object already held; there is none yet.
        return false;
    }

    // No port is ever given: each driver takes its own default.
    connection->Host(server);
    connection->DatabaseName(database);
    connection->UserName(user);
    connection->Password(password);
    return true;
}

} // namespace

void RilasciaConnessioni()
{
    for (std::shared_ptr<Database>* connection : {&DB1Connection, &DB2Connection}) {
        if (*connection)
            (*connection)->Close();
        connection->reset();
    }
}

bool ImpostaConnessioneDB1(const std::string& server, const std::string& database, const std::string& user,
                           const std::string& password, const std::string& kind, const FolderItemPtr& file)
{
    return ImpostaConnessione(DB1Connection, server, database, user, password, kind, file);
}

bool ImpostaConnessioneDB2(const std::string& server, const std::string& database, const std::string& user,
                           const std::string& password, const std::string& kind, const FolderItemPtr& file)
{
    return ImpostaConnessione(DB2Connection, server, database, user, password, kind, file);
}
