// Listing: Connect fills a panel's table list, selecting a table fills its field
// list, against real SQLite files and the MariaDB test server.
#include "support/WorkbenchFixture.h"

#include "platform/db/RecordSet.h"

#include <gmock/gmock.h>

#include <limits>

using namespace testing_support;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

namespace {

// Codes 0 to 19 must give exactly these labels, and every other 64-bit value must give "Unknown".
// The label array is indexed by the code itself, so each label's position must equal its number.
TEST(DescrizioneTipoCampo, LabelsEveryCodeAndNothingElse)
{
    const char* labels[] = {"0-Null",       "1-Byte",     "2-SmallInt",  "3-Integer",
                            "4-Char",       "5-Text or VarChar",         "6-Float",
                            "7-Double",     "8-Date",     "9-Time",      "10-TimeStamp",
                            "11-Currency",  "12-Boolean", "13-Decimal",  "14-Binary",
                            "15-Long Text (Blob)",        "16-Long VarBinary (Blob)",
                            "17-MacPict",   "18-String",  "19-Int64"};
    // The bound 20 is the length of labels. labels[code] is only in range for codes 0 to 19.
    for (int64_t code = 0; code < 20; ++code)
        EXPECT_EQ(DescrizioneTipoCampo(code), labels[code]) << code;
    // All 64 bits count: 5 + 2^32 is not 5.
    for (int64_t code : {int64_t{20}, int64_t{-1}, (int64_t{1} << 32) + 5, std::numeric_limits<int64_t>::min(),
                         std::numeric_limits<int64_t>::max()})
        EXPECT_EQ(DescrizioneTipoCampo(code), "Unknown") << code;
}

// The table list keeps the record set's further columns in hidden cells.
TEST_F(WorkbenchFixture, PopolalistaPutsFurtherColumnsIntoHiddenCells)
{
    // Three columns: the first is the table name and the other two must land in hidden cells. The
    // int64 7 is expected back as the text "7". The empty string in row 2 must stay empty.
    platform::RecordSet rs({"TableName", "a", "b"}, {{"t1", "x1", int64_t{7}}, {"t2", "x2", ""}});
    auto& list = *w->DB1tables();
    // A stale row is added first. After the call the count is 2, not 3, so popolalista replaces
    // the list's rows rather than appending to them.
    list.AddRow("old");
    popolalista(rs, list);
    ASSERT_EQ(list.ListCount(), 2);
    // Cell(row, column) reads the hidden cells directly. Columns 1 and 2 hold the record set's "a"
    // and "b" values in order.
    EXPECT_THAT((Row{list.Cell(0, 0), list.Cell(0, 1), list.Cell(0, 2)}), ElementsAre("t1", "x1", "7"));
    EXPECT_THAT((Row{list.Cell(1, 0), list.Cell(1, 1), list.Cell(1, 2)}), ElementsAre("t2", "x2", ""));

    // An empty record set leaves the list as it was.
    platform::RecordSet none({"TableName"}, {});
    // A record set with zero rows leaves both earlier rows in place, so it does not clear the
    // list.
    popolalista(none, list);
    EXPECT_EQ(list.ListCount(), 2);
}

// Names that have broken programs which paste them into SQL.
const char* const kAwkwardTables =
    "CREATE TABLE \"it's\" (\"o'clock\" INTEGER, \"back`tick\" TEXT);\n"
    "CREATE TABLE \"with blanks \" (\" lead\" VARCHAR(10), \"two  blanks\" REAL);\n"
    "CREATE TABLE \"città\" (\"größe\" DOUBLE, \"名前\" CHAR(4));\n"
    "CREATE TABLE \"x'; DROP TABLE t; --\" (\"y'); DELETE FROM t; --\" DATE);\n"
    "CREATE TABLE \"a\"\"b\" (\"c\"\"d\" BLOB);\n"
    "CREATE TABLE t (id INTEGER);\n"
    "INSERT INTO t VALUES (1), (2);\n";

// The tables are created in one order but expected in sorted order. Selecting each table must show
// its fields, and every name must come back exactly as created, including quotes, backticks,
// trailing and doubled blanks and non-ASCII text.
TEST_F(WorkbenchFixture, SqliteConnectListsTheTablesAndSelectingOneListsItsFields)
{
    const auto path = Sqlite("shop.sqlite", kAwkwardTables);
    ChooseSqlite(1, path);
    Connect(1);
    EXPECT_THAT(recorder.messages, IsEmpty());
    auto p = P(1);
    EXPECT_THAT(Column(*p.tables, 0),
                ElementsAre("a\"b", "città", "it's", "t", "with blanks ", "x'; DROP TABLE t; --"));
    // Connect fills only the table list. The field list stays empty until a table is selected.
    EXPECT_THAT(Rows(*p.fields), IsEmpty());

    // Each table selected, its fields.
    ExpectEachSelectionShows(p.tables, p.fields,
                             {
                                 {"it's", {{"o'clock", "3-Integer"}, {"back`tick", "5-Text or VarChar"}}},
                                 {"with blanks ", {{" lead", "5-Text or VarChar"}, {"two  blanks", "7-Double"}}},
                                 {"città", {{"größe", "7-Double"}, {"名前", "4-Char"}}},
                                 {"x'; DROP TABLE t; --", {{"y'); DELETE FROM t; --", "8-Date"}}},
                                 {"a\"b", {{"c\"d", "16-Long VarBinary (Blob)"}}},
                                 {"t", {{"id", "3-Integer"}}},
                             });
    // No message after all six selections means no selection failed for any of these names.
    EXPECT_THAT(recorder.messages, IsEmpty());
    // Panel 2 saw nothing of it.
    EXPECT_THAT(Rows(*P(2).tables), IsEmpty());
    // Connecting panel 1 leaves both of panel 2's lists untouched.
    EXPECT_THAT(Rows(*P(2).fields), IsEmpty());
    // Panel 2's connection is still null, so Connect(1) sets up only DB1Connection.
    EXPECT_EQ(DB2Connection, nullptr);
}

// Bytes 0xE9 and 0xF6 standing alone are not valid UTF-8. The test expects the table and field
// names back with the same bytes, neither replaced nor re-encoded.
TEST_F(WorkbenchFixture, NamesThatAreNotUtf8KeepTheirBytes)
{
    const std::string table = "caf\xe9";
    const std::string field = "n\xf6m";
    const auto path = Sqlite("latin.sqlite", "CREATE TABLE \"" + table + "\" (\"" + field + "\" TEXT);\n");
    ChooseSqlite(2, path);
    Connect(2);
    EXPECT_THAT(Column(*P(2).tables, 0), ElementsAre(table));
    // ListIndex(0) selects the only row by index instead of by name. This still fills the field
    // list.
    P(2).tables->ListIndex(0);
    EXPECT_EQ(Rows(*P(2).fields), (RowList{{field, "5-Text or VarChar"}}));
    EXPECT_THAT(recorder.messages, IsEmpty());
}

// Connecting again must not duplicate rows. Connecting to another file must replace the list, and
// a database without tables must leave it empty. None of these may produce a message.
TEST_F(WorkbenchFixture, ConnectReplacesTheListAndAnEmptyDatabaseEmptiesIt)
{
    const auto full = Sqlite("full.sqlite", "CREATE TABLE a (x INT);\nCREATE TABLE b (y INT);\n");
    const auto other = Sqlite("other.sqlite", "CREATE TABLE c (z INT);\n");
    // A table is created and then dropped, so the file is a valid database that holds no tables.
    const auto empty = Sqlite("empty.sqlite", "CREATE TABLE gone (x INT);\nDROP TABLE gone;\n");

    ChooseSqlite(1, full);
    Connect(1);
    // A second Connect to the same file still gives "a", "b", not "a", "b", "a", "b".
    Connect(1);
    EXPECT_THAT(Column(*P(1).tables, 0), ElementsAre("a", "b"));

    ChooseSqlite(1, other);
    Connect(1);
    EXPECT_THAT(Column(*P(1).tables, 0), ElementsAre("c"));

    ChooseSqlite(1, empty);
    Connect(1);
    // The empty database empties the list rather than leaving "c" in it.
    EXPECT_THAT(Rows(*P(1).tables), IsEmpty());
    EXPECT_THAT(recorder.messages, IsEmpty());
}

// Each case starts from a working connection with table "a" selected. The failing Connect must
// then show exactly one message and leave the table list, the field list and the selection as they
// were.
TEST_F(WorkbenchFixture, AFailedConnectShowsTheDatabaseMessageAndChangesNoList)
{
    const auto good = Sqlite("good.sqlite", "CREATE TABLE a (x INT, y TEXT);\n");
    const auto notADatabase = RawFile("notes.sqlite", "This is not a database, just some text.\n");
    // The folder named by an empty name serves as the "a folder" case.
    const auto directory = PathOf("");

    struct Case {
        const char* what;
        std::optional<std::string> file; // nothing: dialog cancelled
    };
    const Case cases[] = {
        {"a file that is not a database", notADatabase},
        {"a missing file", PathOf("missing.sqlite")},
        {"a folder", directory},
        {"no file chosen", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChooseSqlite(1, good);
        Connect(1);
        Select(P(1).tables, "a");
        ASSERT_THAT(Rows(*P(1).fields), SizeIs(2));
        // Messages are cleared here so that SizeIs(1) counts only the failing Connect's message.
        recorder.messages.clear();

        // A nullopt file chooses SQLite as if the file dialog had been cancelled.
        ChooseKind(1, kSQLite, c.file);
        Connect(1);
        ASSERT_THAT(recorder.messages, SizeIs(1));
        EXPECT_EQ(recorder.messages[0], DB1Connection->ErrorMessage()); // shown as the database said it
        // The message must not be empty, so the equality above cannot pass with two empty strings.
        EXPECT_FALSE(recorder.messages[0].empty());
        EXPECT_THAT(Column(*P(1).tables, 0), ElementsAre("a"));
        EXPECT_THAT(Rows(*P(1).fields), SizeIs(2));
        // Row 0 is still selected after the failure.
        EXPECT_TRUE(P(1).tables->Selected(0));
    }
    // Opening the missing file must not have created it.
    EXPECT_FALSE(std::filesystem::exists(PathOf("missing.sqlite")));
}

// Selecting a table reads from the file the panel names at that moment, not the file Connect used.
// The fields are second's "b" and "c", not first's "a".
TEST_F(WorkbenchFixture, SelectingReadsTheDatabaseTheTextsNameNow)
{
    const auto first = Sqlite("first.sqlite", "CREATE TABLE t (a INT);\n");
    const auto second = Sqlite("second.sqlite", "CREATE TABLE t (b TEXT, c DATE);\n");
    ChooseSqlite(2, first);
    Connect(2);
    ChooseSqlite(2, second); // no new Connect: the list still shows first's tables
    Select(P(2).tables, "t");
    EXPECT_EQ(Rows(*P(2).fields), (RowList{{"b", "5-Text or VarChar"}, {"c", "8-Date"}}));
}

TEST_F(WorkbenchFixture, ClearingTheSelectionEmptiesTheFieldsWithoutConnecting)
{
    const auto path = Sqlite("db.sqlite", "CREATE TABLE t (a INT);\n");
    ChooseSqlite(1, path);
    Connect(1);
    Select(P(1).tables, "t");
    ASSERT_THAT(Rows(*P(1).fields), SizeIs(1));
    Forget(path); // a connect now would fail with a message

    // Clearing the selection must empty the fields without a set-up. Forget made any connect
    // attempt fail with a message, so no message proves none was made.
    P(1).tables->ListIndex(-1);
    EXPECT_THAT(Rows(*P(1).fields), IsEmpty());
    EXPECT_THAT(recorder.messages, IsEmpty());
}

// Table u is dropped after Connect listed it. Selecting it must report a message naming u and
// leave t's field on screen.
TEST_F(WorkbenchFixture, ASelectedTableThatNoLongerExistsShowsTheMessageAndKeepsTheFields)
{
    const auto path = Sqlite("db.sqlite", "CREATE TABLE t (a INT);\nCREATE TABLE u (b INT);\n");
    ChooseSqlite(1, path);
    Connect(1);
    Select(P(1).tables, "t");
    // The drop runs on the same file, so the panel's list still shows u.
    Sqlite("db.sqlite", "DROP TABLE u;\n");
    Select(P(1).tables, "u");
    ASSERT_THAT(recorder.messages, SizeIs(1));
    EXPECT_THAT(recorder.messages[0], HasSubstr("u"));
    EXPECT_EQ(Rows(*P(1).fields), (RowList{{"a", "3-Integer"}}));
}

// With the password emptied, both Connect and the later Select fail in set-up. The lists and the
// held connection object must stay exactly as they were.
TEST_F(WorkbenchFixture, AFailedSetUpConnectsNothingAndChangesNoList)
{
    auto& db = MariaDB("CREATE TABLE t (a INT);\nCREATE TABLE u (b INT)");
    ChooseMariaDB(2, db);
    Connect(2);
    Select(P(2).tables, "t");
    ASSERT_THAT(Rows(*P(2).fields), SizeIs(1));
    // The connection pointer is kept so the check at the end can show that the failed set-up did
    // not replace it.
    const auto connection = DB2Connection;

    P(2).pass->Text("");
    Connect(2);
    Select(P(2).tables, "u");
    // Two identical messages appear, one from Connect and one from Select, so selecting a table
    // also runs the set-up.
    EXPECT_THAT(recorder.messages, ElementsAre("You have to input a password to complete the connection",
                                               "You have to input a password to complete the connection"));
    EXPECT_THAT(Column(*P(2).tables, 0), ElementsAre("t", "u"));
    EXPECT_EQ(Rows(*P(2).fields), (RowList{{"a", "3-Integer"}}));
    EXPECT_EQ(DB2Connection, connection);
}

// This is the MariaDB version of the listing test. Inside a backtick-quoted name a doubled
// backtick stands for one, so the field is expected back as "back`tick".
TEST_F(WorkbenchFixture, MariaDBConnectListsTablesAndFieldsWithAwkwardNames)
{
    auto& db = MariaDB("CREATE TABLE `it's` (`o'clock` INT, `back``tick` TEXT);\n"
                       "CREATE TABLE `with  blanks` (` lead` VARCHAR(10), `two  blanks` DOUBLE);\n"
                       "CREATE TABLE `città` (`größe` DOUBLE, `名前` CHAR(4));\n"
                       "CREATE TABLE `x'; DROP TABLE t; --` (`y'); DELETE FROM t; --` DATE);\n"
                       "CREATE TABLE t (id INT);\n"
                       "INSERT INTO t VALUES (1), (2)");
    ChooseMariaDB(1, db);
    Connect(1);
    EXPECT_THAT(recorder.messages, IsEmpty());
    // As with SQLite, the expected list is sorted rather than in creation order.
    EXPECT_THAT(Column(*P(1).tables, 0),
                ElementsAre("città", "it's", "t", "with  blanks", "x'; DROP TABLE t; --"));

    // Each table selected, its fields. (MariaDB refuses names that end in a blank.)
    ExpectEachSelectionShows(P(1).tables, P(1).fields,
                             {
                                 {"it's", {{"o'clock", "3-Integer"}, {"back`tick", "5-Text or VarChar"}}},
                                 {"with  blanks", {{" lead", "5-Text or VarChar"}, {"two  blanks", "7-Double"}}},
                                 {"città", {{"größe", "7-Double"}, {"名前", "4-Char"}}},
                                 {"x'; DROP TABLE t; --", {{"y'); DELETE FROM t; --", "8-Date"}}},
                             });
    EXPECT_THAT(recorder.messages, IsEmpty());
}

// Each case starts from a working connection that lists t. It then retypes one text and connects
// again, expecting one message that contains a fragment of the server's error while the list still
// shows t.
TEST_F(WorkbenchFixture, MariaDBConnectFailuresShowTheServerMessage)
{
    auto& db = MariaDB("CREATE TABLE t (a INT)");
    struct Case {
        const char* what;
        std::string host, database, password;
        const char* expected;
    };
    const Case cases[] = {
        {"wrong password", Server().host, db.Name(), Server().password + "-wrong", "Access denied"},
        {"unknown database", Server().host, db.Name() + "_none", Server().password, "Unknown database"},
        {"unreachable host", "127.0.0.1:1", db.Name(), Server().password, "127.0.0.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChooseMariaDB(1, db);
        Connect(1);
        ASSERT_THAT(Column(*P(1).tables, 0), ElementsAre("t"));
        recorder.messages.clear();

        // Type replaces the panel's four texts. The user stays the test server's, so only the
        // field under test is wrong.
        Type(1, c.host, c.database, Server().user, c.password);
        Connect(1);
        ASSERT_THAT(recorder.messages, SizeIs(1));
        EXPECT_THAT(recorder.messages[0], HasSubstr(c.expected));
        EXPECT_THAT(Column(*P(1).tables, 0), ElementsAre("t"));
        recorder.messages.clear();
    }
}

} // namespace
