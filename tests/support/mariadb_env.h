#pragma once
// The MariaDB server for tests: read from the environment that
// scripts/mariadb-test-server.sh prints, plus scratch databases made through a
// separate admin connection (libmariadb directly: tests may write, the program may not).
//
//   eval "$(scripts/mariadb-test-server.sh start)"
//
// A test that needs the server and finds no settings FAILS with that hint.
#include <gtest/gtest.h>

#include <mysql.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string>
#include <unistd.h>
#include <vector>

namespace testsupport {

struct MariaDBSettings {
    std::string host; // as the program writes it: "127.0.0.1:33306"
    std::string user;
    std::string password;

    std::string HostName() const { return host.substr(0, host.rfind(':')); }
    unsigned int Port() const
    {
        const auto colon = host.rfind(':');
        return colon == std::string::npos ? 0u : static_cast<unsigned int>(std::stoul(host.substr(colon + 1)));
    }
};

// Fills `out` from BRELVO_TEST_MYSQL_HOST/_USER/_PASSWORD; a failure naming the fix
// when they are missing. Use as ASSERT_TRUE(testsupport::MariaDBFromEnvironment(s)).
inline ::testing::AssertionResult MariaDBFromEnvironment(MariaDBSettings& out)
{
    const char* host = std::getenv("BRELVO_TEST_MYSQL_HOST");
    const char* user = std::getenv("BRELVO_TEST_MYSQL_USER");
    const char* password = std::getenv("BRELVO_TEST_MYSQL_PASSWORD");
    if (!host || !*host || !user || !*user || !password) {
        return ::testing::AssertionFailure()
            << "The MariaDB test server is not configured (BRELVO_TEST_MYSQL_HOST, BRELVO_TEST_MYSQL_USER, "
               "BRELVO_TEST_MYSQL_PASSWORD). Start it and export its settings with:\n"
               "    eval \"$(scripts/mariadb-test-server.sh start)\"\n"
               "then run the tests again.";
    }
    out = MariaDBSettings{host, user, password};
    return ::testing::AssertionSuccess();
}

// A uniquely named database that lives as long as the object, with an admin
// connection to it for setting up fixtures.
class ScratchDatabase {
public:
    explicit ScratchDatabase(const MariaDBSettings& s)
    {
        static std::atomic<int> counter{0};
        std::random_device rd;
        name_ = "brelvo_t" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_"
            + std::to_string(rd() % 100000);
        admin_ = mysql_init(nullptr);
        unsigned int timeout = 5;
        mysql_optionsv(admin_, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_optionsv(admin_, MYSQL_SET_CHARSET_NAME, "utf8mb4");
        if (!mysql_real_connect(admin_, s.HostName().c_str(), s.user.c_str(), s.password.c_str(), nullptr, s.Port(),
                                nullptr, 0)) {
            ADD_FAILURE() << "admin connection to the MariaDB test server failed: " << mysql_error(admin_);
            return;
        }
        ok_ = Exec("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4") && Exec("USE `" + name_ + "`");
    }

    ~ScratchDatabase()
    {
        if (ok_)
            Exec("DROP DATABASE IF EXISTS `" + name_ + "`");
        mysql_close(admin_);
    }

    ScratchDatabase(const ScratchDatabase&) = delete;
    ScratchDatabase& operator=(const ScratchDatabase&) = delete;

    bool Ok() const { return ok_; }
    const std::string& Name() const { return name_; }
    MYSQL* Admin() const { return admin_; }

    // Runs a statement on the admin connection; a test failure when it fails.
    bool Exec(const std::string& sql)
    {
        if (mysql_real_query(admin_, sql.data(), sql.size()) != 0) {
            ADD_FAILURE() << "admin SQL failed: " << mysql_error(admin_) << "\n  in: " << sql;
            return false;
        }
        if (MYSQL_RES* r = mysql_store_result(admin_))
            mysql_free_result(r);
        return true;
    }

    // Runs a query on the admin connection; every value as text ("NULL" for NULL).
    std::vector<std::vector<std::string>> Query(const std::string& sql)
    {
        std::vector<std::vector<std::string>> rows;
        if (mysql_real_query(admin_, sql.data(), sql.size()) != 0) {
            ADD_FAILURE() << "admin query failed: " << mysql_error(admin_) << "\n  in: " << sql;
            return rows;
        }
        MYSQL_RES* r = mysql_store_result(admin_);
        if (!r)
            return rows;
        const unsigned int n = mysql_num_fields(r);
        while (MYSQL_ROW row = mysql_fetch_row(r)) {
            const unsigned long* len = mysql_fetch_lengths(r);
            std::vector<std::string> out;
            for (unsigned int i = 0; i < n; ++i)
                out.push_back(row[i] ? std::string(row[i], len[i]) : std::string("NULL"));
            rows.push_back(std::move(out));
        }
        mysql_free_result(r);
        return rows;
    }

private:
    std::string name_;
    MYSQL* admin_ = nullptr;
    bool ok_ = false;
};

} // namespace testsupport
