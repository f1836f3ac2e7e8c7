// The SQLite driver against files that change, lock or refuse reading under it:
// the handle cache never serving an old schema, generated and hidden columns, and
// what the user is told about locked and unreadable files.
#include "platform/app/FolderItem.h"
#include "platform/db/SQLiteDatabase.h"
#include "support/RecordSetRows.h"
#include "platform/db/TableNames.h"
#include "support/SqliteFiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace platform;
using testing_support::Column1;
using testing_support::FieldList;
using testing_support::Fields;
using testing_support::MakeDatabase;
using testing_support::ReadFile;
namespace fs = std::filesystem;

namespace {

struct stat StatusOf(const fs::path& file)
{
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0);
    return st;
}

// Writes `bytes` over the file in place (same inode) and puts its access and
// modification times back, as `touch -r` would. Repeats until the change time shows
// the write, so the case tested is the one meant.
void OverwriteInPlaceKeepingMtime(const fs::path& file, const std::string& bytes)
{
    const struct stat before = StatusOf(file);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ofstream(file, std::ios::binary | std::ios::in | std::ios::out) << bytes;
        const struct timespec times[2] = {before.st_atim, before.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
        const struct stat after = StatusOf(file);
        ASSERT_EQ(after.st_ino, before.st_ino);
        ASSERT_EQ(after.st_size, before.st_size);
        ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        if (after.st_ctim.tv_sec != before.st_ctim.tv_sec || after.st_ctim.tv_nsec != before.st_ctim.tv_nsec)
            return;
        ::usleep(1000);
    }
    FAIL() << "the change time of " << file << " never moved";
}

class SQLiteFilesTest : public testing_support::SqliteFolderTest {
protected:
    void TearDown() override
    {
        SQLiteDatabase::CoarseTimestampsForTesting(false);
        SQLiteDatabase::ClockAheadForTesting(0);
        SqliteFolderTest::TearDown();
    }
};

// --- the handle cache -------------------------------------------------------------------

// A file overwritten in place by another design of the same size, its modification
// time put back: the next Connect reads the new design, whether the file had been
// left alone long before (the change time tells) or had just been written on a file
// system whose time stamps are too coarse to tell the two writes apart.
TEST_F(SQLiteFilesTest, AFileOverwrittenInPlaceIsReadAsItIsNow)
{
    struct Case {
        const char* what;
        int clockAhead;
        bool coarse;
    } cases[] = {
        {"left alone since long, fine time stamps", 60, false},
        {"just written, one-second time stamps", 0, true},
    };
    const fs::path newDesign = dir_ / "new.sqlite";
    MakeDatabase(newDesign, "CREATE TABLE t(a INTEGER, b DATE); CREATE TABLE nuova(x);");
    const std::string newBytes = ReadFile(newDesign);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SQLiteDatabase::ClockAheadForTesting(c.clockAhead);
        SQLiteDatabase::CoarseTimestampsForTesting(c.coarse);
        const fs::path file = dir_ / (std::string("db-") + std::to_string(c.clockAhead) + ".sqlite");
        MakeDatabase(file, "CREATE TABLE t(a INTEGER, b TEXT); CREATE TABLE vecchia(x);");
        ASSERT_EQ(fs::file_size(file), newBytes.size()) << "the two designs must have the same size";

        // Read twice, so a handle would be cached and then reused.
        for (int pass = 0; pass < 2; ++pass) {
            auto before = Db(file);
            ASSERT_TRUE(before->Connect()) << before->ErrorMessage();
            EXPECT_EQ(FieldList(before->FieldSchema("t")), (Fields{{"a", 3}, {"b", 5}}));
            before->Close();
        }

        OverwriteInPlaceKeepingMtime(file, newBytes);

        auto after = Db(file);
        ASSERT_TRUE(after->Connect()) << after->ErrorMessage();
        EXPECT_EQ(Column1(after->TableSchema()), (std::vector<std::string>{"nuova", "t"}));
        EXPECT_EQ(FieldList(after->FieldSchema("t")), (Fields{{"a", 3}, {"b", 8}}));
        after->Close();
    }
}

// --- fields ------------------------------------------------------------------------------

TEST_F(SQLiteFilesTest, GeneratedColumnsAreFieldsAndHiddenColumnsOfVirtualTablesAreNot)
{
    const fs::path file = dir_ / "gen.sqlite";
    MakeDatabase(file, "CREATE TABLE righe(qta INTEGER, prezzo DECIMAL(10,2),"
                       " totale DECIMAL(10,2) GENERATED ALWAYS AS (qta * prezzo) VIRTUAL,"
                       " etichetta TEXT AS ('n. ' || qta) STORED, senza_tipo AS (1), ultimo DATE);"
                       "CREATE VIRTUAL TABLE documenti USING fts5(titolo, corpo);");
    auto db = Db(file);
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    EXPECT_EQ(FieldList(db->FieldSchema("righe")), (Fields{{"qta", 3},
                                                           {"prezzo", 13},
                                                           {"totale", 13},
                                                           {"etichetta", 5},
                                                           {"senza_tipo", 0},
                                                           {"ultimo", 8}}));
    // FTS5 adds the hidden columns "documenti" and "rank".
    EXPECT_EQ(FieldList(db->FieldSchema("documenti")), (Fields{{"titolo", 0}, {"corpo", 0}}));
}

// Table and field names up to kMaxNameBytes are read as they are; a longer one is
// refused with its message before it reaches a list, and a table asked for by a name
// longer than that is not looked for.
TEST_F(SQLiteFilesTest, NamesLongerThanTheLimitAreRefusedAndOnesAtTheLimitKept)
{
    const std::string atLimit(platform::kMaxNameBytes, 't');
    const std::string tooLong(5000, 'n');
    struct Case {
        const char* what;
        std::string sql;
        std::vector<std::string> tables; // empty: the list is refused
        std::string table;               // whose fields are read
        Fields fields;                   // empty: the fields are refused
        std::string expected;            // the start of the message of the refusal
    } cases[] = {
        {"a table name of exactly the limit", "CREATE TABLE \"" + atLimit + "\"(a INTEGER);", {atLimit}, atLimit,
         {{"a", 3}}, ""},
        {"a field name of exactly the limit", "CREATE TABLE t(\"" + atLimit + "\" TEXT);", {"t"}, "t", {{atLimit, 5}},
         ""},
        {"a table name of 5,000 bytes", "CREATE TABLE \"" + tooLong + "\"(a INTEGER);", {}, tooLong, {},
         "A table name in this database is 5000 bytes long (it begins \"nnnn"},
        {"a field name of 5,000 bytes", "CREATE TABLE t(\"" + tooLong + "\" TEXT);", {"t"}, "t", {},
         "A field name of table \"t\" is 5000 bytes long (it begins \"nnnn"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path file = dir_ / ("names-" + std::to_string(n++) + ".sqlite");
        MakeDatabase(file, c.sql);
        auto db = Db(file);
        ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
        const auto tables = db->TableSchema();
        if (c.tables.empty()) {
            EXPECT_EQ(tables, nullptr);
            EXPECT_THAT(db->ErrorMessage(), testing::StartsWith(c.expected));
            EXPECT_THAT(db->ErrorMessage(), testing::HasSubstr("names longer than 4096 bytes are not accepted"));
        } else {
            EXPECT_EQ(Column1(tables), c.tables);
        }
        const auto fields = db->FieldSchema(c.table);
        if (c.fields.empty()) {
            EXPECT_EQ(fields, nullptr);
            EXPECT_THAT(db->ErrorMessage(), testing::HasSubstr("5000 bytes long"));
            EXPECT_LT(db->ErrorMessage().size(), 400u);
        } else {
            EXPECT_EQ(FieldList(fields), c.fields) << db->ErrorMessage();
        }
    }
}

// --- what the user is told ----------------------------------------------------------------

TEST_F(SQLiteFilesTest, ALockedFileIsReportedAsLockedNotAsNoDatabase)
{
    const fs::path file = dir_ / "busy.sqlite";
    MakeDatabase(file, "PRAGMA journal_mode=delete; CREATE TABLE t(a INTEGER);");
    auto connectedFirst = Db(file);
    ASSERT_TRUE(connectedFirst->Connect()) << connectedFirst->ErrorMessage();

    // Another program in the middle of writing: an exclusive lock keeps readers out.
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &writer, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE; INSERT INTO t VALUES(1);", nullptr, nullptr, nullptr), SQLITE_OK)
        << sqlite3_errmsg(writer);

    const std::string locked = "the database file \"" + file.string()
        + "\" is locked by another program that is writing to it. Try again when that program has finished, or"
          " close it.";
    auto db = Db(file);
    EXPECT_FALSE(db->Connect());
    EXPECT_EQ(db->ErrorMessage(), "T" + locked.substr(1));

    EXPECT_EQ(connectedFirst->FieldSchema("t"), nullptr);
    EXPECT_EQ(connectedFirst->ErrorMessage(), "The fields of table \"t\" cannot be read: " + locked);

    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    EXPECT_EQ(FieldList(db->FieldSchema("t")), (Fields{{"a", 3}}));
}

// Runs `body` in a child process as a user without special rights (root drops to
// "nobody", since root reads files whatever their permission bits) and returns what
// it wrote, or nothing when the rights could not be given up.
std::optional<std::string> AsOrdinaryUser(const std::function<std::string()>& body)
{
    int out[2];
    if (::pipe(out) != 0)
        return std::nullopt;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(77);
        const std::string text = body();
        if (::write(out[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
            ::_exit(1);
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

TEST_F(SQLiteFilesTest, AFileWithoutReadPermissionSaysSoAndNamesThePath)
{
    const fs::path folder = dir_ / "locked up";
    fs::create_directory(folder);
    const fs::path file = folder / "private.sqlite";
    MakeDatabase(file, "CREATE TABLE t(a INTEGER);");
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);

    struct Case {
        const char* what;
        fs::perms folderPerms, filePerms;
    } cases[] = {
        {"the file may not be read", fs::perms::all, fs::perms::owner_write},
        {"the folder may not be entered", fs::perms::owner_all, fs::perms::all},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::permissions(folder, c.folderPerms);
        fs::permissions(file, c.filePerms);
        const auto message = AsOrdinaryUser([&] {
            // Make sure the rights are really withheld from this process.
            if (::access(file.c_str(), R_OK) == 0)
                return std::string("(readable)");
            SQLiteDatabase db;
            db.DatabaseFile(std::make_shared<FolderItem>(file.string()));
            return db.Connect() ? std::string("(connected)") : db.ErrorMessage();
        });
        if (!message)
            GTEST_SKIP() << "running as root, and the rights to read files could not be given up in a child process";
        if (*message == "(readable)")
            GTEST_SKIP() << "this process may read the file whatever its permission bits";
        EXPECT_EQ(*message, "There is no permission to read the database file \"" + file.string()
                                + "\". Ask for read access to it (and to the folders that hold it), or choose a"
                                  " copy that you can read.");
    }
    fs::permissions(folder, fs::perms::owner_all);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

} // namespace
