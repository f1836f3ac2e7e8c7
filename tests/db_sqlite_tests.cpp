// The SQLite driver on real files made here: bad inputs, read-only behaviour, awkward
// table names, and the handle cache seeing every change to the file.
#include "platform/app/FolderItem.h"
#include "platform/db/SQLiteDatabase.h"
#include "support/RecordSetRows.h"
#include "support/SqliteFiles.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace platform;
using testing_support::Column1;
using testing_support::FieldList;
using testing_support::Fields;
using testing_support::MakeDatabase;
using testing_support::ReadFile;
namespace fs = std::filesystem;

namespace {

void WriteFile(const fs::path& file, const std::string& bytes)
{
    std::ofstream(file, std::ios::binary) << bytes;
}

std::set<std::string> Listing(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        names.insert(e.path().filename().string());
    return names;
}

using SQLiteTest = testing_support::SqliteFolderTest;

TEST_F(SQLiteTest, BadInputsAreRefusedAtConnectAndNothingIsCreated)
{
    fs::create_directory(dir_ / "a folder.sqlite");
    WriteFile(dir_ / "notes.sqlite", "These are notes, not a database. They are long enough to fill a header.......\n");
    const auto before = Listing(dir_);

    struct Case {
        const char* what;
        FolderItemPtr file;
        const char* message;
    } cases[] = {
        {"no file chosen", nullptr, "No database file was chosen."},
        {"missing file", std::make_shared<FolderItem>((dir_ / "missing.sqlite").string()), "does not exist"},
        {"missing folder", std::make_shared<FolderItem>((dir_ / "nowhere" / "x.sqlite").string()), "does not exist"},
        {"a directory", std::make_shared<FolderItem>((dir_ / "a folder.sqlite").string()), "is a folder"},
        {"not a database", std::make_shared<FolderItem>((dir_ / "notes.sqlite").string()), "file is not a database"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SQLiteDatabase db;
        db.DatabaseFile(c.file);
        EXPECT_FALSE(db.Connect());
        EXPECT_TRUE(db.Error());
        EXPECT_NE(db.ErrorMessage().find(c.message), std::string::npos) << db.ErrorMessage();
        EXPECT_EQ(db.TableSchema(), nullptr);
        EXPECT_NE(db.ErrorMessage().find("Not connected"), std::string::npos) << db.ErrorMessage();
        EXPECT_EQ(db.FieldSchema("t"), nullptr);
        db.Close();
    }
    EXPECT_EQ(Listing(dir_), before);
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

TEST_F(SQLiteTest, EmptyFileIsAnEmptyDatabase)
{
    WriteFile(dir_ / "empty.sqlite", "");
    auto db = Db(dir_ / "empty.sqlite");
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    auto tables = db->TableSchema();
    ASSERT_NE(tables, nullptr) << db->ErrorMessage();
    EXPECT_TRUE(tables->Eof());
    EXPECT_EQ(db->FieldSchema("t"), nullptr);
    db->Close();
    EXPECT_EQ(fs::file_size(dir_ / "empty.sqlite"), 0u);
    EXPECT_EQ(Listing(dir_), std::set<std::string>{"empty.sqlite"});
}

TEST_F(SQLiteTest, ListsUserTablesAndTheirFields)
{
    MakeDatabase(dir_ / "shop.sqlite",
                 "CREATE TABLE prodotti(id INTEGER PRIMARY KEY AUTOINCREMENT, nome VARCHAR(40), prezzo DECIMAL(10,2),"
                 " foto BLOB, note);"
                 "CREATE TABLE Clienti(codice CHAR(6), attivo BOOLEAN, nato DATE);"
                 "CREATE TABLE aziende(x);"
                 "CREATE INDEX i_nome ON prodotti(nome);"
                 "CREATE VIEW v AS SELECT nome FROM prodotti;"
                 "INSERT INTO prodotti(nome) VALUES('vite');");
    auto db = Db(dir_ / "shop.sqlite");
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    auto tables = db->TableSchema();
    ASSERT_NE(tables, nullptr) << db->ErrorMessage();
    // sqlite_sequence, the index and the view are not user tables; name order ignores case.
    EXPECT_EQ(Column1(tables), (std::vector<std::string>{"aziende", "Clienti", "prodotti"}));
    tables->MoveFirst();
    EXPECT_EQ(tables->IdxField(1).Name(), "TableName");

    auto fields = db->FieldSchema("prodotti");
    ASSERT_NE(fields, nullptr) << db->ErrorMessage();
    EXPECT_EQ(FieldList(fields), (Fields{{"id", 3}, {"nome", 5}, {"prezzo", 13}, {"foto", 16}, {"note", 0}}));
    fields = db->FieldSchema("CLIENTI"); // SQLite table names ignore case
    ASSERT_NE(fields, nullptr) << db->ErrorMessage();
    EXPECT_EQ(FieldList(fields), (Fields{{"codice", 4}, {"attivo", 12}, {"nato", 8}}));
}

TEST_F(SQLiteTest, MissingTableIsNilWithAMessage)
{
    MakeDatabase(dir_ / "a.sqlite", "CREATE TABLE t(a INT);");
    auto db = Db(dir_ / "a.sqlite");
    ASSERT_TRUE(db->Connect());
    EXPECT_EQ(db->FieldSchema("nessuna"), nullptr);
    EXPECT_TRUE(db->Error());
    EXPECT_EQ(db->ErrorMessage(), "There is no table named \"nessuna\" in this database.");
    // The next successful call clears the error.
    ASSERT_NE(db->FieldSchema("t"), nullptr);
    EXPECT_FALSE(db->Error());
    EXPECT_EQ(db->ErrorMessage(), "");
}

// A name finds the table spelt exactly so, else the one table equal to it by the
// program's letter-case rule; SQLite's own lookup, which folds ASCII letters only,
// must not pick one of several silently nor miss a non-ASCII case variant.
TEST_F(SQLiteTest, TablesAreFoundByTheLetterCaseRuleOfTheComparison)
{
    MakeDatabase(dir_ / "a.sqlite", "CREATE TABLE \"citt\xC3\xA0\" (a INT);"
                                    "CREATE TABLE \"CITT\xC3\x80\" (b TEXT, c TEXT);"
                                    "CREATE TABLE \"\xC3\xA9t\xC3\xA9\" (d DATE);"
                                    "CREATE TABLE Kunde (e INT);"
                                    "CREATE TABLE \"\xE2\x84\xAAunde\" (f INT, g INT);");
    struct Case {
        const char* asked;
        Fields fields;      // when found
        const char* error;  // a part of the message, when not
    } cases[] = {
        {"citt\xC3\xA0", {{"a", 3}}, nullptr},
        {"CITT\xC3\x80", {{"b", 5}, {"c", 5}}, nullptr},
        {"Citt\xC3\xA0", {}, "letter case"},       // equal to both, spelt as neither
        {"\xC3\x89T\xC3\x89", {{"d", 8}}, nullptr}, // only a non-ASCII case variant exists
        {"Kunde", {{"e", 3}}, nullptr},
        {"KUNDE", {}, "letter case"},               // the Kelvin sign folds to k
        {"nessuna", {}, "There is no table named"},
    };
    auto db = Db(dir_ / "a.sqlite");
    ASSERT_TRUE(db->Connect());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        const auto rs = db->FieldSchema(c.asked);
        if (c.error) {
            EXPECT_EQ(rs, nullptr);
            EXPECT_NE(db->ErrorMessage().find(c.error), std::string::npos) << db->ErrorMessage();
        } else {
            ASSERT_NE(rs, nullptr) << db->ErrorMessage();
            EXPECT_EQ(FieldList(rs), c.fields);
        }
    }
}

// The names a connection knows follow the file's schema while it stays connected.
TEST_F(SQLiteTest, ATableRenamedWhileConnectedIsFoundByItsNewName)
{
    const fs::path file = dir_ / "a.sqlite";
    MakeDatabase(file, "CREATE TABLE vecchia (a INT);");
    auto db = Db(file);
    ASSERT_TRUE(db->Connect());
    ASSERT_NE(db->FieldSchema("VECCHIA"), nullptr) << db->ErrorMessage();
    MakeDatabase(file, "ALTER TABLE vecchia RENAME TO \"N\xC3\x9AOVA\";");
    EXPECT_EQ(db->FieldSchema("VECCHIA"), nullptr);
    const auto rs = db->FieldSchema("n\xC3\xBAova");
    ASSERT_NE(rs, nullptr) << db->ErrorMessage();
    EXPECT_EQ(FieldList(rs), (Fields{{"a", 3}}));
}

TEST_F(SQLiteTest, AwkwardTableNamesAreReadAndNeverExecuted)
{
    const std::vector<std::string> names = {
        "quo\"te", "it's", "back`tick", "with blank", "caf\xC3\xA9 na\xC3\xAFve", "raw\xFF\xFE" "bytes",
        "x'; DROP TABLE t; --", "x\"); DROP TABLE t; --", "[brackets]",
    };
    std::string sql = "CREATE TABLE t(a INT); INSERT INTO t VALUES (1), (2);";
    for (const auto& n : names) {
        std::string quoted;
        for (char c : n)
            quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
        sql += "CREATE TABLE \"" + quoted + "\"(\"col " + quoted + "\" TEXT, n INTEGER);";
    }
    MakeDatabase(dir_ / "names.sqlite", sql);
    const std::string bytes = ReadFile(dir_ / "names.sqlite");

    auto db = Db(dir_ / "names.sqlite");
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    auto tables = db->TableSchema();
    ASSERT_NE(tables, nullptr);
    EXPECT_EQ(tables->RecordCount(), static_cast<int64_t>(names.size() + 1));
    for (const auto& n : names) {
        SCOPED_TRACE(n);
        auto fields = db->FieldSchema(n);
        ASSERT_NE(fields, nullptr) << db->ErrorMessage();
        EXPECT_EQ(FieldList(fields), (Fields{{"col " + n, 5}, {"n", 3}}));
    }
    auto rows = db->SQLSelect("SELECT count(*) FROM t");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->IdxField(1).IntegerValue(), 2);
    db->Close();
    EXPECT_EQ(ReadFile(dir_ / "names.sqlite"), bytes);
}

TEST_F(SQLiteTest, FileStaysByteForByteTheSame)
{
    for (const char* mode : {"delete", "wal"}) {
        SCOPED_TRACE(mode);
        const fs::path file = dir_ / (std::string("f-") + mode + ".sqlite");
        MakeDatabase(file, std::string("PRAGMA journal_mode=") + mode
                               + "; CREATE TABLE t(a INTEGER, b TEXT); INSERT INTO t VALUES(1,'uno');");
        const std::string bytes = ReadFile(file);
        const auto listing = Listing(dir_);
        {
            auto db = Db(file);
            ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
            ASSERT_NE(db->TableSchema(), nullptr);
            ASSERT_NE(db->FieldSchema("t"), nullptr);
            ASSERT_NE(db->SQLSelect("SELECT * FROM t"), nullptr);
            // Writing is refused by the read-only handle.
            EXPECT_EQ(db->SQLSelect("INSERT INTO t VALUES(2,'due')"), nullptr);
            EXPECT_NE(db->ErrorMessage().find("readonly"), std::string::npos) << db->ErrorMessage();
            EXPECT_EQ(db->SQLSelect("CREATE TABLE u(x)"), nullptr);
            EXPECT_EQ(Listing(dir_), listing) << "no -journal, -wal or -shm file while connected";
            db->Close();
        }
        EXPECT_EQ(ReadFile(file), bytes);
        EXPECT_EQ(Listing(dir_), listing) << "no file left behind";
    }
}

TEST_F(SQLiteTest, RecordSetOutlivesCloseAndTheObject)
{
    MakeDatabase(dir_ / "a.sqlite", "CREATE TABLE t(a INTEGER, b REAL, c TEXT, d BLOB, e);"
                                    "INSERT INTO t VALUES(7, 2.5, 'sette', x'00ff', NULL);");
    std::shared_ptr<RecordSet> rs;
    {
        auto db = Db(dir_ / "a.sqlite");
        ASSERT_TRUE(db->Connect());
        rs = db->SQLSelect("SELECT * FROM t");
        ASSERT_NE(rs, nullptr);
        db->Close();
    } // the object is gone too
    for (int pass = 0; pass < 2; ++pass) {
        rs->MoveFirst();
        ASSERT_FALSE(rs->Eof());
        EXPECT_EQ(rs->FieldCount(), 5);
        EXPECT_EQ(rs->IdxField(1).Value().GetKind(), Variant::Kind::Integer);
        EXPECT_EQ(rs->IdxField(1).IntegerValue(), 7);
        EXPECT_EQ(rs->IdxField(2).StringValue(), "2.5");
        EXPECT_EQ(rs->IdxField(3).StringValue(), "sette");
        EXPECT_EQ(rs->IdxField(4).StringValue(), std::string("\x00\xff", 2));
        EXPECT_TRUE(rs->IdxField(5).Value().IsNil());
        EXPECT_EQ(rs->IdxField(3).Name(), "c");
        rs->MoveNext();
        EXPECT_TRUE(rs->Eof());
    }
}

TEST_F(SQLiteTest, SchemaCallsNeedAConnection)
{
    MakeDatabase(dir_ / "a.sqlite", "CREATE TABLE t(a INT);");
    auto db = Db(dir_ / "a.sqlite");
    EXPECT_EQ(db->TableSchema(), nullptr);
    EXPECT_NE(db->ErrorMessage().find("Not connected"), std::string::npos);
    ASSERT_TRUE(db->Connect());
    db->Close();
    EXPECT_EQ(db->FieldSchema("t"), nullptr);
    EXPECT_EQ(db->SQLSelect("SELECT 1"), nullptr);
    EXPECT_TRUE(db->Error());
}

// The program opens a new connection per table: these check that reusing handles
// between connections never hides a change to the file.
TEST_F(SQLiteTest, FileReplacedAtTheSamePathIsSeen)
{
    const fs::path file = dir_ / "db.sqlite";
    MakeDatabase(file, "CREATE TABLE vecchia(a INT);");
    auto first = Db(file);
    ASSERT_TRUE(first->Connect());
    EXPECT_EQ(Column1(first->TableSchema()), std::vector<std::string>{"vecchia"});
    first->Close();

    MakeDatabase(dir_ / "new.sqlite", "CREATE TABLE nuova(b TEXT);");
    fs::rename(dir_ / "new.sqlite", file);

    auto second = Db(file);
    ASSERT_TRUE(second->Connect()) << second->ErrorMessage();
    EXPECT_EQ(Column1(second->TableSchema()), std::vector<std::string>{"nuova"});
    EXPECT_EQ(second->FieldSchema("vecchia"), nullptr);
}

TEST_F(SQLiteTest, FileReplacedByANonDatabaseIsRefused)
{
    const fs::path file = dir_ / "db.sqlite";
    MakeDatabase(file, "CREATE TABLE t(a INT);");
    auto db = Db(file);
    ASSERT_TRUE(db->Connect());
    db->Close();
    fs::remove(file);
    WriteFile(file, std::string(4096, 'x'));
    EXPECT_FALSE(db->Connect());
    EXPECT_NE(db->ErrorMessage().find("file is not a database"), std::string::npos) << db->ErrorMessage();
}

TEST_F(SQLiteTest, TableAlteredBetweenConnectsIsSeen)
{
    const fs::path file = dir_ / "db.sqlite";
    MakeDatabase(file, "CREATE TABLE t(a INTEGER);");
    for (const char* change : {"ALTER TABLE t ADD COLUMN b VARCHAR(9)", "ALTER TABLE t RENAME COLUMN a TO z",
                               "CREATE TABLE extra(q DATE)"}) {
        SCOPED_TRACE(change);
        auto before = Db(file);
        ASSERT_TRUE(before->Connect());
        const Fields old = FieldList(before->FieldSchema("t"));
        const auto oldTables = Column1(before->TableSchema());
        before->Close();

        MakeDatabase(file, change);

        auto after = Db(file);
        ASSERT_TRUE(after->Connect());
        auto fields = after->FieldSchema("t");
        ASSERT_NE(fields, nullptr) << after->ErrorMessage();
        if (std::string(change).rfind("CREATE", 0) == 0)
            EXPECT_NE(Column1(after->TableSchema()), oldTables);
        else
            EXPECT_NE(FieldList(fields), old);
        after->Close();
    }
    auto last = Db(file);
    ASSERT_TRUE(last->Connect());
    EXPECT_EQ(FieldList(last->FieldSchema("t")), (Fields{{"z", 3}, {"b", 5}}));
    EXPECT_EQ(Column1(last->TableSchema()), (std::vector<std::string>{"extra", "t"}));
}

TEST_F(SQLiteTest, OtherProgramsCanWriteWhileConnectedOrCached)
{
    const fs::path file = dir_ / "db.sqlite";
    MakeDatabase(file, "CREATE TABLE t(a INTEGER);");
    auto db = Db(file);
    ASSERT_TRUE(db->Connect());
    ASSERT_NE(db->FieldSchema("t"), nullptr);
    ASSERT_NE(db->TableSchema(), nullptr);

    const auto writeExclusively = [&] {
        sqlite3* w = nullptr;
        EXPECT_EQ(sqlite3_open_v2(file.c_str(), &w, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        // No busy timeout: any lock we still held would make this fail at once.
        const int rc = sqlite3_exec(w, "BEGIN EXCLUSIVE; INSERT INTO t VALUES(1); COMMIT;", nullptr, nullptr, nullptr);
        EXPECT_EQ(rc, SQLITE_OK) << sqlite3_errmsg(w);
        sqlite3_close(w);
    };
    writeExclusively(); // while connected, between calls
    db->Close();
    writeExclusively(); // while the handle waits in the cache
}

TEST_F(SQLiteTest, TwoOpenConnectionsToOneFileAreIndependent)
{
    const fs::path file = dir_ / "db.sqlite";
    MakeDatabase(file, "CREATE TABLE t(a INTEGER, b TEXT);");
    auto a = Db(file);
    auto b = Db(file);
    ASSERT_TRUE(a->Connect());
    ASSERT_TRUE(b->Connect());
    auto fa = a->FieldSchema("t");
    a->Close();
    auto fb = b->FieldSchema("t");
    ASSERT_NE(fa, nullptr);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(FieldList(fa), FieldList(fb));
    auto c = Db(file);
    ASSERT_TRUE(c->Connect()); // takes the handle a returned while b is still open
    EXPECT_EQ(FieldList(c->FieldSchema("t")), FieldList(b->FieldSchema("t")));
}

} // namespace
