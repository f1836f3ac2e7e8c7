// How the MariaDB driver reaches a server and logs in: the address written as
// host:port, what a pooled session may and may not let in, TLS, login methods that
// would reveal the password, and the words of a refused connection. Against the test
// server of scripts/mariadb-test-server.sh and a fake server for what no real server
// does on request.
#include "platform/db/MySQLCommunityServer.h"
#include "support/FakeMySqlServer.h"
#include "support/RecordSetRows.h"
#include "support/mariadb_env.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace platform;
using testing_support::Column1;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

class MariaDBLoginTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::MariaDBFromEnvironment(settings_));
        scratch_ = std::make_unique<testsupport::ScratchDatabase>(settings_);
        ASSERT_TRUE(scratch_->Ok());
        scratch_->Exec("CREATE TABLE segno_" + std::to_string(::getpid()) + " (x INT)");
        // No test here measures the limits of a Connect but the one that sets its own:
        // room for a TLS handshake on a very busy machine (more than 5 s has been seen).
        MySQLCommunityServer::SetTimeoutsForTesting(30, 30);
    }

    void TearDown() override
    {
        for (const auto& u : users_)
            scratch_->Exec("DROP USER IF EXISTS " + u);
        MySQLCommunityServer::SetTimeoutsForTesting(5, 10);
    }

    // The table only this test's database holds: proof of which server answered.
    std::string Marker() const { return "segno_" + std::to_string(::getpid()); }

    std::unique_ptr<MySQLCommunityServer> Db(const std::string& host, const std::string& user,
                                             const std::string& password)
    {
        auto db = std::make_unique<MySQLCommunityServer>();
        db->Host(host);
        db->UserName(user);
        db->Password(password);
        db->DatabaseName(scratch_->Name());
        return db;
    }

    // A user of this test on 127.0.0.1, dropped at the end; `grants` on every database.
    std::string User(const std::string& name, const std::string& password, const std::string& tail = "")
    {
        const std::string account = "'" + name + "'@'127.0.0.1'";
        scratch_->Exec("DROP USER IF EXISTS " + account);
        scratch_->Exec("CREATE USER " + account + " IDENTIFIED BY '" + password + "'" + tail);
        scratch_->Exec("GRANT SELECT ON *.* TO " + account);
        users_.push_back(account);
        return account;
    }

    // Connect, list the tables (expecting the marker), Close: the session goes back to the pool.
    void ConnectAndList(const std::string& host, const std::string& user, const std::string& password)
    {
        auto db = Db(host, user, password);
        ASSERT_TRUE(db->Connect()) << host << ": " << db->ErrorMessage();
        auto tables = db->TableSchema();
        ASSERT_NE(tables, nullptr) << db->ErrorMessage();
        EXPECT_THAT(Column1(tables), ::testing::Contains(Marker())) << host;
        db->Close();
    }

    testsupport::MariaDBSettings settings_;
    std::unique_ptr<testsupport::ScratchDatabase> scratch_;
    std::vector<std::string> users_;
};

// A TCP port on loopback where nothing listens (it was free a moment ago).
unsigned int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

bool ServerListensOnIPv6Loopback()
{
    const char* v = std::getenv("BRELVO_TEST_MYSQL_IPV6");
    return v && std::string(v) == "1";
}

// A written port is reached over TCP, whatever the host: the client library would
// otherwise take "localhost" (and an empty host) as its local socket and quietly
// talk to whatever server listens there.
TEST_F(MariaDBLoginTest, AWrittenPortIsReachedOverTcp)
{
    const std::string port = std::to_string(settings_.Port());
    std::vector<std::string> hosts = {"localhost:" + port, ":" + port, "127.0.0.1:" + port};
    if (ServerListensOnIPv6Loopback())
        hosts.push_back("[::1]:" + port);
    else
        std::cout << "[   NOTE   ] the test server does not listen on [::1] (this machine has no IPv6"
                     " loopback): [::1]:port not tried\n";
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        // Twice: a new session, then the pooled one.
        ConnectAndList(host, settings_.user, settings_.password);
        ConnectAndList(host, settings_.user, settings_.password);
    }
}

TEST_F(MariaDBLoginTest, ARefusedPortIsNamedInTheMessage)
{
    const std::string port = std::to_string(FreePort());
    std::vector<std::string> hosts = {"127.0.0.1:" + port, "localhost:" + port};
    if (ServerListensOnIPv6Loopback())
        hosts.push_back("[::1]:" + port);
    for (const auto& host : hosts) {
        SCOPED_TRACE(host);
        auto db = Db(host, settings_.user, settings_.password);
        EXPECT_FALSE(db->Connect());
        EXPECT_THAT(db->ErrorMessage(), HasSubstr("Nothing answers at " + host)) << db->ErrorMessage();
    }
}

// Every Connect is judged by the server with the credentials it is given then, also
// when a session from an earlier Connect of the same login is waiting in the pool.
TEST_F(MariaDBLoginTest, APooledSessionNeverLetsInALoginTheServerNowRefuses)
{
    struct Case {
        const char* what;
        std::string change; // %s: the account
        const char* message;
        bool newPasswordWorks;
    };
    const Case cases[] = {
        {"password changed", "ALTER USER %s IDENTIFIED BY 'nuova-pw'", "Access denied", true},
        {"account locked", "ALTER USER %s ACCOUNT LOCK", "locked", false},
        {"user dropped", "DROP USER %s", "Access denied", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "brelvo_ra" + std::to_string(::getpid() % 10000) + "_" + std::to_string(n++);
        const std::string account = User(name, "vecchia-pw");
        ConnectAndList(settings_.host, name, "vecchia-pw");
        std::string change = c.change;
        change.replace(change.find("%s"), 2, account);
        scratch_->Exec(change);

        auto old = Db(settings_.host, name, "vecchia-pw");
        EXPECT_FALSE(old->Connect());
        EXPECT_THAT(old->ErrorMessage(), HasSubstr(c.message));
        EXPECT_EQ(old->TableSchema(), nullptr);
        if (c.newPasswordWorks)
            ConnectAndList(settings_.host, name, "nuova-pw");
    }
}

// A server that stops answering while a session of it waits in the pool: Connect
// gives up within the connect time-out, not after a read time-out and then another
// connect time-out.
TEST_F(MariaDBLoginTest, AHungServerCostsOneConnectTimeoutNotMore)
{
    testsupport::FakeMySqlServer fake(testsupport::FakeMySqlServer::Login::Native);
    auto db = Db(fake.Host(), "u", "pw");
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    db->Close();
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    db->Close();
    EXPECT_EQ(fake.Logins(), 1) << "the second Connect should reuse the pooled session";

    // Short limits for the Connect under test only.
    MySQLCommunityServer::SetTimeoutsForTesting(1, 4);
    fake.Hang();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db->Connect());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 3.0) << "a 1 s connect time-out; 5 s would be 4 s of read time-out plus 1 s";
    EXPECT_THAT(db->ErrorMessage(), HasSubstr(fake.Host()));
}

// A server that asks for the password itself over a plain connection never gets it;
// nor does one that asks for a method this program does not use.
TEST_F(MariaDBLoginTest, ThePasswordIsNeverSentInClearOverAPlainConnection)
{
    using Login = testsupport::FakeMySqlServer::Login;
    const std::string password = "segreto-IN-CHIARO-42";
    struct Case {
        const char* what;
        Login login;
        const char* message;
    } cases[] = {
        {"clear text named in the greeting", Login::ClearInGreeting, "the password was not sent"},
        {"switch to clear text", Login::ClearBySwitch, "the password was not sent"},
        {"switch to the dialog method", Login::DialogBySwitch, "the password was not sent"},
        {"caching_sha2_password asks for the password", Login::Sha2FullInGreeting, "the password was not sent"},
        {"switch to caching_sha2_password, which asks for the password", Login::Sha2FullBySwitch,
         "the password was not sent"},
        {"sha256_password", Login::Sha256InGreeting, "the password was not sent"},
        {"switch to mysql_old_password", Login::OldBySwitch, "does not use"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::FakeMySqlServer fake(c.login, password);
        auto db = Db(fake.Host(), "u", password);
        EXPECT_FALSE(db->Connect());
        EXPECT_THAT(db->ErrorMessage(), HasSubstr(c.message)) << db->ErrorMessage();
        EXPECT_THAT(db->ErrorMessage(), HasSubstr(fake.Host()));
        EXPECT_THAT(fake.Received(), Not(HasSubstr(password)));
        EXPECT_EQ(fake.Logins(), 0);
    }
    // The challenge-and-response login of a fake server works.
    testsupport::FakeMySqlServer fake(Login::Native);
    auto db = Db(fake.Host(), "u", password);
    EXPECT_TRUE(db->Connect()) << db->ErrorMessage();
    EXPECT_THAT(fake.Received(), Not(HasSubstr(password)));
}

// MySQL 8's login methods. caching_sha2_password first proves the password without
// revealing it (the fake checks the answer); when the server asks for the password
// itself, and for sha256_password, it goes only inside TLS. A method named in the
// greeting runs before TLS starts, yet sends the password inside it (clear text too).
TEST_F(MariaDBLoginTest, Sha2LoginsProveThePasswordAndSendItOnlyOverTls)
{
    using Login = testsupport::FakeMySqlServer::Login;
    using Tls = testsupport::FakeMySqlServer::Tls;
    const std::string password = "Sha2-segreto-99";
    struct Case {
        const char* what;
        Login login;
        Tls tls;
        std::string account; // the password the fake server knows
        std::string typed;
        const char* refusal; // nullptr: Connect succeeds
        bool typedArrives;   // the typed password reaches the server (inside TLS)
    } cases[] = {
        {"fast path", Login::Sha2InGreeting, Tls::Off, password, password, nullptr, false},
        {"fast path after a switch, with the switch's nonce", Login::Sha2BySwitch, Tls::Off, password, password,
         nullptr, false},
        {"fast path over TLS: still no password", Login::Sha2InGreeting, Tls::Offered, password, password, nullptr,
         false},
        {"fast path, empty password", Login::Sha2InGreeting, Tls::Off, "", "", nullptr, false},
        {"fast path, wrong password typed", Login::Sha2InGreeting, Tls::Off, password, "sbagliata-1", "Access denied",
         false},
        {"full authentication over TLS", Login::Sha2FullInGreeting, Tls::Offered, password, password, nullptr, true},
        {"full authentication over TLS after a switch", Login::Sha2FullBySwitch, Tls::Offered, password, password,
         nullptr, true},
        {"full authentication over TLS, wrong password typed", Login::Sha2FullInGreeting, Tls::Offered, password,
         "sbagliata-2", "Access denied", true},
        {"sha256_password over TLS", Login::Sha256InGreeting, Tls::Offered, password, password, nullptr, true},
        {"clear text named in the greeting, over TLS", Login::ClearInGreeting, Tls::Offered, password, password,
         nullptr, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::FakeMySqlServer fake(c.login, c.account, c.tls);
        auto db = Db(fake.Host(), "u", c.typed);
        if (c.refusal) {
            EXPECT_FALSE(db->Connect());
            EXPECT_THAT(db->ErrorMessage(), HasSubstr(c.refusal));
            EXPECT_EQ(fake.Logins(), 0);
        } else {
            EXPECT_TRUE(db->Connect()) << db->ErrorMessage();
            EXPECT_EQ(fake.Logins(), 1);
        }
        if (!c.typed.empty()) {
            if (c.typedArrives)
                EXPECT_THAT(fake.Received(), HasSubstr(c.typed + '\0'));
            else
                EXPECT_THAT(fake.Received(), Not(HasSubstr(c.typed)));
            EXPECT_THAT(fake.Wire(), Not(HasSubstr(c.typed))) << "the password crossed the wire in clear";
        }
    }
}

// The test server offers TLS: an account that requires it can log in, also again
// through the pool.
TEST_F(MariaDBLoginTest, TlsIsUsedWhenTheServerOffersIt)
{
    const std::string name = "brelvo_tls" + std::to_string(::getpid() % 10000);
    User(name, "tls-pw", " REQUIRE SSL");
    ConnectAndList(settings_.host, name, "tls-pw");
    ConnectAndList(settings_.host, name, "tls-pw");
    auto db = Db(settings_.host, name, "tls-pw");
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    auto cipher = db->SQLSelect("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    ASSERT_NE(cipher, nullptr) << db->ErrorMessage();
    ASSERT_FALSE(cipher->Eof());
    EXPECT_NE(cipher->IdxField(2).StringValue(), "");
}

// Over TLS the password may go to a login method that needs it: a PAM account (the
// "dialog" method) gets the server's own verdict, not a refusal of this program. The
// PAM service named does not exist, so the server refuses the login.
TEST_F(MariaDBLoginTest, APamLoginGetsThePasswordOverTls)
{
    if (mysql_query(scratch_->Admin(), "INSTALL SONAME 'auth_pam'") != 0 && mysql_errno(scratch_->Admin()) != 1968)
        GTEST_SKIP() << "the test server cannot load PAM logins: " << mysql_error(scratch_->Admin());
    const std::string name = "brelvo_pam" + std::to_string(::getpid() % 10000);
    const std::string account = "'" + name + "'@'127.0.0.1'";
    scratch_->Exec("DROP USER IF EXISTS " + account);
    scratch_->Exec("CREATE USER " + account + " IDENTIFIED VIA pam USING 'brelvo-no-such-service'");
    users_.push_back(account);
    auto db = Db(settings_.host, name, "pam-pw");
    EXPECT_FALSE(db->Connect());
    EXPECT_THAT(db->ErrorMessage(), HasSubstr("Access denied for user '" + name + "'"));
}

} // namespace
