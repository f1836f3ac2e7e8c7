#pragma once
// SQLite files for tests: written through a handle of the tests' own (tests may
// write; the program may not), and read back byte for byte.
#include "platform/app/FolderItem.h"
#include "platform/db/SQLiteDatabase.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace testing_support {

// Runs `sql` on the file, creating it if needed. Use inside ASSERT_NO_FATAL_FAILURE
// where a failure must stop the test.
inline void MakeDatabase(const std::filesystem::path& file, const std::string& sql)
{
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    const std::string message = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << message;
}

inline std::string ReadFile(const std::filesystem::path& file)
{
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A fresh temp folder for each test, and the program's SQLite driver on a file in it.
class SqliteFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "brelvo-db-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // A test may have taken the owner's rights away.
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
        std::filesystem::remove_all(dir_);
    }

    std::shared_ptr<platform::SQLiteDatabase> Db(const std::filesystem::path& file)
    {
        auto db = std::make_shared<platform::SQLiteDatabase>();
        db->DatabaseFile(std::make_shared<platform::FolderItem>(file.string()));
        return db;
    }

    std::filesystem::path dir_;
};

} // namespace testing_support
