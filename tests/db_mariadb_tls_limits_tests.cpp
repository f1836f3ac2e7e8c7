// The limits of a whole exchange hold inside TLS as on a plain connection: the MariaDB
// test server (which offers TLS, so the driver uses it) behind a relay that passes its
// bytes on slowly, each within the time-out of one read.
#include "platform/db/MySQLCommunityServer.h"
#include "support/FakeMySqlServer.h"
#include "support/mariadb_env.h"

#include <gmock/gmock.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

using namespace platform;
using ::testing::HasSubstr;

namespace {

class MariaDBTlsLimitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::MariaDBFromEnvironment(settings_));
        scratch_ = std::make_unique<testsupport::ScratchDatabase>(settings_);
        ASSERT_TRUE(scratch_->Ok());
        scratch_->Exec("CREATE TABLE t (a INT, b VARCHAR(20))");
        // Room for what a case does not measure, on a very busy machine.
        MySQLCommunityServer::SetTimeoutsForTesting(30, 30);
    }

    void TearDown() override { MySQLCommunityServer::SetTimeoutsForTesting(5, 10); }

    std::unique_ptr<MySQLCommunityServer> Db(const testsupport::SlowRelay& relay) const
    {
        auto db = std::make_unique<MySQLCommunityServer>();
        db->Host(relay.Host());
        db->UserName(settings_.user);
        db->Password(settings_.password);
        db->DatabaseName(scratch_->Name());
        return db;
    }

    testsupport::MariaDBSettings settings_;
    std::unique_ptr<testsupport::ScratchDatabase> scratch_;
};

double SecondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The relay itself changes nothing: through it the session is TLS-encrypted and works.
TEST_F(MariaDBTlsLimitsTest, ThroughTheRelayTheSessionIsEncrypted)
{
    testsupport::SlowRelay relay(settings_.Port());
    auto db = Db(relay);
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    auto rs = db->SQLSelect("SHOW SESSION STATUS LIKE 'Ssl_cipher'");
    ASSERT_NE(rs, nullptr) << db->ErrorMessage();
    ASSERT_FALSE(rs->Eof());
    EXPECT_NE(rs->IdxField(2).StringValue(), "") << "the test server should offer TLS";
    auto fields = db->FieldSchema("t");
    ASSERT_NE(fields, nullptr) << db->ErrorMessage();
    EXPECT_EQ(fields->RecordCount(), 2);
}

// A TLS session whose bytes trickle in (one every 250 ms, far within the 2 s time-out
// of one read) is given up at the limit of the whole exchange: the login at connect +
// read seconds, a kept session's re-authentication at connect seconds, the head of a
// reply at read seconds. Trickled to its end, a field list alone would take minutes.
// A case that is not about the login connects with the normal limits first.
TEST_F(MariaDBTlsLimitsTest, ATrickleInsideTlsIsGivenUpInTime)
{
    using Call = std::function<bool(MySQLCommunityServer&)>;
    const Call connect = [](MySQLCommunityServer& db) { return db.Connect(); };
    constexpr size_t kNone = 0;
    constexpr size_t kAll = size_t(-1);
    struct Case {
        const char* what;
        size_t fastFirst; // bytes of the server that pass at once: kAll until Connect has ended
        Call call;
        const char* says;
        double limit; // seconds
    } cases[] = {
        // 3 s to connect (the library gives each step of a TLS handshake that much, room
        // for a busy machine's pauses), 2 s for each read: the whole login gets 5 s.
        {"login", kNone, connect, "the login did not end within 5 seconds", 5},
        // The greeting (some 100 bytes) at once: the TLS handshake after it goes slowly.
        {"TLS handshake", 200, connect, "the login did not end within 5 seconds", 5},
        {"field list", kAll, [](MySQLCommunityServer& db) { return db.FieldSchema("t") != nullptr; },
         "its head did not arrive within 2 seconds", 2},
        {"table list", kAll, [](MySQLCommunityServer& db) { return db.TableSchema() != nullptr; },
         "its head did not arrive within 2 seconds", 2},
        // Close keeps the session; the next Connect re-authenticates it (within the
        // connect time-out).
        {"re-authentication of a kept session", kAll,
         [](MySQLCommunityServer& db) {
             db.Close();
             return db.Connect();
         },
         "did not answer within 1 second.", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testsupport::SlowRelay relay(settings_.Port());
        auto db = Db(relay);
        if (c.fastFirst == kAll) {
            ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
        }
        MySQLCommunityServer::SetTimeoutsForTesting(c.fastFirst == kAll ? 1 : 3, 2);
        relay.Slow(std::chrono::milliseconds(250), 1, c.fastFirst == kAll ? 0 : c.fastFirst);
        const auto start = std::chrono::steady_clock::now();
        auto call = std::async(std::launch::async, [&] { return c.call(*db); });
        if (call.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
            ADD_FAILURE() << "not given up within 30 s: the rest is let through at full speed to end the call";
            relay.Slow(std::chrono::milliseconds(0), 1 << 20);
        }
        EXPECT_FALSE(call.get());
        const double seconds = SecondsSince(start);
        EXPECT_LT(seconds, c.limit + 3.0) << "trickled to its end, it would take far longer";
        EXPECT_GE(seconds, c.limit - 0.5) << "given up before its limit";
        EXPECT_THAT(db->ErrorMessage(), HasSubstr(c.says)) << db->ErrorMessage();
        EXPECT_THAT(db->ErrorMessage(), HasSubstr(relay.Host()));
        // The connection is not used again; a new one (at full speed) is.
        MySQLCommunityServer::SetTimeoutsForTesting(30, 30);
        relay.Slow(std::chrono::milliseconds(0), 1 << 20);
        EXPECT_TRUE(db->Connect()) << db->ErrorMessage();
        EXPECT_NE(db->FieldSchema("t"), nullptr) << db->ErrorMessage();
    }
}

} // namespace
