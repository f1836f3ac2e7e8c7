// The kinds "CubeSQLserver" and "RealServer" driven as a user would, against the
// CubeSQL test server: listing, Compare against SQLite and MariaDB of the same
// design, the messages of a connection that fails, awkward names, and a table of
// 2,000 fields (whose field list comes in several compressed packets).
#include "support/Designs.h"
#include "support/WorkbenchFixture.h"

#include "platform/db/CubeSQLServer.h"
#include "support/CubeSQLFakeServer.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <functional>

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

const std::string kOkOk = "Field name OK  - Field type OK";
const std::string kOkNot = "Field name OK  - Field type NOT OK";

using Field = testing_support::DesignField;
using Table = testing_support::DesignTable;
using testing_support::CreateSql;

// One design, written for SQLite (and so for the CubeSQL server) and for MariaDB.
const std::vector<Table> kDesign = {
    {"customers",
     {{"id", "INT", "3-Integer"},
      {"code", "CHAR(3)", "4-Char"},
      {"name", "VARCHAR(40)", "5-Text or VarChar"},
      {"active", "BOOLEAN", "12-Boolean"},
      {"born", "DATE", "8-Date"},
      {"wakes", "TIME", "9-Time"},
      {"created", "DATETIME", "10-TimeStamp"}}},
    {"orders",
     {{"id", "BIGINT", "19-Int64"},
      {"qty", "SMALLINT", "2-SmallInt"},
      {"flags", "TINYINT", "1-Byte"},
      {"price", "DECIMAL(10,2)", "13-Decimal"},
      {"weight", "FLOAT", "6-Float"},
      {"ratio", "DOUBLE", "7-Double"},
      {"photo", "BLOB", "16-Long VarBinary (Blob)"},
      {"hash", "VARBINARY(16)", "14-Binary"},
      {"long_notes", "LONGTEXT", "15-Long Text (Blob)"}}},
    // Quotes, blanks and bytes outside ASCII in names.
    {"città ü", {{"größe", "DOUBLE", "7-Double"}, {"名前", "VARCHAR(10)", "5-Text or VarChar"}}},
    {"it's", {{"o'clock", "INT", "3-Integer"}, {"back`tick", "TEXT", "5-Text or VarChar"},
              {" lead blank", "DATE", "8-Date"}}},
    {"say \"hi\"", {{"a\"b", "INT", "3-Integer"}}},
    {"x'; DROP TABLE t; --", {{"y'); DELETE FROM t; --", "INT", "3-Integer"}}},
};


// The design's table names in the order the lists show them (letter case ignored).
std::vector<std::string> SortedNames(const std::vector<Table>& design)
{
    std::vector<std::string> names;
    for (const Table& t : design)
        names.push_back(t.name);
    std::sort(names.begin(), names.end());
    return names;
}

class CubeSQLWorkbench : public WorkbenchFixture {
protected:
    RowList Results() const { return Rows(*w->DiffTables()); }
    RowList Notes() const { return Rows(*w->DiffFields()); }

    // Every table "Table ok" and every field of database 1 OK.
    void ExpectAllOk(const std::vector<Table>& design)
    {
        ASSERT_THAT(Results(), SizeIs(design.size()));
        for (const Row& r : Results()) {
            SCOPED_TRACE(r[0]);
            EXPECT_EQ(r[1], "Table ok");
            Select(w->DiffTables(), r[0]);
            const auto t = std::find_if(design.begin(), design.end(), [&](const Table& d) { return d.name == r[0]; });
            ASSERT_NE(t, design.end());
            RowList expected;
            for (const Field& f : t->fields)
                expected.push_back({f.name, kOkOk});
            EXPECT_EQ(Notes(), expected);
        }
        EXPECT_THAT(Pictures(*w->DiffTables()), ::testing::Each(std::string("ok.jpg")));
    }
};

TEST_F(CubeSQLWorkbench, ConnectListsTheTablesAndSelectingOneListsItsFieldsWithTheirLabels)
{
    const std::string database = CubeSQL("shop", CreateSql(kDesign, '"') + "CREATE VIEW v AS SELECT 1;\n"
                                                                          "CREATE INDEX i ON orders (qty);\n");
    // One panel of each CubeSQL kind on the same database.
    ChooseCubeSQL(1, kCubeSQLserver, database);
    ChooseCubeSQL(2, kRealServer, database);
    for (int panel : {1, 2}) {
        SCOPED_TRACE(panel);
        EXPECT_EQ(P(panel).port->Text(), "4430");
        Connect(panel);
        EXPECT_THAT(recorder.messages, IsEmpty());
        EXPECT_EQ(Column(*P(panel).tables, 0), SortedNames(kDesign));
        std::vector<SelectionCase> cases;
        for (const Table& t : kDesign) {
            RowList shows;
            for (const Field& f : t.fields)
                shows.push_back({f.name, f.label});
            cases.push_back({t.name, shows});
        }
        ExpectEachSelectionShows(P(panel).tables, P(panel).fields, cases);
        EXPECT_THAT(recorder.messages, IsEmpty());
    }
}

TEST_F(CubeSQLWorkbench, CompareAgainstSqliteAndMariaDBOfTheSameDesignIsAllOk)
{
    const std::string cube = CubeSQL("same", CreateSql(kDesign, '"') + "INSERT INTO customers (id) VALUES (1);\n");
    auto& mariadb = MariaDB(CreateSql(kDesign, '`'));
    const std::string sqlite = Sqlite("same.sqlite", CreateSql(kDesign, '"'));

    struct Case {
        const char* what;
        std::function<void()> choose;
    } cases[] = {
        {"CubeSQLserver against SQLite",
         [&] {
             ChooseCubeSQL(1, kCubeSQLserver, cube);
             ChooseSqlite(2, sqlite);
         }},
        {"SQLite against RealServer",
         [&] {
             ChooseSqlite(1, sqlite);
             ChooseCubeSQL(2, kRealServer, cube);
         }},
        {"CubeSQLserver against MariaDB",
         [&] {
             ChooseCubeSQL(1, kCubeSQLserver, cube);
             ChooseMariaDB(2, mariadb);
         }},
        {"MariaDB against RealServer",
         [&] {
             ChooseMariaDB(1, mariadb);
             ChooseCubeSQL(2, kRealServer, cube);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.choose();
        Connect(1);
        Connect(2);
        Compare();
        ExpectAllOk(kDesign);
        EXPECT_THAT(recorder.messages, IsEmpty());
    }
}

TEST_F(CubeSQLWorkbench, ATypeDifferenceIsCaught)
{
    std::vector<Table> changed = kDesign;
    changed[0].fields[3].type = "INT"; // customers.active: BOOLEAN in database 1
    ChooseCubeSQL(1, kCubeSQLserver, CubeSQL("one", CreateSql(kDesign, '"')));
    ChooseCubeSQL(2, kRealServer, CubeSQL("two", CreateSql(changed, '"')));
    Connect(1);
    Connect(2);
    Compare();
    EXPECT_THAT(recorder.messages, IsEmpty());
    for (const Row& r : Results())
        EXPECT_EQ(r[1], r[0] == "customers" ? "Fields not ok" : "Table ok") << r[0];

    Select(w->DiffTables(), "customers");
    ASSERT_THAT(Notes(), SizeIs(kDesign[0].fields.size()));
    for (const Row& n : Notes())
        EXPECT_EQ(n[1], n[0] == "active" ? kOkNot : kOkOk) << n[0];
}

// The driver remembers where it last saw each table of a database; between two
// presses of Compare database 2 changes under it (a table replaced by two that differ
// from it in letter case only, one dropped and made again with another type, one
// renamed in letter case only): the second Compare judges the database as it is now.
TEST_F(CubeSQLWorkbench, ADatabaseChangedBetweenTwoComparesIsJudgedAsItIsNow)
{
    const std::string cube = CubeSQL("changing", CreateSql(kDesign, '"'));
    ChooseSqlite(1, Sqlite("design.sqlite", CreateSql(kDesign, '"')));
    ChooseCubeSQL(2, kCubeSQLserver, cube);
    Connect(1);
    Connect(2);
    Compare();
    ExpectAllOk(kDesign);

    ChangeCubeSQL(cube, "DROP TABLE \"città ü\";\n"
                        "CREATE TABLE \"Città ü\" (\"größe\" DOUBLE, \"名前\" VARCHAR(10));\n"
                        "CREATE TABLE \"CITTÀ Ü\" (\"größe\" DOUBLE, \"名前\" VARCHAR(10));\n"
                        "ALTER TABLE orders RENAME TO orders_old;\n"
                        "ALTER TABLE orders_old RENAME TO \"ORDERS\";\n"
                        "DROP TABLE customers;\n"
                        "CREATE TABLE customers (id INT, code CHAR(3), name VARCHAR(40), active INT, born DATE,"
                        " wakes TIME, created DATETIME);\n");
    // Database 2's table list is the one read at Connect, where "città ü" still is;
    // now two tables equal it by letter case and none is spelt so (SQLite's own lookup
    // would take the first), so its row gets no verdict and the reason is shown.
    Compare();
    EXPECT_THAT(recorder.messages, ElementsAre(::testing::HasSubstr("several differ from it only in letter case")));
    for (const Row& r : Results()) {
        const std::string expected = r[0] == "città ü" ? "" : r[0] == "customers" ? "Fields not ok" : "Table ok";
        EXPECT_EQ(r[1], expected) << r[0];
    }
    Select(w->DiffTables(), "orders");
    EXPECT_THAT(Notes(), SizeIs(kDesign[1].fields.size()));
    EXPECT_THAT(Column(*w->DiffFields(), 1), ::testing::Each(kOkOk));
}

// Each failing connection shows its message once and leaves the lists as they were.
TEST_F(CubeSQLWorkbench, AFailingConnectionShowsItsMessage)
{
    const std::string database = CubeSQL("good", "CREATE TABLE t (a INT);\n");
    if (!CubeServerKnown())
        return;
    platform::CubeSQLServer::SetTimeoutsForTesting(std::chrono::milliseconds(2000), std::chrono::milliseconds(2000));
    const std::string refused = "127.0.0.1:" + std::to_string(testsupport::cubesqlfake::FreePort());
    const auto& s = CubeServer();
    struct Case {
        const char* what;
        std::string host, database, user, password, expected;
    } cases[] = {
        {"a wrong password", s.host, database, s.user, s.password + "x", "Invalid username or password"},
        {"an unknown database", s.host, "missing.sqlite", s.user, s.password,
         "Database 'missing.sqlite' does not exist"},
        {"a refused port", refused, database, s.user, s.password,
         "Cannot connect to the CubeSQL server at " + refused + ": Connection refused."},
        {"a server silent after the login", s.host, database, testsupport::kSilentUser, s.password,
         "The CubeSQL server at " + s.host + " did not answer within 2 seconds."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChooseCubeSQL(1, kCubeSQLserver, database);
        Connect(1);
        ASSERT_THAT(Column(*P(1).tables, 0), ElementsAre("t"));
        P(1).tables->ListIndex(0);
        ASSERT_THAT(Rows(*P(1).fields), SizeIs(1));
        recorder.messages.clear();

        Type(1, c.host, c.database, c.user, c.password);
        Connect(1);
        EXPECT_THAT(recorder.messages, ElementsAre(c.expected));
        EXPECT_THAT(Column(*P(1).tables, 0), ElementsAre("t"));
        EXPECT_THAT(Rows(*P(1).fields), SizeIs(1));
        recorder.messages.clear();
    }
    platform::CubeSQLServer::SetTimeoutsForTesting({}, {});
}

TEST_F(CubeSQLWorkbench, ATableOfTwoThousandFieldsIsListedAndComparedWhole)
{
    std::vector<Table> design = {{"wide", {}}};
    const std::pair<const char*, const char*> types[] = {
        {"INTEGER", "3-Integer"}, {"VARCHAR(40)", "5-Text or VarChar"}, {"DOUBLE", "7-Double"}, {"DATE", "8-Date"}};
    for (int i = 0; i < 2000; ++i) {
        const auto& [type, label] = types[i % 4];
        design[0].fields.push_back({"a_rather_long_field_name_for_a_wide_table_number_" + std::to_string(i), type, label});
    }
    ChooseCubeSQL(1, kCubeSQLserver, CubeSQL("wide", CreateSql(design, '"')));
    ChooseSqlite(2, Sqlite("wide.sqlite", CreateSql(design, '"')));
    Connect(1);
    Connect(2);
    Select(P(1).tables, "wide");
    RowList shows;
    for (const Field& f : design[0].fields)
        shows.push_back({f.name, f.label});
    EXPECT_EQ(Rows(*P(1).fields), shows);

    // Every field of database 1 found with its type code in database 2. (The field
    // notes would read database 2's list once per field: 2,001 lists of 2,000.)
    Compare();
    EXPECT_EQ(Results(), (RowList{{"wide", "Table ok"}}));
    EXPECT_THAT(recorder.messages, IsEmpty());
}

} // namespace
