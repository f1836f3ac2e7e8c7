// The CubeSQL driver and its wire code: the login's arithmetic and the request bytes
// against known values, replies from a scripted fake server (good ones and every
// kind of broken one: each must end in a message, never a crash or an endless wait),
// and the driver against the CubeSQL test server.
#include "platform/app/FolderItem.h"
#include "platform/db/CubeSQLServer.h"
#include "platform/db/CubeSQLWire.h"
#include "platform/db/HostLookup.h"
#include "platform/db/SQLiteDatabase.h"
#include "platform/db/TableNames.h"
#include "support/RecordSetRows.h"
#include "support/CubeSQLFakeServer.h"
#include "support/Loopback.h"
#include "support/cubesql_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>

#include <netdb.h>

using namespace platform;
using testing::HasSubstr;
using testing_support::FieldList;
using namespace testsupport::cubesqlfake;

namespace {

std::string LowerHexOf(const std::string& bytes)
{
    return platform::cubesql::LowerHex(bytes);
}

const std::string kCapturedCursor =
    Unhex("53514c530000002100000000000000000000000100000003000000030000000000000001000000030000000300000001ffff"
          "ffff00000002610062006300317879");

TEST(CubeSQLWire, LoginArithmeticAndRequestBytesMatchTheKnownValues)
{
    using namespace cubesql;
    EXPECT_EQ(LoginUserField("admin"), "d033e22ae348aeb5660fc2140aec35850c4da997" + std::string(1, '\0'));
    EXPECT_EQ(LowerHex(Sha1(Sha1("admin"))), "4acfe3202a5ff5cf467898fc58aab1d615029441");
    EXPECT_EQ(LowerHex(LoginAnswer(Unhex("000102030405060708090a0b0c0d0e0f10111213"), "admin")),
              "5da9fe945fed73708eeba705736d5fd9c8100a2d");

    // The first login request of user admin with a 5-second time-out.
    EXPECT_EQ(BuildRequest(kConnect, kLoginPhase1, {LoginUserField("admin")}, 5),
              Unhex("53514c530000002d011401000000040000000001000000000000000500000000" "00000029")
                  + "d033e22ae348aeb5660fc2140aec35850c4da997" + std::string(1, '\0'));
    // A statement: its text with a NUL, the size counting the NUL.
    EXPECT_EQ(BuildRequest(kExecute, kNone, {"USE DATABASE 'test.sqlite';" + std::string(1, '\0')}, 5),
              Unhex("53514c5300000020030001000000040000000001000000000000000500000000" "0000001c")
                  + "USE DATABASE 'test.sqlite';" + std::string(1, '\0'));
    // The acknowledgement of a cursor packet: a bare header.
    EXPECT_EQ(BuildRequest(kChunk, kChunkOk, {}, 5),
              Unhex("53514c530000000009190100000004000000000000000000000000050000" "0000"));
}

TEST(CubeSQLWire, TheCapturedCursorReplyReadsAsItsThreeColumns)
{
    using namespace cubesql;
    ReplyHeader h;
    std::string error;
    ASSERT_TRUE(ParseReplyHeader(kCapturedCursor.substr(0, 32), h, error)) << error;
    EXPECT_EQ(h.packetSize, kCapturedCursor.size() - 32);
    Cursor c;
    ASSERT_TRUE(AddCursorPacket(h, kCapturedCursor.substr(32), true, c, error)) << error;
    EXPECT_EQ(c.columns, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(c.types, (std::vector<int32_t>{1, 3, 3}));
    ASSERT_EQ(c.rows.size(), 1u);
    EXPECT_EQ(c.rows[0], (std::vector<std::optional<std::string>>{"1", std::nullopt, "xy"}));
}

TEST(CubeSQLWire, ServerTextsAndTheirPorts)
{
    struct Case {
        std::string text;
        bool ok;
        std::string host;
        uint16_t port;
        std::string display;
    } cases[] = {
        {"db.example", true, "db.example", 4430, "db.example:4430"},
        {"db.example:4431", true, "db.example", 4431, "db.example:4431"},
        {"127.0.0.1:65535", true, "127.0.0.1", 65535, "127.0.0.1:65535"},
        {"[::1]:4500", true, "::1", 4500, "[::1]:4500"},
        {"[::1]", true, "::1", 4430, "[::1]:4430"},
        {"fe80::1", true, "fe80::1", 4430, "[fe80::1]:4430"},
        {"db.example:0", false, "", 0, ""},
        {"db.example:65536", false, "", 0, ""},
        {"db.example:44x", false, "", 0, ""},
        {"db.example:", false, "", 0, ""},
        {"[::1", false, "", 0, ""},
        {"[::1]x", false, "", 0, ""},
        {"", false, "", 0, ""},
        {":4430", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        cubesql::Endpoint e;
        std::string error;
        ASSERT_EQ(cubesql::ParseEndpoint(c.text, e, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(e.host, c.host);
            EXPECT_EQ(e.port, c.port);
            EXPECT_EQ(e.Display(), c.display);
        } else {
            EXPECT_FALSE(error.empty());
        }
    }
}

class CubeSQLFake : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Room for a fake server held up on a busy machine; the cases that wait for
        // silence shorten the wait for themselves.
        CubeSQLServer::SetTimeoutsForTesting(std::chrono::milliseconds(2000), std::chrono::milliseconds(5000));
        // A fake server may get the port of an earlier one.
        CubeSQLServer::ForgetTableRowsForTesting();
    }
    void TearDown() override { CubeSQLServer::SetTimeoutsForTesting({}, {}); }
};

// Every way a reply can be broken, at the login or in a cursor: each ends in its
// message, the call returns, and the object is left closed.
TEST_F(CubeSQLFake, BrokenRepliesEndInAMessage)
{
    CubeSQLServer::SetTimeoutsForTesting(std::chrono::milliseconds(2000), std::chrono::milliseconds(1000));
    H challengeOf19;
    challengeOf19.numFields = 1;
    H challengeWithoutField;
    H encrypted;
    encrypted.encrypted = 2;
    H huge;
    huge.size = 0x7FFFFFFF;
    const auto good = CursorBody({3}, {"a"}, {{"x"}}, true);
    // 20 MiB a packet, a few KiB on the wire: the second one takes the cursor past its limit.
    const std::string bulk(20u << 20, 'a');
    const auto bulkFirst = CompressedPacket(CursorHeader(1, 1, 0x20), CursorBody({4}, {"a"}, {{bulk}}, true));
    const auto bulkNext = CompressedPacket(CursorHeader(1, 1, 0x20), CursorBody({}, {}, {{bulk}}, false));

    struct Case {
        const char* what;
        std::vector<A> script;
        bool atConnect; // the failure shows at Connect, else at the query
        std::string expected;
    } cases[] = {
        {"not a CubeSQL server", {{"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"}}, true,
         "without the CubeSQL signature"},
        {"a header cut short", {{Challenge().substr(0, 10), A::CloseAfter}}, true, "cut short"},
        {"a body cut short", {{Challenge().substr(0, 40), A::CloseAfter}}, true, "cut short"},
        {"an oversized packet", {{huge.Bytes()}}, true, "above the limit"},
        {"a login reply announcing a megabyte", {{H{1u << 20}.Bytes()}}, true,
         "a reply of 1048576 bytes where one of at most 65536 was expected"},
        {"a challenge of 19 bytes", {{Packet(challengeOf19, std::string(19, 'x'))}}, true, "challenge"},
        {"a challenge without its field count", {{Packet(challengeWithoutField, std::string(20, 'x'))}}, true,
         "challenge"},
        {"an encrypted reply", {{Packet(encrypted, std::string(20, 'x'))}}, true, "encrypted"},
        {"a wrong password, refused with the server's text", {{Challenge()}, {ErrorReply(1000, "Invalid username or password")}},
         true, "Invalid username or password"},
        {"a refused login without a message", {{ErrorReply(1000, "")}}, true, "reported error 1000 without a message"},
        {"the connection closed in the login", {{"", A::CloseAfter}}, true,
         "closed the connection during the login; the user name or the password may be wrong"},
        {"silence in the login", {{"", A::SilentAfter}}, true, "did not answer within 1 second"},
        {"a confirmation with a body", {{Challenge()}, {Packet(H{}, "surprise")}}, true, "confirmation"},
        {"an unknown database", {{Challenge()}, {Ok()}, {ErrorReply(1001, "Database 'shop.sqlite' does not exist")}},
         true, "Database 'shop.sqlite' does not exist"},
        {"silence after the login", {{Challenge()}, {Ok(), A::SilentAfter}}, true, "did not answer within 1 second"},

        {"an SQL error", LoggedIn({{ErrorReply(1, std::string("no such table: nope") + '\0')}}), false,
         "no such table: nope"},
        {"a cursor too short for its types", LoggedIn({{Packet(CursorHeader(0, 3), Be32({3}))}}), false,
         "too short for its column types"},
        {"a cursor claiming 2^32-1 rows and columns", LoggedIn({{Packet(CursorHeader(0xFFFFFFFF, 0xFFFFFFFF), good)}}),
         false, "would take more than 96 MiB of memory once stored"},
        {"a cursor of rows without columns", LoggedIn({{Packet(CursorHeader(3, 0), "")}}), false,
         "rows but no columns"},
        {"a cursor claiming 2^32-1 rows of no columns", LoggedIn({{Packet(CursorHeader(0xFFFFFFFF, 0), "")}}), false,
         "rows but no columns"},
        {"a name without its NUL", LoggedIn({{Packet(CursorHeader(0, 1), Be32({3}) + "abc")}}), false,
         "column names"},
        {"a field size below -1", LoggedIn({{Packet(CursorHeader(1, 1), Be32({3, 0xFFFFFFFB}) + "a" + '\0')}}), false,
         "field size of -5"},
        {"more data than the sizes say", LoggedIn({{Packet(CursorHeader(1, 1), good + "zz")}}), false, "add up"},
        {"less data than the sizes say", LoggedIn({{Packet(CursorHeader(1, 1), good.substr(0, good.size() - 1))}}),
         false, "add up"},
        {"a compressed body that is not zlib",
         LoggedIn({{Packet(H{0, 0, 0x08, 100, 1, 1, 1}, "not zlib at all")}}), false, "cannot be uncompressed"},
        {"a compressed body of another length than announced",
         LoggedIn({{Packet(H{0, 0, 0x08, static_cast<uint32_t>(good.size() + 5), 1, 1, 1}, Compressed(good))}}), false,
         "instead of the announced"},
        {"a compressed body announcing 0 bytes", LoggedIn({{Packet(H{0, 0, 0x08, 0, 1, 1, 1}, Compressed(good))}}),
         false, "announcing 0 bytes"},
        {"an end marker instead of a cursor", LoggedIn({{H{0, 777}.Bytes()}}), false, "without a cursor"},
        {"a server-side cursor", LoggedIn({{Packet(CursorHeader(1, 1, 0x40), good)}}), false, "server-side"},
        {"a later packet with another column count",
         LoggedIn({{Packet(CursorHeader(1, 1, 0x20), good)},
                   {Packet(CursorHeader(1, 2, 0x20), CursorBody({}, {}, {{"p", "q"}}, false))}}),
         false, "2 columns after 1"},
        {"silence after the first packet", LoggedIn({{Packet(CursorHeader(1, 1, 0x20), good), A::SilentAfter}}), false,
         "did not answer within 1 second"},
        {"the connection closed after the first packet",
         LoggedIn({{Packet(CursorHeader(1, 1, 0x20), good), A::CloseAfter}}), false, "closed the connection"},
        {"silence instead of a cursor", LoggedIn({{"", A::SilentAfter}}), false, "did not answer within 1 second"},
        {"a cursor that grows past its limit", LoggedIn({{bulkFirst}, {bulkNext}, {bulkNext}}), false,
         "a cursor above the limit"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(c.script);
        CubeSQLServer db;
        Settings(db, server);
        const bool connected = db.Connect();
        ASSERT_EQ(connected, !c.atConnect) << db.ErrorMessage();
        if (connected) {
            EXPECT_EQ(db.SQLSelect("SELECT a FROM t"), nullptr);
            EXPECT_THAT(db.ErrorMessage(), HasSubstr(c.expected));
            // What is left is closed or still usable; never a hang or a crash.
            db.Close();
        } else {
            EXPECT_TRUE(db.Error());
            EXPECT_THAT(db.ErrorMessage(), HasSubstr(c.expected));
            EXPECT_EQ(db.TableSchema(), nullptr);
        }
    }
}

// A cursor in three compressed packets with a rowid column and table names: the rows
// come out whole, every data packet is acknowledged and the end marker is not.
TEST_F(CubeSQLFake, ACursorInPartsIsAcknowledgedPacketByPacket)
{
    const uint8_t parts = 0x20 | 0x04;
    const std::string first =
        CursorBody({1, 1, 3}, {"rowid", "id", "name"}, {{"1", "10", "uno"}}, true, {"t", "t", "t"});
    const std::string second = CursorBody({}, {}, {{"2", "20", std::nullopt}, {"3", "30", ""}}, false);
    const std::string third = CursorBody({}, {}, {{"4", "-7", "quattro"}}, false);
    FakeServer server(LoggedIn({
        {CompressedPacket(CursorHeader(1, 3, parts | 0x80), first)},
        {CompressedPacket(CursorHeader(2, 3, parts), second)},
        {Packet(CursorHeader(1, 3, parts), third)},
        {H{0, 777}.Bytes()},
        {Ok(), A::CloseAfter},
    }));
    CubeSQLServer db;
    Settings(db, server);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    auto rs = db.SQLSelect("SELECT id, name FROM t");
    ASSERT_NE(rs, nullptr) << db.ErrorMessage();
    EXPECT_EQ(rs->FieldCount(), 2);
    std::vector<std::string> seen;
    for (; !rs->Eof(); rs->MoveNext()) {
        const Variant name = rs->IdxField(2).Value();
        seen.push_back(rs->IdxField(1).StringValue() + "|" + (name.IsNil() ? "NULL" : name.AsText()));
        EXPECT_EQ(rs->IdxField(1).Value().GetKind(), Variant::Kind::Integer);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"10|uno", "20|NULL", "30|", "-7|quattro"}));
    db.Close();
    // Login (two steps), the database, the query, three acknowledgements, goodbye.
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"1/20", "1/21", "3/0", "2/0", "9/25", "9/25", "9/25", "7/0"}));
}

// Every request of a session, byte for byte: the login, the choice of the database, a
// query whose cursor comes in two packets, their acknowledgements and the goodbye.
// Each carries the signature, its body length, the command and selector, only the
// "compressed replies welcome" flag, protocol 4, the client's time-out in seconds
// (1) and zeros elsewhere; its body is the size array and the fields, or nothing.
TEST_F(CubeSQLFake, EveryRequestOfASessionIsFramedAlike)
{
    CubeSQLServer::SetTimeoutsForTesting(std::chrono::milliseconds(2000), std::chrono::milliseconds(1000));
    const std::string pool(20, '\x5a');
    FakeServer server(LoggedIn({
        {Packet(CursorHeader(1, 1, 0x20), CursorBody({3}, {"a"}, {{"x"}}, true))},
        {Packet(CursorHeader(1, 1, 0x20), CursorBody({}, {}, {{"y"}}, false))},
        {H{0, 777}.Bytes()},
        {Ok(), A::CloseAfter},
    }));
    CubeSQLServer db;
    Settings(db, server);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    ASSERT_NE(db.SQLSelect("SELECT a FROM t"), nullptr) << db.ErrorMessage();
    db.Close();

    const std::string nul(1, '\0');
    struct Expected {
        int command, selector;
        std::vector<std::string> fields;
    } expected[] = {
        {1, 20, {cubesql::LowerHex(cubesql::Sha1("brelvo")) + nul}},
        {1, 21, {cubesql::LoginAnswer(pool, "pw")}},
        {3, 0, {"USE DATABASE 'shop.sqlite';" + nul}},
        {2, 0, {"SELECT a FROM t" + nul}},
        {9, 25, {}},
        {9, 25, {}},
        {7, 0, {}},
    };
    const auto raw = server.RawRequests();
    ASSERT_EQ(raw.size(), std::size(expected));
    for (size_t i = 0; i < raw.size(); ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(std::to_string(e.command) + "/" + std::to_string(e.selector));
        std::string body;
        for (const auto& f : e.fields)
            body += Be32({static_cast<uint32_t>(f.size())});
        for (const auto& f : e.fields)
            body += f;
        std::string header = "SQLS" + Be32({static_cast<uint32_t>(body.size())});
        header += static_cast<char>(e.command);
        header += static_cast<char>(e.selector);
        header += Unhex("0100000004" "00"); // flags 1..3, not encrypted, protocol 4, client type 0
        header += Be32({static_cast<uint32_t>(e.fields.size()), 0, 1, 0});
        EXPECT_EQ(LowerHexOf(raw[i].substr(0, 32)), LowerHexOf(header));
        EXPECT_EQ(LowerHexOf(raw[i].substr(32)), LowerHexOf(body));
    }
}

// Replies the protocol allows a server to send, each read as meant: a cursor in parts
// whose later packets lack the "in parts" flag or repeat the table-names flag, the
// rowid flag repeated in every packet, an end marker with a body, flags the client
// does not use, a cursor without rows, a compressed single packet. Each data packet
// gets exactly one acknowledgement, the end marker none.
TEST_F(CubeSQLFake, EveryReplyAServerMaySendIsRead)
{
    using Row = std::vector<std::optional<std::string>>;
    const auto first = [](uint32_t rows, uint8_t flags, std::vector<Row> r, bool rowid = false) {
        std::vector<int32_t> types{1, 3};
        std::vector<std::string> names{"id", "name"};
        if (rowid) {
            types.insert(types.begin(), 1);
            names.insert(names.begin(), "rowid");
        }
        return Packet(CursorHeader(rows, rowid ? 3 : 2, flags), CursorBody(types, names, r, true));
    };
    const auto later = [](uint32_t rows, uint32_t cols, uint8_t flags, std::vector<Row> r) {
        return Packet(CursorHeader(rows, cols, flags), CursorBody({}, {}, r, false));
    };
    H endWithBody;
    endWithBody.error = 777;
    const std::string end = H{0, 777}.Bytes();

    struct Case {
        const char* what;
        std::vector<A> replies; // to the query
        std::string rows;       // "id,name;..." with NULL for NULL
        int acks;
    } cases[] = {
        {"later packets without the in-parts flag",
         {{first(1, 0x20, {Row{"1", "a"}})}, {later(1, 2, 0, {Row{"2", "b"}})}, {later(1, 2, 0, {Row{"3", "c"}})}, {end}},
         "1,a;2,b;3,c", 3},
        {"the rowid flag in every packet",
         {{first(1, 0x24, {Row{"7", "1", "a"}}, true)}, {later(2, 3, 0x24, {Row{"8", "2", std::nullopt}, Row{"9", "3", ""}})},
          {end}},
         "1,a;2,NULL;3,", 2},
        {"the table-names flag repeated on later packets",
         {{Packet(CursorHeader(1, 2, 0xA0), CursorBody({1, 3}, {"id", "name"}, {Row{"1", "a"}}, true, {"t", "t"}))},
          {later(1, 2, 0xA0, {Row{"2", "b"}})}, {end}},
         "1,a;2,b", 2},
        {"an end marker with a body", {{first(1, 0x20, {Row{"1", "a"}})}, {Packet(endWithBody, "done")}}, "1,a", 1},
        {"the protocol-2009 flag", {{first(1, 0x01, {Row{"1", "a"}})}}, "1,a", 0},
        {"no rows", {{first(0, 0, {})}}, "", 0},
        {"a compressed packet",
         {{CompressedPacket(CursorHeader(2, 2), CursorBody({1, 3}, {"id", "name"}, {Row{"1", "a"}, Row{"2", "b"}}, true))}},
         "1,a;2,b", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<A> replies = c.replies;
        replies.push_back({Ok(), A::CloseAfter});
        FakeServer server(LoggedIn(replies));
        CubeSQLServer db;
        Settings(db, server);
        ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
        auto rs = db.SQLSelect("SELECT id, name FROM t");
        ASSERT_NE(rs, nullptr) << db.ErrorMessage();
        EXPECT_EQ(rs->FieldCount(), 2);
        std::string seen;
        for (; !rs->Eof(); rs->MoveNext()) {
            const Variant name = rs->IdxField(2).Value();
            seen += (seen.empty() ? "" : ";") + rs->IdxField(1).StringValue() + ","
                + (name.IsNil() ? "NULL" : name.AsText());
        }
        EXPECT_EQ(seen, c.rows);
        db.Close();
        std::vector<std::string> requests{"1/20", "1/21", "3/0", "2/0"};
        requests.insert(requests.end(), static_cast<size_t>(c.acks), "9/25");
        requests.push_back("7/0");
        EXPECT_EQ(server.Requests(), requests);
    }
}

// An SQL error's text as the server wrote it, whether or not it ends with a NUL, up to
// and beyond 512 bytes, compressed, or in place of a later packet of a cursor; the
// session goes on after it.
TEST_F(CubeSQLFake, AnSQLErrorGivesTheServersTextHoweverItEnds)
{
    const std::string long512(512, 'm');
    const std::string long600(600, 'n');
    H compressed;
    compressed.error = 1;
    compressed.flags = 0x08;
    compressed.expanded = static_cast<uint32_t>(long600.size() + 1);
    struct Case {
        const char* what;
        std::vector<A> replies; // to the query
        std::string message;
    } cases[] = {
        {"without a NUL", {{ErrorReply(1, "no such table: t")}}, "no such table: t"},
        {"with a NUL and bytes after it", {{ErrorReply(19, std::string("UNIQUE constraint failed", 24) + '\0' + "junk")}},
         "UNIQUE constraint failed"},
        {"512 bytes without a NUL", {{ErrorReply(1, long512)}}, long512},
        {"600 bytes", {{ErrorReply(1, long600 + '\0')}}, long600},
        {"compressed", {{Packet(compressed, Compressed(long600 + '\0'))}}, long600},
        {"instead of a later packet",
         {{Packet(CursorHeader(1, 1, 0x20), CursorBody({3}, {"a"}, {{"x"}}, true))}, {ErrorReply(9, "interrupted")}},
         "interrupted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<A> replies = c.replies;
        replies.push_back({Packet(CursorHeader(1, 1), CursorBody({1}, {"n"}, {{"1"}}, true))});
        replies.push_back({Ok(), A::CloseAfter});
        FakeServer server(LoggedIn(replies));
        CubeSQLServer db;
        Settings(db, server);
        ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
        EXPECT_EQ(db.SQLSelect("SELECT a FROM t"), nullptr);
        EXPECT_EQ(db.ErrorMessage(), c.message);
        auto rs = db.SQLSelect("SELECT 1 AS n");
        ASSERT_NE(rs, nullptr) << db.ErrorMessage();
        EXPECT_EQ(rs->IdxField(1).IntegerValue(), 1);
    }
}

// A server whose SQLite does not know table_xinfo: the field list comes from
// table_info, read by its column names, for a table found among the names and for one
// whose row is known, which is then checked by itself.
TEST_F(CubeSQLFake, AServerRefusingTableXinfoGetsTheFieldsFromTableInfo)
{
    using Row = std::vector<std::optional<std::string>>;
    const auto tableInfo = Packet(CursorHeader(2, 6),
                                  CursorBody({1, 3, 3, 1, 3, 1}, {"cid", "name", "type", "notnull", "dflt_value", "pk"},
                                             {Row{"0", "id", "INTEGER", "1", std::nullopt, "1"},
                                              Row{"1", "nome", "VARCHAR(30)", "0", "'x'", "0"}},
                                             true));
    const auto noTableXinfo = ErrorReply(1, std::string("no such table: pragma_table_xinfo") + '\0');
    FakeServer server(LoggedIn({
        // "clienti": the names, table_xinfo refused, table_info.
        {Packet(CursorHeader(2, 2),
                CursorBody({1, 3}, {"rowid", "name"}, {Row{"1", "Clienti"}, Row{"2", "other"}}, true))},
        {noTableXinfo},
        {tableInfo},
        // "Clienti": the field list with its row refused, the row by itself, table_xinfo
        // refused, table_info.
        {noTableXinfo},
        {Packet(CursorHeader(1, 1), CursorBody({1}, {"1"}, {Row{"1"}}, true))},
        {noTableXinfo},
        {tableInfo},
        {Ok(), A::CloseAfter},
    }));
    CubeSQLServer db;
    Settings(db, server);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    for (const std::string wanted : {"clienti", "Clienti"}) {
        SCOPED_TRACE(wanted);
        auto fields = db.FieldSchema(wanted);
        ASSERT_NE(fields, nullptr) << db.ErrorMessage();
        EXPECT_EQ(FieldList(fields), (testing_support::Fields{{"id", 3}, {"nome", 5}}));
    }
    db.Close();
    // Login, database, 3 + 4 queries, goodbye.
    EXPECT_EQ(server.Requests(), (std::vector<std::string>{"1/20", "1/21", "3/0", "2/0", "2/0", "2/0", "2/0", "2/0",
                                                           "2/0", "2/0", "7/0"}));
}

TEST(CubeSQLServerOffline, RefusedPortsAndNamesThatDoNotResolveGiveTheirMessage)
{
    const std::string freePort = std::to_string(FreePort());
    struct Case {
        std::string host, expected;
    } cases[] = {
        {"127.0.0.1:" + freePort, "Cannot connect to the CubeSQL server at 127.0.0.1:" + freePort + ": Connection refused."},
        {"no-such-host.invalid", "Cannot connect to the CubeSQL server at no-such-host.invalid:4430: the name "
                                 "\"no-such-host.invalid\" cannot be found"},
        {"127.0.0.1:99999", "The port in \"127.0.0.1:99999\" is not valid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        CubeSQLServer db;
        db.Host(c.host);
        db.DatabaseName("x.sqlite");
        db.UserName("u");
        db.Password("p");
        EXPECT_FALSE(db.Connect());
        EXPECT_THAT(db.ErrorMessage(), HasSubstr(c.expected));
        EXPECT_EQ(db.SQLSelect("SELECT 1"), nullptr);
        EXPECT_THAT(db.ErrorMessage(), HasSubstr("Not connected"));
    }
}

// A listener whose one-place queue is full drops further connection attempts, as a
// host that does not answer would.
TEST(CubeSQLServerOffline, AHostThatDoesNotAnswerGivesUpAtTheConnectTimeOut)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 0), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);

    CubeSQLServer::SetTimeoutsForTesting(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
    const std::string host = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    CubeSQLServer db;
    db.Host(host);
    db.DatabaseName("x.sqlite");
    db.UserName("u");
    db.Password("p");
    EXPECT_FALSE(db.Connect());
    CubeSQLServer::SetTimeoutsForTesting({}, {});
    EXPECT_EQ(db.ErrorMessage(), "Cannot connect to the CubeSQL server at " + host + ": no answer within 300 ms.");
    ::close(filler);
    ::close(listener);
}

// A name with several addresses, some of which never answer (a host whose IPv6 route
// leads nowhere, say): the one that accepts is used, within the connect time-out. The
// address that never answers is a listener whose one-place queue is full.
TEST(CubeSQLServerOffline, AnAddressThatNeverAnswersDoesNotHideOneThatDoes)
{
    const auto listener = [](int backlog, sockaddr_in& a) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(fd, backlog), 0);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        return fd;
    };
    sockaddr_in deaf{}, live{};
    const int deafListener = listener(0, deaf);
    const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(filler, reinterpret_cast<sockaddr*>(&deaf), sizeof deaf), 0);
    const int liveListener = listener(4, live);

    // Orders of the two addresses, and the deaf one given several times (six
    // addresses are tried at once).
    struct Case {
        const char* what;
        std::vector<sockaddr_in*> order;
        bool reached;
    } cases[] = {
        {"the deaf address first", {&deaf, &live}, true},
        {"the deaf address last", {&live, &deaf}, true},
        {"five deaf addresses before", {&deaf, &deaf, &deaf, &deaf, &deaf, &live}, true},
        {"only deaf addresses", {&deaf, &deaf}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<HostAddress> list(c.order.size());
        for (size_t i = 0; i < list.size(); ++i) {
            std::memcpy(&list[i].address, c.order[i], sizeof(sockaddr_in));
            list[i].length = sizeof(sockaddr_in);
        }
        bool timedOut = false;
        int lastError = 0;
        const int fd = cubesql::ConnectToFirst(list, std::chrono::milliseconds(600), timedOut, lastError);
        EXPECT_EQ(fd >= 0, c.reached);
        EXPECT_EQ(timedOut, !c.reached);
        if (fd >= 0) {
            sockaddr_in peer{};
            socklen_t len = sizeof peer;
            ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
            EXPECT_EQ(peer.sin_port, live.sin_port);
            ::close(fd);
            const int accepted = ::accept(liveListener, nullptr, nullptr);
            EXPECT_GE(accepted, 0);
            ::close(accepted);
        }
    }
    ::close(filler);
    ::close(deafListener);
    ::close(liveListener);
}

// --- name lookups -----------------------------------------------------------------------

// A lookup that answers only when the test lets it: a resolver that does not answer.
// The workers it holds end when the gate opens (at the latest when the test ends).
class HeldLookups {
public:
    HeldLookups()
    {
        auto gate = gate_;
        SetHostLookupForTesting([gate](const std::string&, unsigned int, std::vector<HostAddress>&) {
            std::unique_lock<std::mutex> lock(gate->lock);
            ++gate->waiting;
            gate->changed.wait(lock, [&] { return gate->open; });
            --gate->waiting;
            gate->changed.notify_all();
            return EAI_AGAIN;
        });
    }
    ~HeldLookups()
    {
        SetHostLookupForTesting({});
        std::unique_lock<std::mutex> lock(gate_->lock);
        gate_->open = true;
        gate_->changed.notify_all();
        gate_->changed.wait_for(lock, std::chrono::seconds(10), [&] { return gate_->waiting == 0; });
    }
    int Waiting()
    {
        std::lock_guard<std::mutex> lock(gate_->lock);
        return gate_->waiting;
    }

private:
    struct Gate {
        std::mutex lock;
        std::condition_variable changed;
        bool open = false;
        int waiting = 0;
    };
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

// Numeric addresses are read at once, whatever the resolver does; names are looked up
// by the resolver, its answers kept in its order or its failure named; a resolver that
// does not answer is given up at the deadline.
TEST(HostLookup, AddressesNamesFailuresAndAResolverThatDoesNotAnswer)
{
    using Clock = std::chrono::steady_clock;
    HeldLookups held;
    struct Numeric {
        std::string host;
        int family;
    } numeric[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}, {"192.0.2.7", AF_INET}, {"2001:db8::7", AF_INET6}};
    for (const auto& n : numeric) {
        SCOPED_TRACE(n.host);
        std::vector<HostAddress> found;
        std::string error;
        ASSERT_TRUE(LookUpHost(n.host, 4430, Clock::now() + std::chrono::seconds(5), found, error)) << error;
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].address.ss_family, n.family);
        const auto& a = found[0].address;
        const uint16_t port = n.family == AF_INET ? reinterpret_cast<const sockaddr_in&>(a).sin_port
                                                  : reinterpret_cast<const sockaddr_in6&>(a).sin6_port;
        EXPECT_EQ(ntohs(port), 4430);
    }
    EXPECT_EQ(held.Waiting(), 0) << "no numeric address went to the resolver";

    // A name the resolver does not answer for: given up at the deadline.
    {
        std::vector<HostAddress> found;
        std::string error;
        const auto start = Clock::now();
        EXPECT_FALSE(LookUpHost("db.korvath.example", 4430, start + std::chrono::milliseconds(300), found, error));
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_GE(took, 0.29);
        EXPECT_LT(took, 3.0);
        EXPECT_EQ(error, "the name \"db.korvath.example\" could not be looked up in time");
        EXPECT_TRUE(found.empty());
        EXPECT_EQ(held.Waiting(), 1) << "the worker is left to end on its own";
    }

    struct Answered {
        const char* what;
        int rc;
        std::vector<uint16_t> ports; // one address of 127.0.0.1 per port, in this order
        bool ok;
        std::string error;
    } answered[] = {
        {"two addresses, kept in order", 0, {7, 3}, true, ""},
        {"an unknown name", EAI_NONAME, {}, false, "the name \"db.korvath.example\" cannot be found ("},
        {"an answer without addresses", 0, {}, false, "the name \"db.korvath.example\" has no address"},
    };
    for (const auto& c : answered) {
        SCOPED_TRACE(c.what);
        SetHostLookupForTesting([&c](const std::string& host, unsigned int, std::vector<HostAddress>& out) {
            EXPECT_EQ(host, "db.korvath.example");
            for (const uint16_t port : c.ports)
                out.push_back(testing_support::LoopbackAddress(port));
            return c.rc;
        });
        std::vector<HostAddress> found;
        std::string error;
        EXPECT_EQ(LookUpHost("db.korvath.example", 4430, Clock::now() + std::chrono::seconds(10), found, error), c.ok);
        EXPECT_THAT(error, testing::StartsWith(c.error));
        ASSERT_EQ(found.size(), c.ok ? c.ports.size() : 0u);
        for (size_t i = 0; i < found.size(); ++i)
            EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in&>(found[i].address).sin_port), c.ports[i]);
    }
}

// The name's lookup counts inside the connect limit: a resolver that does not answer
// holds Connect no longer than that limit, with a message that says why. A numeric
// address needs no resolver and connects as before.
TEST(CubeSQLServerOffline, ANameThatIsNotLookedUpInTimeEndsWithinTheConnectLimit)
{
    HeldLookups held;
    CubeSQLServer::SetTimeoutsForTesting(std::chrono::milliseconds(1000), std::chrono::milliseconds(2000));
    {
        CubeSQLServer db;
        db.Host("db.korvath.example");
        db.DatabaseName("x.sqlite");
        db.UserName("u");
        db.Password("p");
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(db.Connect());
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_GE(took, 0.99);
        EXPECT_LT(took, 4.0) << "the connect limit is 1 s, the resolver never answers";
        EXPECT_EQ(db.ErrorMessage(), "Cannot connect to the CubeSQL server at db.korvath.example:4430: the name "
                                     "\"db.korvath.example\" could not be looked up in time (within 1 second).");
    }
    {
        FakeServer server(LoggedIn({{Ok()}}));
        CubeSQLServer db;
        Settings(db, server);
        EXPECT_TRUE(db.Connect()) << db.ErrorMessage();
    }
    CubeSQLServer::SetTimeoutsForTesting({}, {});
}

// --- one time limit for a whole session ----------------------------------------------------

// A server that answers every step a little slower than the last, each well within
// the limit of one wait: the session's time limit ends it wherever it is (the login,
// the choice of the database, a query), and says so.
TEST(CubeSQLTimeLimit, ASessionOfSlowStepsEndsAtItsTimeLimit)
{
    using std::chrono::milliseconds;
    cubesql::Timeouts t;
    t.reply = milliseconds(10000);
    t.paceWindow = milliseconds(10000);
    t.whole = milliseconds(60000);
    CubeSQLServer::SetTimeoutsForTesting(t);
    const auto slow = [](std::string bytes, int ms) {
        A a{std::move(bytes)};
        a.delay = milliseconds(ms);
        return a;
    };
    const std::string row = Packet(CursorHeader(1, 1), CursorBody({3}, {"a"}, {{"1"}}, true));
    struct Case {
        const char* what;
        std::vector<A> script;
        bool connects;
        size_t requests; // read by the server before the limit ended the session
    } cases[] = {
        // The limit is 3 s: each case's steps before the one it ends in take at most
        // 1 s, and that one would end 2 s after the limit.
        {"in the login", {slow(Challenge(), 1000), slow(Ok(), 4000)}, false, 2},
        {"at the choice of the database", {slow(Challenge(), 500), slow(Ok(), 500), slow(Ok(), 4000)}, false, 3},
        {"in a query", {{Challenge()}, {Ok()}, {Ok()}, slow(row, 5000)}, true, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(c.script);
        CubeSQLServer db;
        Settings(db, server);
        db.TimeLimit(milliseconds(3000));
        const auto start = std::chrono::steady_clock::now();
        ASSERT_EQ(db.Connect(), c.connects) << db.ErrorMessage();
        if (c.connects) {
            EXPECT_EQ(db.SQLSelect("SELECT a FROM t"), nullptr);
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(db.TimeLimitReached());
        EXPECT_THAT(db.ErrorMessage(), HasSubstr("did not end within its time limit of 3 seconds"));
        EXPECT_GE(took, 2.99);
        EXPECT_LT(took, 4.5) << "the steps alone would take 5 s or more";
        EXPECT_EQ(server.Requests().size(), c.requests);
        EXPECT_EQ(db.SQLSelect("SELECT 1"), nullptr);
    }
    // Within the limit nothing changes, and nothing says it was reached.
    FakeServer server(LoggedIn({{row}}));
    CubeSQLServer db;
    Settings(db, server);
    db.TimeLimit(milliseconds(20000));
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    EXPECT_NE(db.SQLSelect("SELECT a FROM t"), nullptr) << db.ErrorMessage();
    EXPECT_FALSE(db.TimeLimitReached());
    CubeSQLServer::ResetTimeoutsForTesting();
}

// Sending a request counts inside its exchange: a server that takes a large request a
// little at a time (each taking well within the limit of one wait) cannot stretch the
// exchange beyond its whole limit.
TEST(CubeSQLTimeLimit, AServerThatReadsSlowlyIsHeldToTheWholeLimit)
{
    using std::chrono::milliseconds;
    cubesql::Timeouts t;
    t.reply = milliseconds(10000);
    t.paceWindow = milliseconds(10000);
    t.whole = milliseconds(2000);
    CubeSQLServer::SetTimeoutsForTesting(t);
    FakeServer server(LoggedIn({{Ok()}}));
    server.ReadSlowly(64 * 1024, milliseconds(20)); // 3.2 MB a second at most
    CubeSQLServer db;
    Settings(db, server);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    // 32 MB: some 10 s to take at that pace, beyond what the buffers on the way hold.
    const std::string sql = "SELECT '" + std::string(32u * 1024 * 1024, 'x') + "'";
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(db.SQLSelect(sql), nullptr);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_THAT(db.ErrorMessage(), HasSubstr("did not take the whole request within 2 seconds"));
    EXPECT_GE(took, 1.99);
    EXPECT_LT(took, 5.0);
    CubeSQLServer::ResetTimeoutsForTesting();
}

// --- against the CubeSQL test server ---------------------------------------------------

class CubeSQLReal : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(testsupport::CubeSQLFromEnvironment(server_));
        files_ = std::make_unique<testsupport::CubeSQLFiles>(server_.data);
    }
    void TearDown() override
    {
        if (files_)
            files_->ExpectUnchanged();
        files_.reset();
    }

    std::unique_ptr<CubeSQLServer> Connected(const std::string& database)
    {
        auto db = std::make_unique<CubeSQLServer>();
        db->Host(server_.host);
        db->DatabaseName(database);
        db->UserName(server_.user);
        db->Password(server_.password);
        EXPECT_TRUE(db->Connect()) << db->ErrorMessage();
        return db;
    }

    SQLiteDatabase& Direct(const std::string& database)
    {
        direct_.DatabaseFile(std::make_shared<FolderItem>(server_.data + "/" + database));
        EXPECT_TRUE(direct_.Connect()) << direct_.ErrorMessage();
        return direct_;
    }

    testsupport::CubeSQLSettings server_;
    std::unique_ptr<testsupport::CubeSQLFiles> files_;
    SQLiteDatabase direct_;
};

// The same file read through the server and directly: the same tables in the same
// order, the same fields with the same codes.
TEST_F(CubeSQLReal, ReadsTheSchemaAsTheSQLiteDriverReadsTheFile)
{
    const std::string name = files_->Make(
        "schema",
        "CREATE TABLE \"b\"\"q\" (\"it's\" INTEGER, \"back`tick\" VARCHAR(30), \"two  blanks\" DECIMAL(10,2));\n"
        "CREATE TABLE Zeta (x DOUBLE PRECISION, y, z BLOB, w BOOLEAN, v TINYINT(1), u UNSIGNED BIG INT);\n"
        "CREATE TABLE alpha (a DATETIME, b DATE, c TIME, d MONEY, e CHAR(3), f LONGTEXT);\n"
        "CREATE TABLE \"città ü\" (\"größe\" REAL, \"名前\" NCHAR(4), \"emoji😀\" TEXT);\n"
        "CREATE TABLE gen (a INTEGER, b INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL, "
        "c TEXT GENERATED ALWAYS AS ('x') STORED);\n"
        "CREATE TABLE seq (id INTEGER PRIMARY KEY AUTOINCREMENT, t TEXT);\n"
        "INSERT INTO seq (t) VALUES ('one');\n"
        "CREATE VIEW v AS SELECT * FROM alpha;\n"
        "CREATE INDEX i ON alpha (a);\n");
    auto db = Connected(name);
    auto tables = db->TableSchema();
    ASSERT_NE(tables, nullptr) << db->ErrorMessage();
    auto& direct = Direct(name);
    const auto expectedTables = testing_support::Column1(direct.TableSchema());
    EXPECT_EQ(testing_support::Column1(tables), expectedTables);
    EXPECT_EQ(testing_support::Column1(tables),
              (std::vector<std::string>{"alpha", "b\"q", "città ü", "gen", "seq", "Zeta"}));
    for (const auto& t : expectedTables) {
        SCOPED_TRACE(t);
        if (t == "gen")
            continue; // generated columns: their list is checked below
        auto fields = db->FieldSchema(t);
        ASSERT_NE(fields, nullptr) << db->ErrorMessage();
        EXPECT_EQ(FieldList(fields), FieldList(direct.FieldSchema(t)));
    }
    // Generated columns count as fields.
    EXPECT_EQ(FieldList(db->FieldSchema("gen")),
              (testing_support::Fields{{"a", 3}, {"b", 3}, {"c", 5}}));
    EXPECT_EQ(FieldList(db->FieldSchema("Zeta")),
              (testing_support::Fields{{"x", 7}, {"y", 0}, {"z", 16}, {"w", 12}, {"v", 12}, {"u", 19}}));
}

// What FieldSchema gives for each name asked: the field list, or nil with a message.
struct FieldListCase {
    std::string wanted;
    testing_support::Fields fields; // empty: no list
    std::string message;
};

void ExpectFieldLists(CubeSQLServer& db, const std::vector<FieldListCase>& cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wanted);
        auto rs = db.FieldSchema(c.wanted);
        if (c.fields.empty()) {
            EXPECT_EQ(rs, nullptr);
            EXPECT_THAT(db.ErrorMessage(), HasSubstr(c.message));
        } else {
            ASSERT_NE(rs, nullptr) << db.ErrorMessage();
            EXPECT_EQ(FieldList(rs), c.fields);
        }
    }
}

TEST_F(CubeSQLReal, FindsATableByTheLetterCaseRuleAndSaysWhyWhenItCannot)
{
    const std::string name = files_->Make("names", "CREATE TABLE Clienti (a INT);\n"
                                                   "CREATE TABLE \"Città\" (b TEXT);\n"
                                                   "CREATE TABLE \"ÀB\" (c INT);\n"
                                                   "CREATE TABLE \"àb\" (d TEXT);\n");
    auto db = Connected(name);
    const std::vector<FieldListCase> cases = {
        {"Clienti", {{"a", 3}}, ""},
        {"CLIENTI", {{"a", 3}}, ""},
        {"CITTÀ", {{"b", 5}}, ""},
        {"àb", {{"d", 5}}, ""},
        {"Àb", {}, "several differ from it only in letter case"},
        {"Fornitori", {}, "There is no table named \"Fornitori\" in database \"" + name + "\"."},
    };
    ExpectFieldLists(*db, cases);
}

TEST_F(CubeSQLReal, SelectReturnsEveryRowWithItsValuesAndTheServersErrorsVerbatim)
{
    const std::string name = files_->Make("values", "CREATE TABLE t (i INTEGER, r REAL, s TEXT, n TEXT, b BLOB);\n"
                                                    "INSERT INTO t VALUES (42, 0.25, 'città', NULL, x'00ff01');\n"
                                                    "INSERT INTO t VALUES (-7, 1e20, '', NULL, x'');\n");
    auto db = Connected(name);
    auto rs = db->SQLSelect("SELECT i, r, s, n, b FROM t ORDER BY i DESC");
    ASSERT_NE(rs, nullptr) << db->ErrorMessage();
    ASSERT_EQ(rs->RecordCount(), 2);
    EXPECT_EQ(rs->IdxField(1).IntegerValue(), 42);
    EXPECT_EQ(rs->IdxField(2).Value().AsDouble(), 0.25);
    EXPECT_EQ(rs->IdxField(3).StringValue(), "città");
    EXPECT_TRUE(rs->IdxField(4).Value().IsNil());
    EXPECT_EQ(rs->IdxField(5).StringValue(), std::string("\0\xff\x01", 3));
    rs->MoveNext();
    EXPECT_EQ(rs->IdxField(1).IntegerValue(), -7);
    EXPECT_EQ(rs->IdxField(3).StringValue(), "");

    EXPECT_EQ(db->SQLSelect("SELECT * FROM nope"), nullptr);
    EXPECT_EQ(db->ErrorMessage(), "no such table: nope");
    // The session goes on after an SQL error.
    ASSERT_NE(db->SQLSelect("SELECT count(*) FROM t"), nullptr) << db->ErrorMessage();
    db->Close();
    EXPECT_EQ(db->SQLSelect("SELECT 1"), nullptr);
}

// A table of 2,000 fields: its field list comes as a cursor in several compressed
// packets.
TEST_F(CubeSQLReal, AFieldListOfTwoThousandFieldsComesWhole)
{
    std::string sql = "CREATE TABLE wide (";
    testing_support::Fields expected;
    const char* types[] = {"INTEGER", "VARCHAR(40)", "DOUBLE", "DATE"};
    const int codes[] = {3, 5, 7, 8};
    for (int i = 0; i < 2000; ++i) {
        const std::string field = "a_rather_long_field_name_for_a_wide_table_number_" + std::to_string(i);
        sql += (i ? ", " : "") + field + " " + types[i % 4];
        expected.emplace_back(field, codes[i % 4]);
    }
    const std::string name = files_->Make("wide", sql + ");\n");
    auto db = Connected(name);
    auto fields = db->FieldSchema("wide");
    ASSERT_NE(fields, nullptr) << db->ErrorMessage();
    EXPECT_EQ(FieldList(fields), expected);
}

TEST_F(CubeSQLReal, RefusedLoginsAndUnknownDatabasesGiveTheServersMessage)
{
    const std::string name = files_->Make("login", "CREATE TABLE t (a INT);\n");
    struct Case {
        std::string user, password, database, expected;
    } cases[] = {
        {server_.user, server_.password + "x", name, "Invalid username or password"},
        {"nobody", server_.password, name, "Invalid username or password"},
        {server_.user, server_.password, "missing.sqlite", "missing.sqlite"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.user + " " + c.database);
        CubeSQLServer db;
        db.Host(server_.host);
        db.DatabaseName(c.database);
        db.UserName(c.user);
        db.Password(c.password);
        EXPECT_FALSE(db.Connect());
        EXPECT_THAT(db.ErrorMessage(), HasSubstr(c.expected));
    }
}

// "localhost" may resolve to ::1 before 127.0.0.1, where the test server listens:
// each address is tried in turn.
TEST_F(CubeSQLReal, AServerNameWithSeveralAddressesIsReached)
{
    const std::string name = files_->Make("byname", "CREATE TABLE t (a INT);\n");
    const std::string port = server_.host.substr(server_.host.rfind(':') + 1);
    CubeSQLServer db;
    db.Host("localhost:" + port);
    db.DatabaseName(name);
    db.UserName(server_.user);
    db.Password(server_.password);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    EXPECT_NE(db.TableSchema(), nullptr) << db.ErrorMessage();
}

TEST_F(CubeSQLReal, DatabaseNamesWithQuotesAndBlanksAreSelected)
{
    int n = 0;
    for (const std::string stem : {"o'brien shop", "say \"hi\"", "città"}) {
        SCOPED_TRACE(stem);
        // Each database has a table of its own, so the list shows which one was selected.
        const std::string table = "t" + std::to_string(n++);
        const std::string name = files_->Make(stem, "CREATE TABLE " + table + " (a INT);\n");
        auto db = Connected(name);
        auto tables = db->TableSchema();
        ASSERT_NE(tables, nullptr) << db->ErrorMessage();
        EXPECT_EQ(testing_support::Column1(tables), std::vector<std::string>{table});
    }
}

TEST_F(CubeSQLReal, ASilentServerGivesItsMessage)
{
    const std::string name = files_->Make("silent", "CREATE TABLE t (a INT);\n");
    CubeSQLServer::SetTimeoutsForTesting(std::chrono::milliseconds(2000), std::chrono::milliseconds(500));
    CubeSQLServer db;
    db.Host(server_.host);
    db.DatabaseName(name);
    db.UserName(testsupport::kSilentUser);
    db.Password(server_.password);
    EXPECT_FALSE(db.Connect());
    CubeSQLServer::SetTimeoutsForTesting({}, {});
    EXPECT_EQ(db.ErrorMessage(), "The CubeSQL server at " + server_.host + " did not answer within 500 ms.");
}

// The first name asked has every name read, with the row of each; from then on a name
// spelt exactly as a table's comes with its fields in one query, whose row check
// fails once the table has gone from that row. A name spelt otherwise has the names
// read, and then the letter-case rule decides. The server holds "kunde" and "KUNDE"
// (a server with case-sensitive names).
TEST_F(CubeSQLFake, AKnownExactNameNeedsOneQueryAndAnyOtherOneTheNames)
{
    using Row = std::vector<std::optional<std::string>>;
    const auto fieldsOf = [](const std::string& name, const std::string& type) {
        return Packet(CursorHeader(1, 2), CursorBody({3, 3}, {"name", "type"}, {Row{name, type}}, true));
    };
    const auto names = [](const std::vector<Row>& rows) {
        return Packet(CursorHeader(static_cast<uint32_t>(rows.size()), 2),
                      CursorBody({1, 3}, {"rowid", "name"}, rows, true));
    };
    const auto noFields = Packet(CursorHeader(0, 2), CursorBody({3, 3}, {"name", "type"}, {}, true));
    const auto both = names({Row{"1", "kunde"}, Row{"2", "KUNDE"}, Row{"3", "other"}});
    const auto upperOnly = names({Row{"2", "KUNDE"}, Row{"3", "other"}});
    struct Step {
        std::string wanted;
        std::vector<std::string> replies;
        testing_support::Fields fields; // empty: no list
        std::string message;
    } steps[] = {
        {"kunde", {both, fieldsOf("a", "INTEGER")}, {{"a", 3}}, ""},
        {"KUNDE", {fieldsOf("b", "TEXT")}, {{"b", 5}}, ""},
        {"Kunde", {both}, {},
         "There is no table named exactly \"Kunde\" in database \"shop.sqlite\", and several differ from it only in"
         " letter case (\"kunde\" and \"KUNDE\"), so its fields are not compared."},
        // "kunde" has been dropped meanwhile: its row no longer holds it.
        {"kunde", {noFields, upperOnly, fieldsOf("b", "TEXT")}, {{"b", 5}}, ""},
        {"other", {fieldsOf("c", "DATE")}, {{"c", 8}}, ""},
        {"nobody", {upperOnly}, {}, "There is no table named \"nobody\" in database \"shop.sqlite\"."},
    };
    std::vector<A> script;
    for (const Step& step : steps)
        for (const std::string& reply : step.replies)
            script.push_back({reply});
    script.push_back({Ok(), A::CloseAfter});
    FakeServer server(LoggedIn(script));
    CubeSQLServer db;
    Settings(db, server);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    size_t queries = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.wanted);
        auto rs = db.FieldSchema(step.wanted);
        if (step.fields.empty()) {
            EXPECT_EQ(rs, nullptr);
            EXPECT_EQ(db.ErrorMessage(), step.message);
        } else {
            ASSERT_NE(rs, nullptr) << db.ErrorMessage();
            EXPECT_EQ(FieldList(rs), step.fields);
        }
        // Each step sent as many queries as it has replies scripted.
        queries += step.replies.size();
        EXPECT_EQ(server.Requests().size(), 3 + queries);
    }
    db.Close();
    EXPECT_EQ(server.Requests().back(), "7/0");
}

// SQLite's own lookup of a table folds ASCII letter case only: it takes "città" for
// "Città" although "CITTÀ" equals it too, and does not find "Ärger" for "ärger". The
// driver finds what the letter-case rule finds, with names holding quotes too.
TEST_F(CubeSQLReal, ATableIsFoundByTheRuleNotBySQLitesOwnLookup)
{
    const std::string name = files_->Make("lookup", "CREATE TABLE Clienti (a INT);\n"
                                                    "CREATE TABLE \"città\" (b TEXT);\n"
                                                    "CREATE TABLE \"CITTÀ\" (c INT);\n"
                                                    "CREATE TABLE \"Ärger\" (d DATE);\n"
                                                    "CREATE TABLE \"it's \"\"q\"\"\" (e DOUBLE);\n"
                                                    "CREATE VIEW \"Vista\" AS SELECT a FROM Clienti;\n");
    auto db = Connected(name);
    const std::string ambiguous = "several differ from it only in letter case (\"";
    const std::vector<FieldListCase> cases = {
        {"Clienti", {{"a", 3}}, ""},
        {"cLIENTI", {{"a", 3}}, ""},
        {"città", {{"b", 5}}, ""},
        {"CITTÀ", {{"c", 3}}, ""},
        {"Città", {}, ambiguous},
        {"CITTà", {}, ambiguous},
        {"ärger", {{"d", 8}}, ""},
        {"ÄRGER", {{"d", 8}}, ""},
        {"it's \"q\"", {{"e", 7}}, ""},
        {"IT'S \"Q\"", {{"e", 7}}, ""},
        {"it's", {}, "There is no table named \"it's\" in database \"" + name + "\"."},
        {"Vista", {}, "There is no table named \"Vista\" in database \"" + name + "\"."},
    };
    ExpectFieldLists(*db, cases);
}

// FieldSchema remembers in which row of sqlite_master it saw each table. The database
// changes between two presses (each a new session, as in Compare): each time the
// fields are those of the database as it is now.
TEST_F(CubeSQLReal, TablesChangedBetweenTwoSessionsAreReadAsTheyAreNow)
{
    const std::string name = files_->Make("changing", "CREATE TABLE \"città\" (b TEXT);\n"
                                                      "CREATE TABLE beta (c REAL);\n"
                                                      "CREATE TABLE gamma (g INT);\n");
    CubeSQLServer db;
    db.Host(server_.host);
    db.DatabaseName(name);
    db.UserName(server_.user);
    db.Password(server_.password);
    const std::string ambiguous = "several differ from it only in letter case";
    struct Step {
        std::string change; // SQL run on the file before the session
        std::string wanted;
        testing_support::Fields fields; // empty: no list
        std::string message;
    } steps[] = {
        {"", "città", {{"b", 5}}, ""},
        {"", "beta", {{"c", 7}}, ""},
        {"", "gamma", {{"g", 3}}, ""},
        // SQLite's own lookup would take "Città" for "città".
        {"DROP TABLE \"città\"; CREATE TABLE \"Città\" (p INT); CREATE TABLE \"CITTÀ\" (q DATE);", "città", {},
         ambiguous},
        {"DROP TABLE beta; CREATE TABLE beta (d BLOB);", "beta", {{"d", 16}}, ""},
        {"DROP TABLE gamma;", "gamma", {}, "There is no table named \"gamma\" in database \"" + name + "\"."},
        {"ALTER TABLE beta RENAME TO b2; ALTER TABLE b2 RENAME TO \"BETA\"; ALTER TABLE \"BETA\" ADD COLUMN e DATE;",
         "beta", {{"d", 16}, {"e", 8}}, ""},
        {"CREATE TABLE gamma (h TEXT);", "gamma", {{"h", 5}}, ""},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.change + " " + step.wanted);
        if (!step.change.empty())
            files_->Change(name, step.change);
        ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
        auto rs = db.FieldSchema(step.wanted);
        if (step.fields.empty()) {
            EXPECT_EQ(rs, nullptr);
            EXPECT_THAT(db.ErrorMessage(), HasSubstr(step.message));
        } else {
            ASSERT_NE(rs, nullptr) << db.ErrorMessage();
            EXPECT_EQ(FieldList(rs), step.fields);
        }
        db.Close();
    }
}

// Table and field names up to kMaxNameBytes are read as they are; a longer one is
// refused with its message before it reaches a list or is sent back in a request.
TEST_F(CubeSQLReal, NamesLongerThanTheLimitAreRefusedAndOnesAtTheLimitKept)
{
    const std::string atLimit(kMaxNameBytes, 't');
    const std::string tooLong(5000, 'n');
    struct Case {
        const char* what;
        std::string sql;
        std::vector<std::string> tables; // empty: the list is refused
        std::string table;               // whose fields are read
        testing_support::Fields fields;  // empty: the fields are refused
    } cases[] = {
        {"a table name of exactly the limit", "CREATE TABLE \"" + atLimit + "\"(a INTEGER);", {atLimit}, atLimit,
         {{"a", 3}}},
        {"a field name of exactly the limit", "CREATE TABLE t(\"" + atLimit + "\" TEXT);", {"t"}, "t",
         {{atLimit, 5}}},
        {"a table name of 5,000 bytes", "CREATE TABLE \"" + tooLong + "\"(a INTEGER);", {}, tooLong, {}},
        {"a field name of 5,000 bytes", "CREATE TABLE t(\"" + tooLong + "\" TEXT);", {"t"}, "t", {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto db = Connected(files_->Make("names" + std::to_string(n++), c.sql));
        const auto tables = db->TableSchema();
        if (c.tables.empty()) {
            EXPECT_EQ(tables, nullptr);
            EXPECT_THAT(db->ErrorMessage(), testing::StartsWith("A table name in database \""));
            EXPECT_THAT(db->ErrorMessage(), HasSubstr("is 5000 bytes long (it begins \"nnnn"));
        } else {
            ASSERT_NE(tables, nullptr) << db->ErrorMessage();
            EXPECT_EQ(testing_support::Column1(tables), c.tables);
        }
        const auto fields = db->FieldSchema(c.table);
        if (c.fields.empty()) {
            EXPECT_EQ(fields, nullptr);
            EXPECT_THAT(db->ErrorMessage(), HasSubstr("name"));
            EXPECT_THAT(db->ErrorMessage(), HasSubstr("is 5000 bytes long"));
            EXPECT_LT(db->ErrorMessage().size(), 400u);
        } else {
            EXPECT_EQ(FieldList(fields), c.fields) << db->ErrorMessage();
        }
    }
}

} // namespace
