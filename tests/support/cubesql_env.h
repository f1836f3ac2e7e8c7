#pragma once
// The CubeSQL test server for tests: its settings come from the environment that
// scripts/cubesql-test-server.sh prints; its databases are SQLite files that the
// tests write into the server's databases folder (the database name is the file
// name), through the sqlite3 shell: tests may write, the program may not.
//
//   eval "$(scripts/cubesql-test-server.sh start)"
//
// A test that needs the server and finds no settings FAILS with that hint.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <unistd.h>

namespace testsupport {

struct CubeSQLSettings {
    std::string host; // as the program writes it: "127.0.0.1:34430"
    std::string user;
    std::string password;
    std::string data; // the folder of the server's database files
};

inline ::testing::AssertionResult CubeSQLFromEnvironment(CubeSQLSettings& out)
{
    const char* host = std::getenv("BRELVO_TEST_CUBESQL_HOST");
    const char* user = std::getenv("BRELVO_TEST_CUBESQL_USER");
    const char* password = std::getenv("BRELVO_TEST_CUBESQL_PASSWORD");
    const char* data = std::getenv("BRELVO_TEST_CUBESQL_DATA");
    if (!host || !*host || !user || !*user || !password || !data || !*data) {
        return ::testing::AssertionFailure()
            << "The CubeSQL test server is not configured (BRELVO_TEST_CUBESQL_HOST, BRELVO_TEST_CUBESQL_USER, "
               "BRELVO_TEST_CUBESQL_PASSWORD, BRELVO_TEST_CUBESQL_DATA). Start it and export its settings with:\n"
               "    eval \"$(scripts/cubesql-test-server.sh start)\"\n"
               "then run the tests again.";
    }
    out = CubeSQLSettings{host, user, password, data};
    return ::testing::AssertionSuccess();
}

// The account of the test server that logs in and then never answers again.
inline const char* const kSilentUser = "silent";

// Database files made in the server's folder, each watched: Check() tells whether
// every one still holds the bytes it had when it was made; the destructor removes
// them.
class CubeSQLFiles {
public:
    explicit CubeSQLFiles(std::string folder) : folder_(std::move(folder)) {}
    ~CubeSQLFiles()
    {
        for (const auto& [path, bytes] : files_) {
            std::error_code ec;
            std::filesystem::remove(path, ec);
        }
    }
    CubeSQLFiles(const CubeSQLFiles&) = delete;
    CubeSQLFiles& operator=(const CubeSQLFiles&) = delete;

    // Makes a database with a name unique to this process and call, from `sql`;
    // returns its database name ("<stem>-<pid>-<n>.sqlite").
    std::string Make(const std::string& stem, const std::string& sql)
    {
        static std::atomic<int> counter{0};
        const std::string name = stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + ".sqlite";
        const std::string path = folder_ + "/" + name;
        EXPECT_TRUE(Run(path, sql)) << "sqlite3 failed on " << name << " with:\n" << sql;
        files_[path] = Read(path);
        return name;
    }

    // Runs `sql` on the database `name` made here, as another program changing it
    // would; the bytes it then has are the ones it must keep.
    void Change(const std::string& name, const std::string& sql)
    {
        const std::string path = folder_ + "/" + name;
        ASSERT_TRUE(files_.count(path)) << name << " was not made here";
        ASSERT_TRUE(Run(path, sql)) << "sqlite3 failed on " << name << " with:\n" << sql;
        files_[path] = Read(path);
    }

    // Every file made here, with the bytes it had; a failure for each that changed
    // or that gained a -wal, -shm or -journal file beside it.
    void ExpectUnchanged() const
    {
        for (const auto& [path, bytes] : files_) {
            EXPECT_TRUE(Read(path) == bytes) << path << " changed";
            for (const char* suffix : {"-wal", "-shm", "-journal"})
                EXPECT_FALSE(std::filesystem::exists(path + suffix)) << path << suffix << " appeared";
        }
    }

    static std::string ShellQuoted(const std::string& text)
    {
        std::string out = "'";
        for (const char c : text)
            out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    }

    static std::string Read(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return bytes.str();
    }

private:
    // The sqlite3 shell on `path` with `sql`; true when it succeeded.
    static bool Run(const std::string& path, const std::string& sql)
    {
        const std::string script = path + ".sql";
        {
            std::ofstream out(script, std::ios::binary);
            out << sql;
        }
        const std::string command = "sqlite3 -batch -bail " + ShellQuoted(path) + " < " + ShellQuoted(script) + " 2>&1";
        const int rc = std::system(command.c_str());
        std::filesystem::remove(script);
        return rc == 0;
    }

    std::string folder_;
    std::map<std::string, std::string> files_;
};

} // namespace testsupport
