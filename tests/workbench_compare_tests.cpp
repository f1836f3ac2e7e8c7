// Compare (table verdicts) and the field notes of a selected result row, on real
// SQLite files and the MariaDB test server; a few edge cases that no real server can
// produce (a field name listed twice, a table without fields) through a made-up
// database that the kind "-" keeps in a panel's connection.
#include "support/Designs.h"
#include "support/WorkbenchFixture.h"

#include <gmock/gmock.h>

#include <map>

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

const std::string kOkOk = "Field name OK  - Field type OK";
const std::string kOkNot = "Field name OK  - Field type NOT OK";
const std::string kNotNot = "Field name NOT OK  - Field type NOT OK";

const char* const kDb1 = "CREATE TABLE same (id INTEGER, name VARCHAR(20), price DECIMAL(10,2));\n"
                         "CREATE TABLE dropped_in_2 (a INTEGER);\n"
                         "CREATE TABLE extra_in_2 (a INTEGER, b TEXT);\n"
                         "CREATE TABLE missing_field (a INTEGER, b TEXT);\n"
                         "CREATE TABLE retyped (a INTEGER, b TEXT);\n"
                         "INSERT INTO same VALUES (1, 'x', 2.5);\n";
const char* const kDb2 = "CREATE TABLE same (id INTEGER, name VARCHAR(20), price DECIMAL(10,2));\n"
                         "CREATE TABLE extra_in_2 (b TEXT, c DATE, a INTEGER);\n"
                         "CREATE TABLE missing_field (a INTEGER, c TEXT);\n"
                         "CREATE TABLE retyped (a INTEGER, b DATE, c TEXT);\n"
                         "CREATE TABLE only_in_2 (z INTEGER);\n";

class CompareTest : public WorkbenchFixture {
protected:
    // Makes both files afresh and connects panel 1 and panel 2 to them.
    void ConnectBoth(const std::string& sql1, const std::string& sql2)
    {
        Forget(PathOf("one.sqlite"));
        Forget(PathOf("two.sqlite"));
        ChooseSqlite(1, Sqlite("one.sqlite", sql1));
        ChooseSqlite(2, Sqlite("two.sqlite", sql2));
        Connect(1);
        Connect(2);
    }

    RowList Results() const { return Rows(*w->DiffTables()); }
    std::vector<std::string> ResultPictures() const { return Pictures(*w->DiffTables()); }
    RowList Notes() const { return Rows(*w->DiffFields()); }
    void SelectResult(const std::string& table) { Select(w->DiffTables(), table); }
};

TEST_F(CompareTest, EveryTableOfDatabase1GetsItsVerdictInListOrder)
{
    ConnectBoth(kDb1, kDb2);
    Compare();
    EXPECT_THAT(recorder.messages, IsEmpty());
    EXPECT_EQ(Results(), (RowList{{"dropped_in_2", "Table NOT ok"},
                                {"extra_in_2", "Table ok"},
                                {"missing_field", "Fields not ok"},
                                {"retyped", "Fields not ok"},
                                {"same", "Table ok"}}));
    EXPECT_THAT(ResultPictures(), ElementsAre("err.jpg", "ok.jpg", "alert.jpg", "alert.jpg", "ok.jpg"));
    EXPECT_EQ(w->DiffTables()->DefaultRowHeight(), 17);
    EXPECT_THAT(Notes(), IsEmpty());

    // Pressing again gives the same rows, not twice as many.
    Compare();
    EXPECT_THAT(Results(), SizeIs(5));
    EXPECT_THAT(ResultPictures(), ElementsAre("err.jpg", "ok.jpg", "alert.jpg", "alert.jpg", "ok.jpg"));
}

TEST_F(CompareTest, SelectingAResultListsEveryFieldOfDatabase1WithItsNote)
{
    ConnectBoth(kDb1, kDb2);
    Compare();

    // Each result row selected, its notes.
    ExpectEachSelectionShows(w->DiffTables(), w->DiffFields(),
                             {
                                 {"same", {{"id", kOkOk}, {"name", kOkOk}, {"price", kOkOk}}},
                                 // Database 2's extra field c gets no row.
                                 {"extra_in_2", {{"a", kOkOk}, {"b", kOkOk}}},
                                 // Database 2 has a field of b's type under another name: still missing.
                                 {"missing_field", {{"a", kOkOk}, {"b", kNotNot}}},
                                 {"retyped", {{"a", kOkOk}, {"b", kOkNot}}},
                             });
    EXPECT_THAT(recorder.messages, IsEmpty());

    SelectResult("dropped_in_2");
    EXPECT_THAT(recorder.messages, ElementsAre("It is not possible to compare a 'not ok' table, sorry"));
    EXPECT_THAT(Notes(), IsEmpty());

    SelectResult("same");
    w->DiffTables()->ListIndex(-1);
    EXPECT_THAT(Notes(), IsEmpty());

    // A new Compare empties the result list and, with its selection, the notes.
    SelectResult("same");
    Compare();
    EXPECT_THAT(Notes(), IsEmpty());
}

TEST_F(CompareTest, TheNotesReadTheDatabasesAsTheyAreNow)
{
    ConnectBoth(kDb1, kDb2);
    Compare();
    Sqlite("two.sqlite", "ALTER TABLE same DROP COLUMN name;\n");
    SelectResult("same");
    EXPECT_EQ(Notes(), (RowList{{"id", kOkOk}, {"name", kNotNot}, {"price", kOkOk}}));
    EXPECT_EQ(Results()[4], (Row{"same", "Table ok"})); // until the next Compare
}

TEST_F(CompareTest, EitherTableListEmptyRefusesTheCompare)
{
    ConnectBoth(kDb1, kDb2);
    Compare();
    ASSERT_THAT(Results(), SizeIs(5));

    for (int emptied : {2, 1}) {
        SCOPED_TRACE(emptied);
        recorder.messages.clear();
        P(emptied).tables->DeleteAllRows();
        w->DiffTables()->DefaultRowHeight(-1);
        Compare();
        EXPECT_THAT(recorder.messages, ElementsAre("You have to connect to both databases"));
        EXPECT_THAT(Results(), IsEmpty());
        EXPECT_EQ(w->DiffTables()->DefaultRowHeight(), 17);
    }
}

TEST_F(CompareTest, AwkwardNamesCompareLikeAnyOther)
{
    const std::string tables = "CREATE TABLE \"it's\" (\"o'clock\" INTEGER, \"back`tick\" TEXT);\n"
                               "CREATE TABLE \"with blanks \" (\" lead\" VARCHAR(10), \"two  blanks\" REAL);\n"
                               "CREATE TABLE \"città\" (\"größe\" DOUBLE, \"名前\" CHAR(4));\n"
                               "CREATE TABLE t (id INTEGER);\n"
                               "INSERT INTO t VALUES (1);\n";
    const std::string sqlText = "CREATE TABLE \"x'; DROP TABLE t; --\" (\"y'); DELETE FROM t; --\" DATE);\n";
    ConnectBoth(tables + sqlText, tables);
    Compare();
    EXPECT_EQ(Results(), (RowList{{"città", "Table ok"},
                                {"it's", "Table ok"},
                                {"t", "Table ok"},
                                {"with blanks ", "Table ok"},
                                {"x'; DROP TABLE t; --", "Table NOT ok"}}));
    SelectResult("città");
    EXPECT_EQ(Notes(), (RowList{{"größe", kOkOk}, {"名前", kOkOk}}));
    SelectResult("it's");
    EXPECT_EQ(Notes(), (RowList{{"o'clock", kOkOk}, {"back`tick", kOkOk}}));

    // The other way round, the table with SQL in its name is present in both.
    ConnectBoth(tables + sqlText, tables + sqlText);
    Compare();
    EXPECT_EQ(Results().back(), (Row{"x'; DROP TABLE t; --", "Table ok"}));
    SelectResult("x'; DROP TABLE t; --");
    EXPECT_EQ(Notes(), (RowList{{"y'); DELETE FROM t; --", kOkOk}}));
    EXPECT_THAT(recorder.messages, IsEmpty());
}

// A connection that fails while comparing leaves the table unchecked: the message is
// shown once, the table's row gets no verdict (never "Table ok") and the Compare ends.
TEST_F(CompareTest, AFailingConnectionStopsTheCompareWithoutAVerdict)
{
    struct Case {
        const char* what;
        std::vector<int> lost; // panels whose file disappears after Connect
    };
    for (const Case& c : {Case{"database 2", {2}}, Case{"database 1", {1}}, Case{"both", {1, 2}}}) {
        SCOPED_TRACE(c.what);
        ConnectBoth(kDb1, kDb2);
        recorder.messages.clear();
        for (int panel : c.lost)
            Forget(PathOf(panel == 1 ? "one.sqlite" : "two.sqlite"));
        Compare();
        // Both panels are tried, each says what went wrong.
        ASSERT_THAT(recorder.messages, SizeIs(c.lost.size()));
        for (const auto& m : recorder.messages)
            EXPECT_THAT(m, HasSubstr("does not exist"));
        EXPECT_EQ(Results(), (RowList{{"dropped_in_2", "Table NOT ok"}, {"extra_in_2", ""}}));
        EXPECT_THAT(ResultPictures(), ElementsAre("err.jpg", ""));
    }
}

// A table whose field list cannot be read gets no verdict and its reason is shown;
// the Compare goes on with the next table.
TEST_F(CompareTest, AnUnreadableTableIsToldAndTheCompareGoesOn)
{
    // A virtual table of a module this SQLite lacks, written straight into the schema.
    const std::string broken = "PRAGMA writable_schema=ON;\n"
                               "INSERT INTO sqlite_master(type, name, tbl_name, rootpage, sql) VALUES('table',"
                               " 'broken', 'broken', 0, 'CREATE VIRTUAL TABLE broken USING nosuchmodule(a, b)');\n"
                               "PRAGMA writable_schema=OFF;\n";
    struct Case {
        const char* what;
        std::string sql1, sql2;
        std::string afterConnect2; // a change to database 2 after its Connect
        std::vector<std::string> messages; // a text each message shown must hold, in order
        RowList results;
    };
    const Case cases[] = {
        {"a virtual table without its module, in both",
         kDb1 + broken,
         kDb2 + broken,
         "",
         {"no such module: nosuchmodule", "no such module: nosuchmodule"},
         {{"broken", ""},
          {"dropped_in_2", "Table NOT ok"},
          {"extra_in_2", "Table ok"},
          {"missing_field", "Fields not ok"},
          {"retyped", "Fields not ok"},
          {"same", "Table ok"}}},
        {"a table dropped from database 2 after its Connect",
         kDb1,
         kDb2,
         "DROP TABLE missing_field;\n",
         {"missing_field"},
         {{"dropped_in_2", "Table NOT ok"},
          {"extra_in_2", "Table ok"},
          {"missing_field", ""},
          {"retyped", "Fields not ok"},
          {"same", "Table ok"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectBoth(c.sql1, c.sql2);
        if (!c.afterConnect2.empty())
            Sqlite("two.sqlite", c.afterConnect2);
        recorder.messages.clear();
        Compare();
        ASSERT_THAT(recorder.messages, SizeIs(c.messages.size()));
        for (size_t i = 0; i < c.messages.size(); ++i)
            EXPECT_THAT(recorder.messages[i], HasSubstr(c.messages[i]));
        EXPECT_EQ(Results(), c.results);
        std::vector<std::string> pictures;
        for (const Row& row : c.results)
            pictures.push_back(row[1] == "" ? "" : row[1] == "Table ok" ? "ok.jpg"
                                               : row[1] == "Table NOT ok" ? "err.jpg" : "alert.jpg");
        EXPECT_EQ(ResultPictures(), pictures);
    }
}

TEST_F(CompareTest, FieldNotesWhenAFieldListCannotBeHad)
{
    struct Case {
        const char* what;
        std::vector<std::string> lost; // files removed after the Compare
        std::string dropInTwo;         // a table dropped in database 2 after the Compare
        size_t messages;
        RowList notes;
    };
    const Case cases[] = {
        {"database 1 unreachable", {"one.sqlite"}, "", 1, {{"Selected table on DB1 has no fields", ""}}},
        {"database 2 unreachable", {"two.sqlite"}, "", 1, {{"Selected table on DB2 has no fields", ""}}},
        {"both unreachable", {"one.sqlite", "two.sqlite"}, "", 2, {{"Selected table on DB1 has no fields", ""}}},
        {"table gone from database 2", {}, "same", 0, {{"Selected table on DB2 has no fields", ""}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConnectBoth(kDb1, kDb2);
        Compare();
        recorder.messages.clear();
        for (const auto& name : c.lost)
            Forget(PathOf(name));
        if (!c.dropInTwo.empty())
            Sqlite("two.sqlite", "DROP TABLE " + c.dropInTwo + ";\n");
        SelectResult("same");
        EXPECT_THAT(recorder.messages, SizeIs(c.messages));
        EXPECT_EQ(Notes(), c.notes);
        w->DiffTables()->ListIndex(-1);
    }
}

// --- MariaDB -------------------------------------------------------------------------

using Field = testing_support::DesignField;
using Table = testing_support::DesignTable;
using testing_support::CreateSql;

const std::vector<Table> kDesign = {
    {"customers",
     {{"id", "INT"}, {"code", "CHAR(3)"}, {"name", "VARCHAR(40)"}, {"notes", "TEXT"}, {"active", "BOOLEAN"},
      {"born", "DATE"}, {"wakes", "TIME"}, {"created", "DATETIME"}, {"touched", "TIMESTAMP NULL"}}},
    {"orders",
     {{"id", "BIGINT"}, {"qty", "SMALLINT"}, {"flags", "TINYINT"}, {"price", "DECIMAL(10,2)"},
      {"weight", "FLOAT"}, {"ratio", "DOUBLE"}, {"photo", "BLOB"}, {"hash", "VARBINARY(16)"},
      {"long_notes", "LONGTEXT"}, {"mid_notes", "MEDIUMTEXT"}}},
    {"città", {{"größe", "DOUBLE"}, {"名前", "VARCHAR(10)"}}},
    {"it's", {{"o'clock", "INT"}, {"back`tick", "TEXT"}, {" lead blank", "DATE"}}},
    {"x'; DROP TABLE t; --", {{"y'); DELETE FROM t; --", "INT"}}},
};

std::vector<Table> Changed(std::vector<Table> design)
{
    design.erase(design.begin() + 4);          // "x'; DROP TABLE t; --" missing
    design[0].fields[4].type = "INT";          // customers.active retyped
    design[1].fields.erase(design[1].fields.begin() + 5); // orders.ratio missing
    design[1].fields.push_back({"extra", "INT"});         // extra fields don't count
    return design;
}

TEST_F(CompareTest, MariaDBAgainstSqliteOfTheSameDesignIsAllOk)
{
    auto& db = MariaDB(CreateSql(kDesign, '`') + "INSERT INTO customers (id, name) VALUES (1, 'Ann')");
    ChooseMariaDB(1, db);
    Connect(1);
    ChooseSqlite(2, Sqlite("same.sqlite", CreateSql(kDesign, '"')));
    Connect(2);
    Compare();
    EXPECT_THAT(recorder.messages, IsEmpty());
    ASSERT_THAT(Results(), SizeIs(kDesign.size()));
    for (size_t i = 0; i < kDesign.size(); ++i) {
        const std::string name = Results()[i][0];
        SCOPED_TRACE(name);
        EXPECT_EQ(Results()[i][1], "Table ok");
        EXPECT_EQ(ResultPictures()[i], "ok.jpg");
        SelectResult(name);
        const auto design = std::find_if(kDesign.begin(), kDesign.end(), [&](const Table& t) { return t.name == name; });
        ASSERT_NE(design, kDesign.end());
        RowList expected;
        for (const Field& f : design->fields)
            expected.push_back({f.name, kOkOk});
        EXPECT_EQ(Notes(), expected);
    }
    EXPECT_THAT(recorder.messages, IsEmpty());
}

TEST_F(CompareTest, MariaDBAgainstSqliteShowsExactlyWhatDiffers)
{
    auto& db = MariaDB(CreateSql(kDesign, '`'));
    ChooseMariaDB(1, db);
    Connect(1);
    ChooseSqlite(2, Sqlite("changed.sqlite", CreateSql(Changed(kDesign), '"')));
    Connect(2);
    Compare();
    EXPECT_THAT(recorder.messages, IsEmpty());
    EXPECT_EQ(Results(), (RowList{{"città", "Table ok"},
                                {"customers", "Fields not ok"},
                                {"it's", "Table ok"},
                                {"orders", "Fields not ok"},
                                {"x'; DROP TABLE t; --", "Table NOT ok"}}));
    EXPECT_THAT(ResultPictures(), ElementsAre("ok.jpg", "alert.jpg", "ok.jpg", "alert.jpg", "err.jpg"));

    SelectResult("customers");
    ASSERT_THAT(Notes(), SizeIs(9));
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(Notes()[i][1], i == 4 ? kOkNot : kOkOk) << Notes()[i][0];
    SelectResult("orders");
    ASSERT_THAT(Notes(), SizeIs(10));
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(Notes()[i][1], i == 5 ? kNotNot : kOkOk) << Notes()[i][0];
}

// The password of a server panel emptied after its Connect: the set-up refuses at the
// first table found in both lists; the rows before keep their verdicts, no later
// table gets a row. The field notes are refused the same way.
TEST_F(CompareTest, ASetUpRefusedDuringCompareEndsIt)
{
    auto& db = MariaDB("CREATE TABLE b_same (x INT);\nCREATE TABLE c_same (y INT)");
    ChooseSqlite(1, Sqlite("one.sqlite",
                           "CREATE TABLE a_missing (x INT);\nCREATE TABLE b_same (x INT);\nCREATE TABLE c_same (y INT);\n"));
    Connect(1);
    ChooseMariaDB(2, db);
    Connect(2);
    Compare();
    ASSERT_EQ(Results(), (RowList{{"a_missing", "Table NOT ok"}, {"b_same", "Table ok"}, {"c_same", "Table ok"}}));

    P(2).pass->Text("");
    SelectResult("b_same");
    EXPECT_THAT(recorder.messages, ElementsAre("You have to input a password to complete the connection"));
    EXPECT_THAT(Notes(), IsEmpty());

    recorder.messages.clear();
    Compare();
    EXPECT_THAT(recorder.messages, ElementsAre("You have to input a password to complete the connection"));
    EXPECT_EQ(Results(), (RowList{{"a_missing", "Table NOT ok"}, {"b_same", ""}}));
    EXPECT_THAT(ResultPictures(), ElementsAre("err.jpg", ""));
}

TEST_F(CompareTest, AWrongMariaDBPasswordIsShownOnceAndTheCompareEnds)
{
    auto& db = MariaDB("CREATE TABLE a (x INT);\nCREATE TABLE b (y INT)");
    ChooseSqlite(1, Sqlite("one.sqlite", "CREATE TABLE a (x INT);\nCREATE TABLE b (y INT);\n"));
    Connect(1);
    ChooseMariaDB(2, db);
    Connect(2);
    P(2).pass->Text("wrong");
    Compare();
    ASSERT_THAT(recorder.messages, SizeIs(1));
    EXPECT_THAT(recorder.messages[0], HasSubstr("Access denied"));
    EXPECT_EQ(Results(), (RowList{{"a", ""}}));
}

// --- cases only a made-up database can show -------------------------------------------

// A database answering from fixed lists. The database name picks the schema.
struct FakeSchema {
    std::vector<std::string> tables;
    std::map<std::string, std::vector<platform::RecordSet::Row>> fields;
    int fieldListsBeforeFailing = -1; // -1: never fails
};

std::map<std::string, FakeSchema>& FakeSchemas()
{
    static std::map<std::string, FakeSchema> schemas;
    return schemas;
}

class FakeDatabase : public platform::Database {
public:
    bool Connect() override { return FakeSchemas().count(DatabaseName()) != 0; }
    std::shared_ptr<platform::RecordSet> TableSchema() override
    {
        std::vector<platform::RecordSet::Row> rows;
        for (const auto& t : Schema().tables)
            rows.push_back({t});
        return std::make_shared<platform::RecordSet>(std::vector<std::string>{"TableName"}, rows);
    }
    std::shared_ptr<platform::RecordSet> FieldSchema(const std::string& table) override
    {
        auto& schema = Schema();
        if (schema.fieldListsBeforeFailing == 0) {
            SetError("the fake lost its list of " + table);
            return nullptr;
        }
        if (schema.fieldListsBeforeFailing > 0)
            --schema.fieldListsBeforeFailing;
        return std::make_shared<platform::RecordSet>(std::vector<std::string>{"ColumnName", "FieldType"},
                                                     schema.fields[table]);
    }
    std::shared_ptr<platform::RecordSet> SQLSelect(const std::string&) override { return nullptr; }
    void Close() override {}

private:
    FakeSchema& Schema() { return FakeSchemas().at(DatabaseName()); }
};

class FakeCompareTest : public CompareTest {
protected:
    void TearDown() override
    {
        FakeSchemas().clear();
        CompareTest::TearDown();
    }

    void ConnectFakes(FakeSchema one, FakeSchema two)
    {
        FakeSchemas()["one"] = std::move(one);
        FakeSchemas()["two"] = std::move(two);
        // The kind "-" keeps the object that a panel's connection already holds.
        DB1Connection = std::make_shared<FakeDatabase>();
        DB2Connection = std::make_shared<FakeDatabase>();
        ChooseKind(1, kDash);
        Type(1, "fake", "one", "u", "p");
        ChooseKind(2, kDash);
        Type(2, "fake", "two", "u", "p");
        Connect(1);
        Connect(2);
    }
};

TEST_F(FakeCompareTest, OnlyTheFirstNamesakeInDatabase2Counts)
{
    using V = platform::Variant;
    FakeSchema one{{"dup", "empty1", "empty2"},
                   {{"dup", {{V("a"), V(3)}, {V("b"), V(5)}}}, {"empty1", {}}, {"empty2", {{V("z"), V(3)}}}}};
    FakeSchema two{{"dup", "empty1", "empty2"},
                   {{"dup", {{V("a"), V(3)}, {V("b"), V(7)}, {V("b"), V(5)}}},
                    {"empty1", {{V("q"), V(3)}}},
                    {"empty2", {}}}};
    ConnectFakes(one, two);
    ASSERT_THAT(Column(*P(2).tables, 0), ElementsAre("dup", "empty1", "empty2"));
    Compare();
    EXPECT_THAT(recorder.messages, IsEmpty());
    // No fields in database 1: nothing can be missing. Fields in 1 but none in 2: not ok.
    EXPECT_EQ(Results(), (RowList{{"dup", "Fields not ok"}, {"empty1", "Table ok"}, {"empty2", "Fields not ok"}}));

    SelectResult("dup");
    EXPECT_EQ(Notes(), (RowList{{"a", kOkOk}, {"b", kOkNot}}));
    SelectResult("empty1");
    EXPECT_THAT(Notes(), IsEmpty());
    SelectResult("empty2");
    EXPECT_EQ(Notes(), (RowList{{"z", kNotNot}}));
    EXPECT_THAT(recorder.messages, IsEmpty());
}

// The field notes read database 2's list again for every field; when that read fails,
// the reason is shown and no field is called missing on its account.
TEST_F(FakeCompareTest, ALostFieldListEndsTheNotesWithTheReason)
{
    using V = platform::Variant;
    FakeSchema one{{"t"}, {{"t", {{V("a"), V(3)}, {V("b"), V(5)}, {V("c"), V(8)}}}}};
    FakeSchema two = one;
    ConnectFakes(one, two);
    Compare();
    ASSERT_EQ(Results(), (RowList{{"t", "Table ok"}}));

    // The notes read the list once to check it exists, then once per field.
    FakeSchemas()["two"].fieldListsBeforeFailing = 2;
    SelectResult("t");
    EXPECT_THAT(recorder.messages, ElementsAre("the fake lost its list of t"));
    EXPECT_EQ(Notes(), (RowList{{"a", kOkOk}}));
}

} // namespace
