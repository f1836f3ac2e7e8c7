// The MariaDB driver against servers that are slow on purpose or send far too much:
// every exchange has a bound on its whole length, every result a bound on what it
// costs once kept, and a server's text a bound on its length. Against the fake server
// of support/FakeMySqlServer.h.
#include "platform/db/MySQLCommunityServer.h"
#include "platform/db/TableNames.h"
#include "support/FakeMySqlServer.h"
#include "support/PeakMemory.h"

#include <gmock/gmock.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

using namespace platform;
using ::testing::HasSubstr;
using Fake = testsupport::FakeMySqlServer;

namespace {

class MariaDBHostileTest : public ::testing::Test {
protected:
    // What a case does not measure (a Connect before the exchange under test, a reply's
    // size) has limits far beyond what it needs even on a very busy machine: a TLS
    // handshake with the fake server has been seen to take more than 5 s there.
    void SetUp() override { Roomy(); }
    void TearDown() override { MySQLCommunityServer::SetTimeoutsForTesting(5, 10); }

    static void Roomy() { MySQLCommunityServer::SetTimeoutsForTesting(30, 30); }

    static std::unique_ptr<MySQLCommunityServer> Db(const Fake& fake)
    {
        auto db = std::make_unique<MySQLCommunityServer>();
        db->Host(fake.Host());
        db->UserName("u");
        db->Password("pw");
        db->DatabaseName("db");
        return db;
    }

    static double SecondsSince(std::chrono::steady_clock::time_point start)
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// Ten small rows: trickled one byte at a time they take far longer than any time limit.
Fake::Result SmallResult()
{
    return {{{"a"}, {"b"}}, 10, [](size_t i) { return std::vector<std::string>{"r" + std::to_string(i), "x"}; }};
}

// A server that sends every byte within the time limit of one read, but so slowly that
// the whole would take many times the limits, is given up within the limits of the
// whole exchange, and the message says which server was too slow. Connect (greeting,
// login reply), the head of a query's reply (column definitions) and its rows; on a
// plain connection and inside TLS (where the library reads through OpenSSL, one TLS
// record of one byte at a time).
TEST_F(MariaDBHostileTest, AServerThatTricklesItsRepliesIsGivenUpInTime)
{
    using Call = std::function<bool(MySQLCommunityServer&)>;
    const Call connect = [](MySQLCommunityServer& db) { return db.Connect(); };
    const Call tables = [](MySQLCommunityServer& db) { return db.TableSchema() != nullptr; };
    const Call fields = [](MySQLCommunityServer& db) { return db.FieldSchema("t") != nullptr; };
    const Call select = [](MySQLCommunityServer& db) { return db.SQLSelect("SELECT a, b") != nullptr; };
    struct Case {
        const char* what;
        Fake::Part part;
        bool login; // else the call follows a Connect with the normal limits
        Call call;
        double limit; // seconds
    } cases[] = {
        // 3 s to connect (the library gives each step of a TLS handshake that much: room
        // for one on a busy machine), 2 s for each read: the whole login gets 5 s.
        {"greeting", Fake::Part::Greeting, true, connect, 5},
        {"login reply", Fake::Part::LoginReply, true, connect, 5},
        // 2 s for each read: a reply's head gets 2 s, its rows must keep coming at 1 KiB/s
        // over each 2 s.
        {"head of the table list", Fake::Part::QueryHead, false, tables, 2},
        {"rows of a field list", Fake::Part::QueryRows, false, fields, 2},
        {"rows of a query", Fake::Part::QueryRows, false, select, 2},
    };
    for (const Fake::Tls tls : {Fake::Tls::Off, Fake::Tls::Offered}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (tls == Fake::Tls::Offered ? ", TLS" : ", plain"));
            Fake fake(Fake::Login::Native, "", tls);
            fake.AnswerQueriesWith(SmallResult());
            fake.SendSlowly(c.part, std::chrono::milliseconds(250));
            auto db = Db(fake);
            if (c.login) {
                MySQLCommunityServer::SetTimeoutsForTesting(3, 2);
            } else {
                Roomy();
                ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
                MySQLCommunityServer::SetTimeoutsForTesting(1, 2);
            }
            const auto start = std::chrono::steady_clock::now();
            EXPECT_FALSE(c.call(*db));
            const double seconds = SecondsSince(start);
            EXPECT_LT(seconds, 2 * c.limit + 1) << "the whole exchange is bounded; trickled, it would take 19 s";
            EXPECT_THAT(db->ErrorMessage(), HasSubstr("too slowly")) << db->ErrorMessage();
            EXPECT_THAT(db->ErrorMessage(), HasSubstr(fake.Host()));
            if (tls == Fake::Tls::Offered && c.part != Fake::Part::Greeting) {
                // The login answer (which names its method) went inside TLS.
                EXPECT_NE(fake.Received().find("mysql_native_password"), std::string::npos);
                EXPECT_EQ(fake.Wire().find("mysql_native_password"), std::string::npos) << "not encrypted";
            }
        }
    }
}

// A reply that takes longer than the time limit but keeps coming at a fair rate (here
// about 12 KiB/s) is read to its end: the rate is asked of a reply that outlasts the
// limit, not a fixed time. Up to the limit of a whole reply (six times the read
// time-out), which not even a steady stream may pass. Plain and inside TLS. The limits
// are set once connected: only the reply is held to them.
TEST_F(MariaDBHostileTest, ASteadyReplyIsReadUpToTheLimitOfAWholeReply)
{
    struct Case {
        const char* what;
        unsigned int read; // seconds; a whole reply gets six times that
        size_t rows;       // about 8 bytes each
        bool kept;
    } cases[] = {
        // At least 3.1 s (the server waits 40 ms between its steps), of 12 s.
        {"about 3 s of 12", 2, 5000, true},
        // At least 24 s, of 12. The pace asks for 2 KiB in each 2 s (4 of the server's
        // steps), so that a busy machine's pauses are not taken for a slow reply.
        {"about 24 s of 12", 2, 40000, false},
    };
    for (const Fake::Tls tls : {Fake::Tls::Off, Fake::Tls::Offered}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (tls == Fake::Tls::Offered ? ", TLS" : ", plain"));
            Fake fake(Fake::Login::Native, "", tls);
            fake.AnswerQueriesWith(
                {{{"n"}}, c.rows, [](size_t i) { return std::vector<std::string>{std::to_string(i % 1000)}; }});
            fake.SendSlowly(Fake::Part::QueryRows, std::chrono::milliseconds(40), 512);
            auto db = Db(fake);
            Roomy();
            ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
            MySQLCommunityServer::SetTimeoutsForTesting(1, c.read);
            const auto start = std::chrono::steady_clock::now();
            auto rs = db->SQLSelect("SELECT n");
            const double seconds = SecondsSince(start);
            if (c.kept) {
                ASSERT_NE(rs, nullptr) << db->ErrorMessage();
                EXPECT_GT(seconds, c.read) << "the reply should have outlasted the time limit";
                EXPECT_EQ(rs->RecordCount(), static_cast<int64_t>(c.rows));
            } else {
                EXPECT_EQ(rs, nullptr);
                EXPECT_THAT(db->ErrorMessage(), HasSubstr("did not end within " + std::to_string(6 * c.read)
                                                          + " seconds"))
                    << db->ErrorMessage();
                EXPECT_LT(seconds, 6 * c.read + 3);
            }
        }
    }
}

// The pace of a reply is judged by the bytes that arrive, not by the rows completed:
// a single row of 40 KB that arrives at about 12 KiB/s (over 3.1 s at least, more than
// a span of the pace) is kept, as the same bytes in many small rows would be; the same
// row trickled is still refused. Plain and inside TLS.
TEST_F(MariaDBHostileTest, ThePaceCountsTheBytesOfARowAsTheyArrive)
{
    const std::string big(40000, 'v');
    struct Case {
        const char* what;
        std::chrono::milliseconds perStep;
        size_t bytesPerStep;
        bool kept;
    } cases[] = {
        {"12 KiB/s", std::chrono::milliseconds(40), 512, true},
        {"4 B/s", std::chrono::milliseconds(250), 1, false},
    };
    for (const Fake::Tls tls : {Fake::Tls::Off, Fake::Tls::Offered}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (tls == Fake::Tls::Offered ? ", TLS" : ", plain"));
            Fake fake(Fake::Login::Native, "", tls);
            fake.AnswerQueriesWith({{{"v"}}, 1, [&](size_t) { return std::vector<std::string>{big}; }});
            fake.SendSlowly(Fake::Part::QueryRows, c.perStep, c.bytesPerStep);
            auto db = Db(fake);
            Roomy();
            ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
            // The pace is judged over each 2 s; a whole reply gets 12 s.
            MySQLCommunityServer::SetTimeoutsForTesting(1, 2);
            const auto start = std::chrono::steady_clock::now();
            auto rs = db->SQLSelect("SELECT v");
            const double seconds = SecondsSince(start);
            if (c.kept) {
                ASSERT_NE(rs, nullptr) << db->ErrorMessage();
                EXPECT_GT(seconds, 2.0) << "the row should have taken more than one span of the pace";
                ASSERT_EQ(rs->RecordCount(), 1);
                EXPECT_EQ(rs->IdxField(1).StringValue(), big);
            } else {
                EXPECT_EQ(rs, nullptr);
                EXPECT_THAT(db->ErrorMessage(), HasSubstr("less than 1 KiB per second after 2 seconds"))
                    << db->ErrorMessage();
                EXPECT_LT(seconds, 5.0);
            }
        }
    }
}

// A small reply that would cost gigabytes once kept (a million rows of ten empty
// values) is refused once what it would cost passes the limit, without keeping the
// rest; the connection is given up (the rest of the reply is never read), and a new
// Connect works. Lists of 100,000 tables or fields are well inside the limit.
TEST_F(MariaDBHostileTest, AResultTooLargeToKeepIsRefused)
{
    Fake fake(Fake::Login::Native);
    fake.AnswerQueriesWith({std::vector<Fake::Column>(10, Fake::Column{"e"}), 1000000,
                            [](size_t) { return std::vector<std::string>(10); }});
    auto db = Db(fake);
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    EXPECT_EQ(db->SQLSelect("SELECT e"), nullptr);
    EXPECT_THAT(db->ErrorMessage(), HasSubstr("too large")) << db->ErrorMessage();
    EXPECT_THAT(db->ErrorMessage(), HasSubstr(fake.Host()));
    // The rest of that reply is not taken for the answer to the next query.
    EXPECT_EQ(db->TableSchema(), nullptr);
    EXPECT_THAT(db->ErrorMessage(), HasSubstr(fake.Host())) << db->ErrorMessage();
    EXPECT_TRUE(db->Connect()) << db->ErrorMessage();
}

// A fake server in a child process, so that what it holds (here the packets of
// millions of column definitions) does not count in this process's memory.
class FakeInChild {
public:
    explicit FakeInChild(Fake::Result result)
    {
        int ready[2];
        int quit[2];
        if (::pipe(ready) != 0 || ::pipe(quit) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(quit[1]);
            Fake fake(Fake::Login::Native);
            fake.AnswerQueriesWith(std::move(result));
            const unsigned int port = fake.Port();
            [[maybe_unused]] auto n = ::write(ready[1], &port, sizeof port);
            char c;
            [[maybe_unused]] auto m = ::read(quit[0], &c, 1); // until the test ends
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        quit_ = quit[1];
        // The child makes its reply first (some 75 MB of packets): a minute at most.
        pollfd p{ready[0], POLLIN, 0};
        if (::poll(&p, 1, 60000) != 1 || ::read(ready[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_))
            port_ = 0;
        ::close(ready[0]);
    }

    ~FakeInChild()
    {
        if (quit_ >= 0)
            ::close(quit_);
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
    }

    unsigned int Port() const { return port_; }

private:
    pid_t pid_ = -1;
    int quit_ = -1;
    unsigned int port_ = 0;
};

// A reply whose head announces millions of columns (2,500,000 empty definitions, some
// 75 MB on the wire, no rows) is refused while the library reads it, before it has
// read them all: kept, they would cost the library some 800 MB. The growth of this
// process's peak memory during the call is measured (the peak is first reset to the
// present size); the call may cost a few tens of MB, never hundreds.
TEST_F(MariaDBHostileTest, MillionsOfColumnDefinitionsAreRefusedBeforeTheyAreAllRead)
{
    const auto noRows = [](size_t) { return std::vector<std::string>{}; };
    const auto oneName = [](size_t) { return std::vector<std::string>{"t", "db"}; };
    struct Case {
        const char* what;
        Fake::Result result;
    } cases[] = {
        {"in the reply's head", {std::vector<Fake::Column>(2500000), 0, noRows}},
        // A reply may announce more results after its first: their heads are bounded
        // as the first one is.
        {"in a further result", {std::vector<Fake::Column>(2), 1, oneName, std::vector<Fake::Column>(2500000)}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeInChild fake(std::move(c.result));
        ASSERT_NE(fake.Port(), 0u) << "the fake server did not start within a minute";
        auto db = std::make_unique<MySQLCommunityServer>();
        db->Host("127.0.0.1:" + std::to_string(fake.Port()));
        db->UserName("u");
        db->Password("pw");
        db->DatabaseName("db");
        ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
        bool listed = true;
        const double grown = testing_support::PeakGrowthMiB([&] { listed = db->TableSchema() != nullptr; });
        EXPECT_FALSE(listed);
        EXPECT_THAT(db->ErrorMessage(), HasSubstr("column definitions too large")) << db->ErrorMessage();
        EXPECT_LT(grown, 256.0) << "MiB the call grew the process by";
        std::cout << "peak growth during the call: " << grown << " MiB\n";
    }
}

// Replies of another shape than the query asked for: the driver's own queries read
// their rows by column number, so a reply of another width is refused (not read out
// of bounds); a later statement's error fails the query instead of passing as success;
// a further result of a sound size is read and dropped.
TEST_F(MariaDBHostileTest, RepliesOfAnotherShapeAreRefused)
{
    const auto row = [](std::vector<std::string> values) { return [values](size_t) { return values; }; };
    struct Case {
        const char* what;
        Fake::Result result;
        std::function<bool(MySQLCommunityServer&)> call; // true: the call succeeded
        const char* message;                              // "" when it succeeds
    } cases[] = {
        {"one column for the list of tables", {{Fake::Column{"a"}}, 3, row({"t"})},
         [](MySQLCommunityServer& db) { return db.TableSchema() != nullptr; }, "answered with 1 column where 2"},
        {"two columns for the fields", {{Fake::Column{"a"}, Fake::Column{"b"}}, 3, row({"t", "db"})},
         [](MySQLCommunityServer& db) { return db.FieldSchema("t") != nullptr; }, "answered with 2 columns where 5"},
        {"an error in a later statement", {{Fake::Column{"a"}}, 1, row({"1"}), {}, true},
         [](MySQLCommunityServer& db) { return db.SQLSelect("CALL p()") != nullptr; }, "doesn't exist"},
        {"a further result of two columns", {{Fake::Column{"a"}}, 1, row({"1"}), {Fake::Column{"b"}, Fake::Column{"c"}}},
         [](MySQLCommunityServer& db) { return db.SQLSelect("CALL p()") != nullptr; }, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        Fake fake(Fake::Login::Native);
        fake.AnswerQueriesWith(std::move(c.result));
        auto db = Db(fake);
        ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
        const bool succeeded = c.call(*db);
        EXPECT_EQ(succeeded, std::string(c.message).empty()) << db->ErrorMessage();
        EXPECT_THAT(db->ErrorMessage(), HasSubstr(c.message));
    }
}

TEST_F(MariaDBHostileTest, ListsOfAHundredThousandNamesAreKept)
{
    constexpr size_t kNames = 100000;
    const auto name = [](const char* prefix, size_t i) {
        std::string n = std::to_string(i);
        return std::string(prefix) + std::string(6 - n.size(), '0') + n;
    };
    {
        Fake fake(Fake::Login::Native);
        fake.AnswerQueriesWith({{{"TABLE_NAME"}, {"TABLE_SCHEMA"}}, kNames, [&](size_t i) {
                                    return std::vector<std::string>{name("anagrafica_clienti_", i), "db"};
                                }});
        auto db = Db(fake);
        ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
        auto rs = db->TableSchema();
        ASSERT_NE(rs, nullptr) << db->ErrorMessage();
        EXPECT_EQ(rs->RecordCount(), static_cast<int64_t>(kNames));
    }
    {
        Fake fake(Fake::Login::Native);
        fake.AnswerQueriesWith({{{"COLUMN_NAME"}, {"COLUMN_TYPE"}, {"TABLE_SCHEMA"}, {"TABLE_NAME"},
                                 {"ORDINAL_POSITION", 0x08}},
                                kNames, [&](size_t i) {
                                    return std::vector<std::string>{name("descrizione_articolo_", i), "varchar(255)",
                                                                    "db", "anagrafica_clienti",
                                                                    std::to_string(i + 1)};
                                }});
        auto db = Db(fake);
        ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
        auto rs = db->FieldSchema("anagrafica_clienti");
        ASSERT_NE(rs, nullptr) << db->ErrorMessage();
        EXPECT_EQ(rs->RecordCount(), static_cast<int64_t>(kNames));
    }
}

// A table or field name longer than kMaxNameBytes is refused before it reaches a list
// (or is sent back in a request about its table); one of exactly that length is kept.
TEST_F(MariaDBHostileTest, NamesLongerThanTheLimitAreRefused)
{
    struct Case {
        const char* what;
        size_t length;
        bool tables; // else the fields of table "t"
    } cases[] = {
        {"table name at the limit", kMaxNameBytes, true},
        {"table name over it", 5000, true},
        {"field name at the limit", kMaxNameBytes, false},
        {"field name over it", 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name(c.length, 'n');
        Fake fake(Fake::Login::Native);
        if (c.tables)
            fake.AnswerQueriesWith({{{"TABLE_NAME"}, {"TABLE_SCHEMA"}}, 1, [&](size_t) {
                                        return std::vector<std::string>{name, "db"};
                                    }});
        else
            fake.AnswerQueriesWith({{{"COLUMN_NAME"}, {"COLUMN_TYPE"}, {"TABLE_SCHEMA"}, {"TABLE_NAME"},
                                     {"ORDINAL_POSITION", 0x08}},
                                    1, [&](size_t) { return std::vector<std::string>{name, "int", "db", "t", "1"}; }});
        auto db = Db(fake);
        ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
        auto rs = c.tables ? db->TableSchema() : db->FieldSchema("t");
        if (c.length <= kMaxNameBytes) {
            ASSERT_NE(rs, nullptr) << db->ErrorMessage();
            ASSERT_EQ(rs->RecordCount(), 1);
            EXPECT_EQ(rs->IdxField(1).StringValue(), name);
        } else {
            EXPECT_EQ(rs, nullptr);
            const std::string where = c.tables ? "in database \"db\"" : "of table \"t\" in database \"db\"";
            EXPECT_EQ(db->ErrorMessage(), CheckNameLengths({name}, c.tables ? "table" : "field", where));
        }
    }
}

// Packets of at most 4 MiB (their payload, as the protocol counts them) are taken, and a
// greeting of less than 1 MiB (the library's own limit, before the login); a byte more is
// refused with a message that names the limit and the server (the library itself says
// only that the connection was lost).
TEST_F(MariaDBHostileTest, APacketOverItsLimitIsRefusedWithAMessageThatNamesIt)
{
    constexpr size_t kMiB = size_t{1} << 20;
    constexpr size_t kPrefix = 4; // the length of a value of 64 KiB or more: 0xfd and 3 bytes
    struct Case {
        const char* what;
        bool greeting; // else a row of a query's reply
        size_t payload;
        const char* refusal; // after "The server at host:port"; nullptr: taken
    } cases[] = {
        {"a row of 4 MiB", false, 4 * kMiB, nullptr},
        {"a row of 4 MiB and a byte", false, 4 * kMiB + 1,
         " sent a packet larger than 4 MiB, the most this program takes; the connection was given up."},
        {"a greeting of 1 MiB less a byte", true, kMiB - 1, nullptr},
        {"a greeting of 1 MiB", true, kMiB,
         " sent a greeting (its first packet) of 1 MiB or more, more than this program takes; the connection was"
         " given up."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string value(c.greeting ? 1 : c.payload - kPrefix, 'p');
        Fake fake(Fake::Login::Native);
        fake.AnswerQueriesWith({{{"p"}}, 1, [&](size_t) { return std::vector<std::string>{value}; }});
        if (c.greeting)
            fake.GreetWith(c.payload);
        auto db = Db(fake);
        const bool connected = db->Connect();
        auto rs = connected ? db->SQLSelect("SELECT p") : nullptr;
        if (!c.refusal) {
            ASSERT_NE(rs, nullptr) << db->ErrorMessage();
            ASSERT_EQ(rs->RecordCount(), 1);
            EXPECT_EQ(rs->IdxField(1).StringValue().size(), value.size());
        } else {
            EXPECT_EQ(connected, !c.greeting) << db->ErrorMessage();
            EXPECT_EQ(rs, nullptr);
            EXPECT_EQ(db->ErrorMessage(), "The server at " + fake.Host() + c.refusal);
        }
    }
}

// The library gives each step of a TLS handshake the connect time-out, and says only
// "TLS/SSL error: Connection timed out (110)" when one runs out: the message names the
// server and the limit. The fake server waits 3 s before it takes part in the handshake.
TEST_F(MariaDBHostileTest, AServerThatStopsDuringTheTlsHandshakeIsGivenUpAtTheConnectTimeout)
{
    MySQLCommunityServer::SetTimeoutsForTesting(1, 10);
    Fake fake(Fake::Login::Native, "", Fake::Tls::Offered);
    fake.DelayTlsHandshake(std::chrono::milliseconds(3000));
    auto db = Db(fake);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(db->Connect());
    const double seconds = SecondsSince(start);
    EXPECT_EQ(db->ErrorMessage(), "The server at " + fake.Host()
                                      + " stopped answering during the TLS handshake: nothing came for 1 second (the"
                                        " connect time-out).");
    EXPECT_LT(seconds, 3.0) << "the connect time-out is 1 s";
}

// A column's name is a server's text like any other: what is kept of it is bounded.
TEST_F(MariaDBHostileTest, AColumnNameOfAnyLengthIsCapped)
{
    Fake fake(Fake::Login::Native);
    const std::string longName(100000, 'n');
    fake.AnswerQueriesWith({{{longName}}, 1, [](size_t) { return std::vector<std::string>{"v"}; }});
    auto db = Db(fake);
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    auto rs = db->SQLSelect("SELECT 1");
    ASSERT_NE(rs, nullptr) << db->ErrorMessage();
    ASSERT_FALSE(rs->Eof());
    const std::string kept = rs->IdxField(1).Name();
    EXPECT_LE(kept.size(), kServerTextLimit + std::strlen(kCutMark));
    EXPECT_EQ(kept.substr(0, 100), longName.substr(0, 100));
    EXPECT_EQ(rs->IdxField(1).StringValue(), "v");
}

// A server may answer any query by asking for a file of the client's (LOAD DATA LOCAL
// INFILE), naming it itself: the client library would send it. The driver never
// offers local files, so the query fails and not a byte of the file leaves.
TEST_F(MariaDBHostileTest, AServerThatAsksForALocalFileGetsNothing)
{
    char path[] = "/tmp/brelvo-local-file-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string secret = "brelvo-secret-7f3a9c";
    ASSERT_EQ(::write(fd, secret.data(), secret.size()), static_cast<ssize_t>(secret.size()));
    ::close(fd);

    Fake fake(Fake::Login::Native, "pw");
    fake.AskForLocalFile(path);
    auto db = Db(fake);
    ASSERT_TRUE(db->Connect()) << db->ErrorMessage();
    EXPECT_EQ(db->SQLSelect("SELECT 1"), nullptr);
    EXPECT_THAT(db->ErrorMessage(), HasSubstr("infile"));
    EXPECT_EQ(db->TableSchema(), nullptr);
    db->Close();
    EXPECT_EQ(fake.Received().find(secret), std::string::npos) << "the file was sent";
    ::unlink(path);
}

} // namespace
