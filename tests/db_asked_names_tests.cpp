// A table asked for by name (to read its fields) is looked for only when its name could
// have been listed: every driver refuses a longer name with the same message, before it
// sends any request. Against the fake MariaDB and CubeSQL servers, which record what
// they are asked, and SQLite files.
#include "platform/app/FolderItem.h"
#include "platform/db/CubeSQLServer.h"
#include "platform/db/MySQLCommunityServer.h"
#include "platform/db/SQLiteDatabase.h"
#include "platform/db/TableNames.h"
#include "support/CubeSQLFakeServer.h"
#include "support/FakeMySqlServer.h"
#include "support/RecordSetRows.h"
#include "support/SqliteFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace platform;

namespace {

// One driver connected to a server that holds the table `name`, with one field "a".
struct Driver {
    std::unique_ptr<Database> db;
    // Left empty in the SQLite cases, which have no server, so the test checks it before calling
    // it.
    std::function<std::string()> asked; // what the server was sent since Connect
};

// Starts a fake MariaDB server that answers queries with one row describing field a of table
// `name`, then connects to it. The fake goes back through `fake` so that the caller keeps it alive
// for as long as the driver talks to it.
Driver MariaDB(const std::string& name, std::unique_ptr<testsupport::FakeMySqlServer>& fake)
{
    using Fake = testsupport::FakeMySqlServer;
    fake = std::make_unique<Fake>(Fake::Login::Native);
    // TABLE_NAME carries the asked name, so a lookup of that table matches this row.
    fake->AnswerQueriesWith({{{"COLUMN_NAME"}, {"COLUMN_TYPE"}, {"TABLE_SCHEMA"}, {"TABLE_NAME"},
                              {"ORDINAL_POSITION", 0x08}},
                             1, [name](size_t) { return std::vector<std::string>{"a", "int", "db", name, "1"}; }});
    auto db = std::make_unique<MySQLCommunityServer>();
    db->Host(fake->Host());
    db->UserName("u");
    db->Password("pw");
    db->DatabaseName("db");
    EXPECT_TRUE(db->Connect()) << db->ErrorMessage();
    // Counting what was received after Connect lets the closure return only what FieldSchema sent,
    // without the login.
    const size_t before = fake->Received().size();
    // A raw pointer is captured because the caller owns the server; it must outlive every call of
    // `asked`.
    Fake* server = fake.get();
    return {std::move(db), [server, before] { return server->Received().substr(before); }};
}

// Does for CubeSQL what MariaDB does: the script answers the list of table names with one row
// naming `name`, then answers that table's fields with a of type INTEGER.
Driver CubeSQL(const std::string& name, std::unique_ptr<testsupport::cubesqlfake::FakeServer>& fake)
{
    using namespace testsupport::cubesqlfake;
    using Row = std::vector<std::optional<std::string>>;
    // The names with their row, then the fields of the one found.
    fake = std::make_unique<FakeServer>(LoggedIn({
        {Packet(CursorHeader(1, 2), CursorBody({1, 3}, {"rowid", "name"}, {Row{"1", name}}, true))},
        {Packet(CursorHeader(1, 2), CursorBody({3, 3}, {"name", "type"}, {Row{"a", "INTEGER"}}, true))},
    }));
    CubeSQLServer::ForgetTableRowsForTesting();
    auto db = std::make_unique<CubeSQLServer>();
    Settings(*db, *fake);
    EXPECT_TRUE(db->Connect()) << db->ErrorMessage();
    // Requests before this index belong to the login, and the closure joins only those that
    // follow.
    const size_t before = fake->RawRequests().size();
    FakeServer* server = fake.get();
    return {std::move(db), [server, before] {
                std::string sent;
                const auto requests = server->RawRequests();
                for (size_t i = before; i < requests.size(); ++i)
                    sent += requests[i];
                return sent;
            }};
}

TEST(AskedTableNames, ANameOverTheLimitIsRefusedByEveryDriverBeforeAnyRequest)
{
    // mkdtemp replaces the XXXXXX in place, so dir must be a writable array. The directory holds
    // one SQLite file for each SQLite case.
    char dir[] = "/tmp/brelvo-asked-names-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    enum class Kind { MariaDB, CubeSQL, SQLite };
    struct Case {
        const char* what;
        Kind kind;
        size_t length;
    } cases[] = {
        {"MariaDB, at the limit", Kind::MariaDB, kMaxNameBytes},
        {"MariaDB, one byte over", Kind::MariaDB, kMaxNameBytes + 1},
        {"CubeSQL, at the limit", Kind::CubeSQL, kMaxNameBytes},
        {"CubeSQL, one byte over", Kind::CubeSQL, kMaxNameBytes + 1},
        {"SQLite, at the limit", Kind::SQLite, kMaxNameBytes},
        {"SQLite, one byte over", Kind::SQLite, kMaxNameBytes + 1},
    };
    // Numbers the SQLite files so that the at-limit and over-limit cases each use their own file.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly c.length bytes: a name of kMaxNameBytes must be accepted, and one of
        // kMaxNameBytes + 1 refused.
        const std::string name(c.length, 'n');
        // Declared before d so that they are destroyed after it, which takes the driver away
        // before the server it talks to.
        std::unique_ptr<testsupport::FakeMySqlServer> maria;
        std::unique_ptr<testsupport::cubesqlfake::FakeServer> cube;
        Driver d;
        if (c.kind == Kind::MariaDB) {
            d = MariaDB(name, maria);
        } else if (c.kind == Kind::CubeSQL) {
            d = CubeSQL(name, cube);
        } else {
            const std::string file = std::string(dir) + "/names" + std::to_string(n++) + ".sqlite";
            testing_support::MakeDatabase(file, "CREATE TABLE \"" + name + "\"(a INTEGER);");
            auto db = std::make_unique<SQLiteDatabase>();
            db->DatabaseFile(std::make_shared<FolderItem>(file));
            ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
            d.db = std::move(db);
        }
        // The same call for every driver. On refusal it returns null and sets ErrorMessage.
        const auto fields = d.db->FieldSchema(name);
        if (c.length <= kMaxNameBytes) {
            ASSERT_NE(fields, nullptr) << d.db->ErrorMessage();
            // Every driver must report field a with the same code, 3, whether its server called
            // the type int or INTEGER.
            EXPECT_EQ(testing_support::FieldList(fields), (testing_support::Fields{{"a", 3}}));
            if (d.asked) {
                // At the limit the full name must reach the server.
                EXPECT_NE(d.asked().find(name), std::string::npos) << "the name was not sent";
            }
        } else {
            EXPECT_EQ(fields, nullptr);
            // The message is exactly CheckAskedTableName's, so it is the same for all three
            // drivers.
            EXPECT_EQ(d.db->ErrorMessage(), CheckAskedTableName(name));
            if (d.asked) {
                // Nothing sent after Connect shows that the refusal came before any request.
                EXPECT_EQ(d.asked(), "") << "a request was sent";
            }
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
