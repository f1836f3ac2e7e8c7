// A table that Compare matches by name regardless of letter case is also found when
// its fields are read, on MariaDB and on SQLite, whichever panel holds which; and a
// name that several tables match only by letter case is reported, never guessed.
#include "support/WorkbenchFixture.h"

#include <gmock/gmock.h>

using namespace testing_support;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

namespace {

const std::string kOkOk = "Field name OK  - Field type OK";

class LetterCaseTest : public WorkbenchFixture {
protected:
    RowList Results() const { return Rows(*w->DiffTables()); }
    RowList Notes() const { return Rows(*w->DiffFields()); }
};

// One table spelt differently in the two databases, and a second table after it that
// both spell alike: Compare must reach it too.
TEST_F(LetterCaseTest, ATableSpeltInAnotherCaseIsFoundBothWays)
{
    struct Case {
        const char* what;
        std::string mariadbName, sqliteName;
        int mariadbPanel; // the other panel holds the SQLite file
    };
    const Case cases[] = {
        {"ASCII, MariaDB first", "Clienti", "clienti", 1},
        {"ASCII, SQLite first", "Clienti", "clienti", 2},
        {"non-ASCII, MariaDB first", "CITTÀ", "città", 1},
        {"non-ASCII, SQLite first", "CITTÀ", "città", 2},
        {"non-ASCII the other way round, MariaDB first", "città", "CITTÀ", 1},
        {"non-ASCII the other way round, SQLite first", "città", "CITTÀ", 2},
    };
    int file = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder.messages.clear();
        auto& db = MariaDB("CREATE TABLE `" + c.mariadbName + "` (id INT, `Nome` VARCHAR(20), prezzo DECIMAL(10,2));\n"
                           "CREATE TABLE zeta (z INT)");
        const std::string path = Sqlite("case" + std::to_string(file++) + ".sqlite",
                                        "CREATE TABLE \"" + c.sqliteName
                                            + "\" (ID INTEGER, nome VARCHAR(20), Prezzo DECIMAL(10,2));\n"
                                              "CREATE TABLE zeta (z INTEGER);\n");
        const int sqlitePanel = 3 - c.mariadbPanel;
        ChooseMariaDB(c.mariadbPanel, db);
        ChooseSqlite(sqlitePanel, path);
        Connect(1);
        Connect(2);
        const std::string name1 = c.mariadbPanel == 1 ? c.mariadbName : c.sqliteName;

        Compare();
        EXPECT_THAT(recorder.messages, IsEmpty());
        EXPECT_EQ(Results(), (RowList{{name1, "Table ok"}, {"zeta", "Table ok"}}));

        Select(w->DiffTables(), name1);
        EXPECT_THAT(recorder.messages, IsEmpty());
        EXPECT_THAT(Notes(), SizeIs(3));
        for (const Row& note : Notes())
            EXPECT_EQ(note[1], kOkOk) << note[0];
        w->DiffTables()->ListIndex(-1);
    }
}

// MariaDB with case-sensitive table names may hold `CLIENTI` and `clienti`; asked for
// `Clienti`, neither is the one meant: the user is told, and no verdict is given.
TEST_F(LetterCaseTest, SeveralTablesDifferingOnlyInCaseAreReportedNotGuessed)
{
    auto& db = MariaDB("CREATE TABLE CLIENTI (id INT);\n"
                       "CREATE TABLE clienti (id INT, nome TEXT)");
    const auto folding = db.Query("SELECT @@lower_case_table_names");
    ASSERT_THAT(folding, SizeIs(1));
    if (folding[0][0] != "0")
        GTEST_SKIP() << "this server folds table names to lower case, so it cannot hold both tables";
    ChooseSqlite(1, Sqlite("one.sqlite", "CREATE TABLE Clienti (id INTEGER);\n"));
    ChooseMariaDB(2, db);
    Connect(1);
    Connect(2);

    Compare();
    ASSERT_THAT(recorder.messages, SizeIs(1));
    EXPECT_THAT(recorder.messages[0], AllOf(HasSubstr("\"Clienti\""), HasSubstr("\"CLIENTI\""),
                                            HasSubstr("\"clienti\""), HasSubstr("letter case")));
    ASSERT_THAT(Results(), SizeIs(1));
    EXPECT_EQ(Results()[0][0], "Clienti");
    EXPECT_THAT(Results()[0][1], AllOf(Not("Table ok"), Not("Fields not ok")));

    // The field notes of the row: no list of database 2 rather than either table's.
    Select(w->DiffTables(), "Clienti");
    EXPECT_EQ(Notes(), (RowList{{"Selected table on DB2 has no fields", ""}}));
}

} // namespace
