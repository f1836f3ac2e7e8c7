// Compare reads each database's schema as it is at the press: a file overwritten in
// place since the last press, and generated columns, which are fields in both
// engines.
#include "support/SqliteFiles.h"
#include "support/WorkbenchFixture.h"

#include "platform/db/SQLiteDatabase.h"

#include <gmock/gmock.h>

#include <fcntl.h>
#include <sys/stat.h>

using namespace testing_support;
using ::testing::IsEmpty;

namespace {

const std::string kOkOk = "Field name OK  - Field type OK";
const std::string kOkNot = "Field name OK  - Field type NOT OK";

class SchemaNowTest : public WorkbenchFixture {
protected:
    void TearDown() override
    {
        platform::SQLiteDatabase::ClockAheadForTesting(0);
        WorkbenchFixture::TearDown();
    }
};

// The file of database 2 is overwritten in place by another design of the same size
// and its modification time put back (as `touch -r` does) between two presses of
// Compare: the second press and the field notes see the new design. Both when the
// file had been left alone long before the first press and when it had just been
// written.
TEST_F(SchemaNowTest, AFileOverwrittenInPlaceBetweenTwoPressesIsComparedAsItIsNow)
{
    for (const int clockAhead : {60, 0}) {
        SCOPED_TRACE(clockAhead ? "left alone since long" : "just written");
        platform::SQLiteDatabase::ClockAheadForTesting(clockAhead);
        const std::string design = "CREATE TABLE ordini (id INTEGER, nota TEXT);\nCREATE TABLE clienti (id INTEGER);\n";
        const std::string changed = "CREATE TABLE ordini (id INTEGER, nota DATE);\nCREATE TABLE clienti (id INTEGER);\n";
        Forget(PathOf("changed.sqlite"));
        const std::string newBytes = testing_support::ReadFile(Sqlite("changed.sqlite", changed));
        Forget(PathOf("changed.sqlite"));
        Forget(PathOf("one.sqlite"));
        Forget(PathOf("two.sqlite"));
        ChooseSqlite(1, Sqlite("one.sqlite", design));
        const std::string two = Sqlite("two.sqlite", design);
        ASSERT_EQ(testing_support::ReadFile(two).size(), newBytes.size());
        ChooseSqlite(2, two);
        Connect(1);
        Connect(2);
        Compare();
        Compare();
        ASSERT_EQ(Rows(*w->DiffTables()), (RowList{{"clienti", "Table ok"}, {"ordini", "Table ok"}}));

        struct stat before {};
        ASSERT_EQ(::stat(two.c_str(), &before), 0);
        RawFile("two.sqlite", newBytes);
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, two.c_str(), times, 0), 0);

        Compare();
        EXPECT_EQ(Rows(*w->DiffTables()), (RowList{{"clienti", "Table ok"}, {"ordini", "Fields not ok"}}));
        Select(w->DiffTables(), "ordini");
        EXPECT_EQ(Rows(*w->DiffFields()), (RowList{{"id", kOkOk}, {"nota", kOkNot}}));
        EXPECT_THAT(recorder.messages, IsEmpty());
    }
}

// The same design with generated columns, in MariaDB and in SQLite: every table is
// "Table ok" and every field is found, both ways round.
TEST_F(SchemaNowTest, GeneratedColumnsAreComparedLikeOtherFields)
{
    const std::string create = "CREATE TABLE righe (qta INT, prezzo DECIMAL(10,2),"
                               " totale DECIMAL(10,2) AS (qta * prezzo) VIRTUAL,"
                               " etichetta VARCHAR(20) AS (CONCAT('n. ', qta)) STORED, nota TEXT)";
    auto& db = MariaDB(create);
    const std::string file =
        Sqlite("righe.sqlite", "CREATE TABLE righe (qta INT, prezzo DECIMAL(10,2),"
                               " totale DECIMAL(10,2) AS (qta * prezzo) VIRTUAL,"
                               " etichetta VARCHAR(20) AS ('n. ' || qta) STORED, nota TEXT);\n");
    for (const int mariaPanel : {1, 2}) {
        SCOPED_TRACE(mariaPanel == 1 ? "MariaDB against SQLite" : "SQLite against MariaDB");
        ChooseMariaDB(mariaPanel, db);
        ChooseSqlite(3 - mariaPanel, file);
        Connect(1);
        Connect(2);
        Compare();
        EXPECT_EQ(Rows(*w->DiffTables()), (RowList{{"righe", "Table ok"}}));
        Select(w->DiffTables(), "righe");
        EXPECT_EQ(Rows(*w->DiffFields()), (RowList{{"qta", kOkOk},
                                                   {"prezzo", kOkOk},
                                                   {"totale", kOkOk},
                                                   {"etichetta", kOkOk},
                                                   {"nota", kOkOk}}));
        EXPECT_THAT(recorder.messages, IsEmpty());
    }
}

} // namespace
