// The MariaDB driver against the test server of scripts/mariadb-test-server.sh:
// login errors, awkward names, pooled connections that must still see every change,
// and the same schema giving the same type codes in MariaDB and in SQLite.
#include "platform/app/FolderItem.h"
#include "platform/db/HostLookup.h"
#include "platform/db/MySQLCommunityServer.h"
#include "platform/db/SQLiteDatabase.h"
#include "support/Loopback.h"
#include "support/RecordSetRows.h"
#include "support/mariadb_env.h"

#include <gtest/gtest.h>

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sqlite3.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace platform;
using testing_support::Column1;
using testing_support::FieldList;
using testing_support::LoopbackAddress;
using testing_support::Fields;
namespace fs = std::filesystem;

namespace {

// Wraps a name in backquotes and doubles each backquote inside it, so any table or column name can
// be written into SQL as one identifier. For example, back`tick becomes `back``tick`.
std::string Backquoted(const std::string& name)
{
    std::string out = "`";
    for (char c : name)
        out += c == '`' ? std::string("``") : std::string(1, c);
    return out + "`";
}

// Each test gets its own scratch database from the environment's settings. Db then makes an
// unconnected driver aimed at that database, or at another one if a name is given.
class MariaDBTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::MariaDBFromEnvironment(settings_));
        scratch_ = std::make_unique<testsupport::ScratchDatabase>(settings_);
        ASSERT_TRUE(scratch_->Ok());
    }

    // An empty name means the scratch database. A test connects the returned driver itself.
    std::shared_ptr<MySQLCommunityServer> Db(const std::string& database = {})
    {
        auto db = std::make_shared<MySQLCommunityServer>();
        db->Host(settings_.host);
        db->UserName(settings_.user);
        db->Password(settings_.password);
        db->DatabaseName(database.empty() ? scratch_->Name() : database);
        return db;
    }

    testsupport::MariaDBSettings settings_;
    std::unique_ptr<testsupport::ScratchDatabase> scratch_;
};

TEST_F(MariaDBTest, LoginErrorsGiveTheServersMessage)
{
    struct Case {
        const char* what;
        std::string host, user, password, database;
        const char* message;
    } cases[] = {
        {"wrong password", settings_.host, settings_.user, "not-the-password", scratch_->Name(), "Access denied for user"},
        {"unknown user", settings_.host, "nessuno", settings_.password, scratch_->Name(), "Access denied for user"},
        {"unknown database", settings_.host, settings_.user, settings_.password, "brelvo_no_such_db", "Unknown database"},
        {"connection refused", "127.0.0.1:1", settings_.user, settings_.password, scratch_->Name(), "Can't connect"},
        {"port that is not a number", "127.0.0.1:db", settings_.user, settings_.password, scratch_->Name(),
         "is not valid"},
        {"port out of range", "127.0.0.1:70000", settings_.user, settings_.password, scratch_->Name(), "is not valid"},
    };
    // Each case uses a new driver, so no state from an earlier failed login carries into the next
    // case.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MySQLCommunityServer db;
        db.Host(c.host);
        db.UserName(c.user);
        db.Password(c.password);
        db.DatabaseName(c.database);
        EXPECT_FALSE(db.Connect());
        EXPECT_TRUE(db.Error());
        // This is checked before TableSchema, because that call replaces the message with its own
        // "Not connected" error.
        EXPECT_NE(db.ErrorMessage().find(c.message), std::string::npos) << db.ErrorMessage();
        EXPECT_EQ(db.TableSchema(), nullptr);
        EXPECT_NE(db.ErrorMessage().find("Not connected"), std::string::npos) << db.ErrorMessage();
    }
}

// A host that does not answer: a loopback listener whose one-place queue is full drops
// further connection attempts, as such a host would. Connect gives up at the connect
// time-out (1 s here) and says so.
TEST_F(MariaDBTest, AHostThatDoesNotAnswerFailsWithinTheConnectTimeout)
{
    // The filler connection below takes the listener's queue place and is never accepted. The
    // driver's own attempt is then left unanswered instead of refused.
    sockaddr_in a{};
    const int listener = testing_support::ListenOnLoopback(0, a);
    ASSERT_GE(listener, 0);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    // sin_port is in network byte order, so ntohs turns it into the number written after the
    // colon.
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // This sets a 1 s connect time-out. The defaults (5, 10) are restored on the next line after
    // Connect, before any check, so a failed expectation does not leave the short time-out for
    // later tests.
    MySQLCommunityServer::SetTimeoutsForTesting(1, 10);
    MySQLCommunityServer db;
    db.Host(host);
    db.UserName(settings_.user);
    db.Password(settings_.password);
    db.DatabaseName("x");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db.Connect());
    const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    MySQLCommunityServer::SetTimeoutsForTesting(5, 10);
    EXPECT_LT(seconds, 3.0) << "the connect time-out is 1 s";
    EXPECT_EQ(db.ErrorMessage(), "The server at " + host + " did not answer within 1 second.");
    ::close(filler);
    ::close(listener);
}

// The server's name is looked up by the driver within the connect time-out, and the
// addresses found are tried in order: a resolver that never answers costs the connect
// time-out, not its own; an address where nothing listens gives way to the next.
TEST_F(MariaDBTest, NamesAreLookedUpWithinTheConnectTimeoutAndEachAddressIsTried)
{
    // The port is passed to the lookup through the host string. Zero would leave nothing to
    // connect to.
    const unsigned int port = settings_.Port();
    ASSERT_NE(port, 0u);
    struct Case {
        const char* what;
        HostLookupFunction lookup;
        unsigned int connectSeconds; // short only where the lookup's limit is measured
        bool connects;
        const char* message;
    } cases[] = {
        {"a resolver that never answers",
         [](const std::string&, unsigned int, std::vector<HostAddress>&) {
             // This never returns in time, so only the driver's connect time-out can end the wait.
             std::this_thread::sleep_for(std::chrono::hours(1));
             return EAI_AGAIN;
         },
         2, false, "could not be looked up in time (within 2 seconds)"},
        {"a name that does not exist",
         [](const std::string&, unsigned int, std::vector<HostAddress>&) { return EAI_NONAME; }, 5, false,
         "cannot be found"},
        {"the server's address",
         [&](const std::string&, unsigned int p, std::vector<HostAddress>& out) {
             // The driver's lookup gets the port from the host string, and the injected lookup
             // turns it into a loopback address.
             out = {LoopbackAddress(static_cast<uint16_t>(p))};
             return 0;
         },
         5, true, ""},
        {"first an address where nothing listens, then the server's",
         [&](const std::string&, unsigned int p, std::vector<HostAddress>& out) {
             // Nothing listens on port 1, so the first address fails and the driver must move on
             // to the second.
             out = {LoopbackAddress(1), LoopbackAddress(static_cast<uint16_t>(p))};
             return 0;
         },
         5, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Set for each case: 2 s only where the resolver hangs, 5 s elsewhere. The read time-out
        // stays at 10 s.
        MySQLCommunityServer::SetTimeoutsForTesting(c.connectSeconds, 10);
        SetHostLookupForTesting(c.lookup);
        MySQLCommunityServer db;
        // Only the injected lookup gives this name addresses, so every outcome below comes from
        // the case's lookup.
        db.Host("mariadb.brelvo.example:" + std::to_string(port));
        db.UserName(settings_.user);
        db.Password(settings_.password);
        db.DatabaseName(scratch_->Name());
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(db.Connect(), c.connects) << db.ErrorMessage();
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // For the hanging resolver this allows 2*2+3 = 7 s, still below the 10 s read time-out. A
        // wait ended by the read time-out would therefore fail.
        EXPECT_LT(seconds, 2 * c.connectSeconds + 3.0) << "the connect time-out, not the read one (10 s)";
        // Cases that connect have an empty message. find("") returns 0, so the check passes for
        // them.
        EXPECT_NE(db.ErrorMessage().find(c.message), std::string::npos) << db.ErrorMessage();
        if (!c.connects) {
            EXPECT_NE(db.ErrorMessage().find("mariadb.brelvo.example:" + std::to_string(port)), std::string::npos)
                << db.ErrorMessage();
        }
        db.Close();
    }
    // The lookup and time-outs are global, so they are put back for the tests that follow.
    SetHostLookupForTesting(nullptr);
    MySQLCommunityServer::SetTimeoutsForTesting(5, 10);
}

TEST_F(MariaDBTest, ListsBaseTablesAndTheirFields)
{
    // The columns cover several driver type codes. The view created below must not appear among
    // the tables.
    scratch_->Exec("CREATE TABLE prodotti(id INT AUTO_INCREMENT PRIMARY KEY, nome VARCHAR(40), prezzo DECIMAL(10,2),"
                   " attivo BOOLEAN, foto LONGBLOB, codice BIGINT UNSIGNED)");
    scratch_->Exec("CREATE TABLE Clienti(codice CHAR(6))");
    scratch_->Exec("CREATE TABLE aziende(x INT)");
    scratch_->Exec("CREATE VIEW vista AS SELECT nome FROM prodotti");
    auto db = Db();
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    auto tables = db->TableSchema();
    ASSERT_NE(tables, nullptr) << db->ErrorMessage();
    // The view is left out, and the expected order is alphabetical regardless of case.
    EXPECT_EQ(Column1(tables), (std::vector<std::string>{"aziende", "Clienti", "prodotti"}));
    auto fields = db->FieldSchema("prodotti");
    ASSERT_NE(fields, nullptr) << db->ErrorMessage();
    EXPECT_EQ(FieldList(fields),
              (Fields{{"id", 3}, {"nome", 5}, {"prezzo", 13}, {"attivo", 12}, {"foto", 16}, {"codice", 19}}));

    // An unknown table gives no record set and a message that quotes the name.
    EXPECT_EQ(db->FieldSchema("nessuna"), nullptr);
    EXPECT_NE(db->ErrorMessage().find("There is no table named \"nessuna\""), std::string::npos)
        << db->ErrorMessage();
}

TEST_F(MariaDBTest, AwkwardTableNamesAreReadAndNeverExecuted)
{
    // The names hold quotes, backquotes, backslashes, text that would end a quoted string, and
    // LIKE wildcards.
    const std::vector<std::string> names = {
        "quo\"te", "it's", "back`tick", "with blank", "caf\xC3\xA9 \xC3\xB1", "back\\slash",
        "x'; DROP TABLE t; --", "x\\'; DROP TABLE t; --", "%_wild",
    };
    scratch_->Exec("CREATE TABLE t(a INT)");
    scratch_->Exec("INSERT INTO t VALUES (1), (2)");
    // Each table gets a column named "col " plus the table's name, followed by n INT.
    for (const auto& n : names)
        scratch_->Exec("CREATE TABLE " + Backquoted(n) + "(" + Backquoted("col " + n) + " TEXT, n INT)");
    // These snapshots are taken before the driver runs. If a name were run as SQL, the DROP inside
    // it would change them.
    const auto tablesBefore = scratch_->Query("SHOW TABLES");
    const auto rowsBefore = scratch_->Query("SELECT * FROM t ORDER BY a");

    auto db = Db();
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    auto tables = db->TableSchema();
    ASSERT_NE(tables, nullptr);
    // The count is every awkward name plus t.
    EXPECT_EQ(tables->RecordCount(), static_cast<int64_t>(names.size() + 1));
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        auto fields = db->FieldSchema(n);
        ASSERT_NE(fields, nullptr) << db->ErrorMessage();
        EXPECT_EQ(FieldList(fields), (Fields{{"col " + n, 5}, {"n", 3}}));
    }
    // A pattern is not a name: "%" and "_" match only themselves.
    EXPECT_EQ(db->FieldSchema("%"), nullptr);
    // The tables and rows must be unchanged after the driver has read every name.
    db->Close();

    EXPECT_EQ(scratch_->Query("SHOW TABLES"), tablesBefore);
    EXPECT_EQ(scratch_->Query("SELECT * FROM t ORDER BY a"), rowsBefore);
}

TEST_F(MariaDBTest, NamesDifferingOnlyInCaseAreKeptApart)
{
    // The first column of the first row, as text. Any value other than "0" means Dati and dati
    // would name one table.
    if (scratch_->Query("SELECT @@lower_case_table_names")[0][0] != "0")
        GTEST_SKIP() << "this server folds table names to lower case";
    scratch_->Exec("CREATE TABLE Dati(a INT)");
    scratch_->Exec("CREATE TABLE dati(b TEXT, c DATE)");
    auto db = Db();
    ASSERT_TRUE(db->Connect());
    EXPECT_EQ(FieldList(db->FieldSchema("Dati")), (Fields{{"a", 3}}));
    EXPECT_EQ(FieldList(db->FieldSchema("dati")), (Fields{{"b", 5}, {"c", 8}}));
}

// A procedure's reply holds more than one result and a closing status: the first
// result is kept, the rest is read to its end, so the next query on the connection
// gets its own answer.
TEST_F(MariaDBTest, SQLSelectOfAProcedureKeepsItsFirstResultAndTheConnectionInStep)
{
    // The call returns two results, then a status.
    scratch_->Exec("CREATE PROCEDURE due() BEGIN SELECT 'primo' AS x; SELECT 'secondo' AS y, 2 AS z; END");
    auto db = Db();
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    auto rs = db->SQLSelect("CALL due()");
    ASSERT_NE(rs, nullptr) << db->ErrorMessage();
    EXPECT_EQ(Column1(rs), (std::vector<std::string>{"primo"}));
    // If the second SELECT's result were still unread, this query would get it instead of its own.
    auto next = db->SQLSelect("SELECT 'terzo'");
    ASSERT_NE(next, nullptr) << db->ErrorMessage();
    EXPECT_EQ(Column1(next), (std::vector<std::string>{"terzo"}));
}

TEST_F(MariaDBTest, SQLSelectKeepsItsRowsAfterClose)
{
    scratch_->Exec("CREATE TABLE v(i BIGINT, d DOUBLE, s VARCHAR(9), n INT, u BIGINT UNSIGNED, m DECIMAL(6,2))");
    scratch_->Exec("INSERT INTO v VALUES (-5, 2.5, 'cinque', NULL, 18446744073709551615, 12.30)");
    // This is declared outside the block so the record set outlives the driver that made it.
    std::shared_ptr<RecordSet> rs;
    {
        auto db = Db();
        ASSERT_TRUE(db->Connect());
        rs = db->SQLSelect("SELECT * FROM v");
        ASSERT_NE(rs, nullptr) << db->ErrorMessage();
        // A failed query in between must not disturb the record set already taken.
        EXPECT_EQ(db->SQLSelect("SELECT * FROM missing_table"), nullptr);
        EXPECT_NE(db->ErrorMessage().find("doesn't exist"), std::string::npos) << db->ErrorMessage();
    }
    // Two passes show that MoveFirst rewinds and that the rows are held, not fetched again.
    for (int pass = 0; pass < 2; ++pass) {
        rs->MoveFirst();
        ASSERT_FALSE(rs->Eof());
        EXPECT_EQ(rs->IdxField(1).Value().GetKind(), Variant::Kind::Integer);
        EXPECT_EQ(rs->IdxField(1).IntegerValue(), -5);
        EXPECT_EQ(rs->IdxField(2).Value().GetKind(), Variant::Kind::Double);
        EXPECT_EQ(rs->IdxField(2).StringValue(), "2.5");
        EXPECT_EQ(rs->IdxField(3).StringValue(), "cinque");
        EXPECT_TRUE(rs->IdxField(4).Value().IsNil());
        EXPECT_EQ(rs->IdxField(5).StringValue(), "18446744073709551615"); // beyond int64: kept exactly as text
        // The DECIMAL keeps its two-place scale as text.
        EXPECT_EQ(rs->IdxField(6).StringValue(), "12.30");
        rs->MoveNext();
        EXPECT_TRUE(rs->Eof());
    }
}

// Connections are pooled between Connect/Close pairs; none of that may hide a change.
TEST_F(MariaDBTest, PooledConnectionNeverServesOtherCredentials)
{
    auto good = Db();
    ASSERT_TRUE(good->Connect()) << good->ErrorMessage();
    // After Close the connection is pooled for the same host, user and database.
    good->Close();
    auto bad = Db();
    // Only the password differs. A pooled connection would otherwise let this login succeed.
    bad->Password("wrong-pw");
    EXPECT_FALSE(bad->Connect());
    EXPECT_NE(bad->ErrorMessage().find("Access denied"), std::string::npos) << bad->ErrorMessage();
    auto otherDb = Db("brelvo_no_such_db");
    EXPECT_FALSE(otherDb->Connect());
    EXPECT_NE(otherDb->ErrorMessage().find("Unknown database"), std::string::npos) << otherDb->ErrorMessage();
}

TEST_F(MariaDBTest, ChangesBetweenConnectsAreSeen)
{
    scratch_->Exec("CREATE TABLE t(a INT)");
    // Each call connects and closes, so later calls may reuse a pooled connection. A null schema
    // gives an empty list, and the comparison then fails.
    const auto fieldsNow = [&] {
        auto db = Db();
        EXPECT_TRUE(db->Connect()) << db->ErrorMessage();
        auto rs = db->FieldSchema("t");
        db->Close();
        return rs ? FieldList(rs) : Fields{};
    };
    EXPECT_EQ(fieldsNow(), (Fields{{"a", 3}}));
    scratch_->Exec("ALTER TABLE t ADD COLUMN b VARCHAR(5)");
    EXPECT_EQ(fieldsNow(), (Fields{{"a", 3}, {"b", 5}}));
    scratch_->Exec("ALTER TABLE t MODIFY a BIGINT");
    // A changed type must show up too, not only an added column.
    EXPECT_EQ(fieldsNow(), (Fields{{"a", 19}, {"b", 5}}));

    // The pooled connection's server side goes away: the next Connect still works.
    scratch_->Exec("CREATE TEMPORARY TABLE victims AS SELECT ID FROM information_schema.PROCESSLIST"
                   " WHERE DB = '" + scratch_->Name() + "' AND ID <> CONNECTION_ID()");
    for (const auto& row : scratch_->Query("SELECT ID FROM victims"))
        scratch_->Exec("KILL CONNECTION " + row[0]);
    // With no pooled connection to kill, the check that follows would prove nothing.
    EXPECT_FALSE(scratch_->Query("SELECT ID FROM victims").empty()) << "no pooled connection to end";
    EXPECT_EQ(fieldsNow(), (Fields{{"a", 19}, {"b", 5}}));

    // The database itself goes away: Connect says so, as a new connection would.
    auto db = Db();
    // This leaves a pooled connection to the database that is dropped next.
    ASSERT_TRUE(db->Connect());
    db->Close();
    // A second helper issues the DROP on its own connection.
    testsupport::ScratchDatabase other(settings_);
    other.Exec("DROP DATABASE `" + scratch_->Name() + "`");
    // The pooled connection's database no longer exists, so Connect must fail as a new login
    // would.
    EXPECT_FALSE(db->Connect());
    EXPECT_NE(db->ErrorMessage().find("Unknown database"), std::string::npos) << db->ErrorMessage();
    other.Exec("CREATE DATABASE `" + scratch_->Name() + "`"); // for the scratch database's own clean-up
}

// The same design created in MariaDB and in SQLite must compare equal.
TEST_F(MariaDBTest, SameSchemaGivesTheSameCodesInBothDrivers)
{
    // Column names and their declared types. The same text is run in both engines.
    const std::vector<std::pair<std::string, std::string>> columns = {
        {"c_integer", "INTEGER"}, {"c_int", "INT"}, {"c_bigint", "BIGINT"}, {"c_smallint", "SMALLINT"},
        {"c_tinyint", "TINYINT"}, {"c_mediumint", "MEDIUMINT"}, {"c_boolean", "BOOLEAN"}, {"c_bool", "BOOL"},
        {"c_tinyint1", "TINYINT(1)"}, {"c_int_unsigned", "INT UNSIGNED"}, {"c_bigint_unsigned", "BIGINT UNSIGNED"},
        {"c_varchar", "VARCHAR(40)"}, {"c_text", "TEXT"}, {"c_tinytext", "TINYTEXT"}, {"c_char", "CHAR(3)"},
        {"c_mediumtext", "MEDIUMTEXT"}, {"c_longtext", "LONGTEXT"}, {"c_json", "JSON"},
        {"c_float", "FLOAT"}, {"c_double", "DOUBLE"}, {"c_double_precision", "DOUBLE PRECISION"},
        {"c_real", "REAL"}, {"c_decimal", "DECIMAL(10,2)"}, {"c_numeric", "NUMERIC(8,3)"},
        {"c_date", "DATE"}, {"c_time", "TIME"}, {"c_datetime", "DATETIME"}, {"c_timestamp", "TIMESTAMP NULL"},
        {"c_year", "YEAR"}, {"c_blob", "BLOB"}, {"c_tinyblob", "TINYBLOB"}, {"c_mediumblob", "MEDIUMBLOB"},
        {"c_longblob", "LONGBLOB"}, {"c_binary", "BINARY(4)"}, {"c_varbinary", "VARBINARY(8)"},
        {"c_bit", "BIT(1)"},
    };
    // This builds "CREATE TABLE tutti(c_integer INTEGER, c_int INT, …)". The leading ", " is
    // skipped only for the first column.
    std::string ddl = "CREATE TABLE tutti(";
    for (size_t i = 0; i < columns.size(); ++i)
        ddl += (i ? ", " : "") + columns[i].first + " " + columns[i].second;
    ddl += ")";
    scratch_->Exec(ddl);

    std::string tmpl = (fs::temp_directory_path() / "brelvo-cross-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in tmpl itself, so tmpl then names the new directory.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path file = fs::path(tmpl) / "tutti.sqlite";
    {
        // The file is written through sqlite3 directly, so SQLiteDatabase below only reads it.
        sqlite3* w = nullptr;
        ASSERT_EQ(sqlite3_open(file.c_str(), &w), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(w, ddl.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(w);
        sqlite3_close(w);
    }

    auto maria = Db();
    ASSERT_TRUE(maria->Connect()) << maria->ErrorMessage();
    auto mariaFields = maria->FieldSchema("tutti");
    ASSERT_NE(mariaFields, nullptr) << maria->ErrorMessage();

    SQLiteDatabase lite;
    lite.DatabaseFile(std::make_shared<FolderItem>(file.string()));
    ASSERT_TRUE(lite.Connect()) << lite.ErrorMessage();
    auto liteFields = lite.FieldSchema("tutti");
    ASSERT_NE(liteFields, nullptr) << lite.ErrorMessage();
    // The database is closed before its directory is removed.
    lite.Close();
    fs::remove_all(tmpl);

    const Fields m = FieldList(mariaFields);
    const Fields s = FieldList(liteFields);
    // Names and codes must match column by column, in order.
    EXPECT_EQ(m, s);
    // These checks stop the test from passing when both drivers give 0 for a type, or when both
    // drop columns.
    ASSERT_EQ(m.size(), columns.size());
    for (size_t i = 0; i < columns.size(); ++i)
        EXPECT_NE(m[i].second, 0) << columns[i].second << " has no type code";
}

} // namespace
