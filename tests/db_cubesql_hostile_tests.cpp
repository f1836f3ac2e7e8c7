// A CubeSQL server that misbehaves on purpose: it trickles its replies, sends parts
// without end, announces millions of cells in a few kilobytes, sends an endless
// error text or answers what was not asked. Each must end in a message within the
// session's limits, with the program's memory bounded and the session closed.
#include "platform/db/CubeSQLServer.h"
#include "platform/db/CubeSQLWire.h"
#include "platform/db/RecordSet.h"
#include "platform/text/Text.h"
#include "support/CubeSQLFakeServer.h"
#include "support/PeakMemory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

using namespace platform;
using testing::HasSubstr;
using namespace testsupport::cubesqlfake;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

using testing_support::PeakGrowthMiB;

namespace {

class CubeSQLHostile : public ::testing::Test {
protected:
    // Short limits: each wait 300 ms, a slow reply judged over 300 ms at 1 KiB/s,
    // a whole reply 3 s.
    static cubesql::Timeouts ShortLimits()
    {
        cubesql::Timeouts t;
        t.connect = milliseconds(2000);
        t.reply = milliseconds(300);
        t.paceWindow = milliseconds(300);
        t.minBytesPerSecond = 1024;
        t.whole = milliseconds(3000);
        return t;
    }
    void SetUp() override { CubeSQLServer::SetTimeoutsForTesting(ShortLimits()); }
    void TearDown() override { CubeSQLServer::ResetTimeoutsForTesting(); }

    static double SecondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }
};

std::string OneRowCursor(const std::string& value, uint8_t flags = 0)
{
    return Packet(CursorHeader(1, 1, flags), CursorBody({3}, {"name"}, {{value}}, true));
}

std::string NextPart(const std::vector<std::vector<std::optional<std::string>>>& rows)
{
    return Packet(CursorHeader(static_cast<uint32_t>(rows.size()), 1, 0x20), CursorBody({}, {}, rows, false));
}

// Replies that keep coming slowly: each is cut off with its message well before the
// server would have finished, and the session is closed. None is a cursor in parts,
// so only a time limit can end it.
TEST_F(CubeSQLHostile, SlowRepliesEndWithinTheLimits)
{
    const A tableList{OneRowCursor(std::string(139, 't')), A::Continue, milliseconds(40)}; // 171 bytes
    const A trickledChallenge{Challenge(), A::Continue, milliseconds(40)};
    // The steady reply's pace is judged over a second, so that a busy machine that
    // holds the server back for a moment does not make it look slow.
    cubesql::Timeouts steady = ShortLimits();
    steady.reply = milliseconds(1000);
    steady.paceWindow = milliseconds(1000);
    struct Case {
        const char* what;
        std::vector<A> script;
        bool atConnect;
        std::string expected;
        std::optional<cubesql::Timeouts> timeouts; // none: the fixture's
    } cases[] = {
        {"the login's challenge one byte every 40 ms (2 s in all)", {trickledChallenge}, true, "too slowly", {}},
        {"a table list one byte every 40 ms (7 s in all)", LoggedIn({tableList}), false, "too slowly", {}},
        // Up to 6 KB a second is pace enough (even if a busy machine halves it),
        // but 30 KiB of it take 5 s or more.
        {"a steady reply longer than the whole limit",
         LoggedIn({{OneRowCursor(std::string(30 * 1024, 'x')), A::Continue, milliseconds(10), 60}}), false,
         "did not finish its reply within 3 seconds", steady},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CubeSQLServer::SetTimeoutsForTesting(c.timeouts.value_or(ShortLimits()));
        FakeServer server(c.script);
        CubeSQLServer db;
        Settings(db, server);
        const auto start = Clock::now();
        bool connected = db.Connect();
        ASSERT_EQ(connected, !c.atConnect) << db.ErrorMessage();
        if (connected) {
            EXPECT_EQ(db.SQLSelect("SELECT name FROM t"), nullptr);
        }
        EXPECT_THAT(db.ErrorMessage(), HasSubstr(c.expected));
        // The session is gone: nothing more is asked of this server.
        EXPECT_EQ(db.SQLSelect("SELECT 1"), nullptr);
        // Wide room for a busy machine: the message says which limit ended the
        // reply, this only that the server's own pace (2 s, 7 s, 5 s and more)
        // did not end it first.
        EXPECT_LT(SecondsSince(start), 10.0) << "the whole limit is 3 s";
    }
}

// A cursor whose parts never end is refused for their number, whatever the time they
// take: the time limits are set far above what sixteen thousand round trips take on
// the slowest machine, so that only the count can end it.
TEST_F(CubeSQLHostile, EndlessPartsEndAtThePartsLimit)
{
    cubesql::Timeouts t;
    t.connect = milliseconds(10000);
    t.reply = milliseconds(30000);
    t.paceWindow = milliseconds(30000);
    t.minBytesPerSecond = 1;
    t.whole = milliseconds(600000);
    CubeSQLServer::SetTimeoutsForTesting(t);
    struct Case {
        const char* what;
        A part;
    } cases[] = {
        {"empty parts", {NextPart({}), A::RepeatForever}},
        {"parts of one row", {NextPart({{"b"}}), A::RepeatForever}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(LoggedIn({{OneRowCursor("a", 0x20)}, c.part}));
        CubeSQLServer db;
        Settings(db, server);
        ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
        EXPECT_EQ(db.SQLSelect("SELECT name FROM t"), nullptr);
        EXPECT_THAT(db.ErrorMessage(), HasSubstr(std::to_string(cubesql::kMaxCursorParts) + " parts"));
        // The session is gone: nothing more is asked of this server.
        EXPECT_EQ(db.SQLSelect("SELECT 1"), nullptr);
    }
}

// A reply that takes longer than the wait limit but keeps its pace is read whole:
// 12 KiB at up to 8 KB a second, a second and a half or more against a limit of 300 ms.
TEST_F(CubeSQLHostile, ALargeReplyOnASlowLineIsReadWhole)
{
    cubesql::Timeouts t;
    t.reply = milliseconds(300);
    t.paceWindow = milliseconds(300);
    t.whole = milliseconds(30000); // however busy the machine
    CubeSQLServer::SetTimeoutsForTesting(t);
    const std::string value(12 * 1024, 'v');
    FakeServer server(LoggedIn({{OneRowCursor(value), A::Continue, milliseconds(10), 80}}));
    CubeSQLServer db;
    Settings(db, server);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    auto rs = db.SQLSelect("SELECT name FROM t");
    ASSERT_NE(rs, nullptr) << db.ErrorMessage();
    ASSERT_FALSE(rs->Eof());
    EXPECT_EQ(rs->IdxField(1).StringValue(), value);
}

// 32 KB on the wire that expand to 32 MiB of empty cells: millions of rows of one
// empty column, within the byte limits, are refused for what they would cost once
// stored, before they are made. Without that, the driver alone took over a gigabyte.
TEST_F(CubeSQLHostile, MillionsOfEmptyCellsAreRefusedBeforeTheyAreStored)
{
    const uint32_t rows = 8388584;
    std::string body;
    Put32(body, 3); // one text column
    body.reserve(4 + 4ull * rows + 2);
    for (uint32_t r = 0; r < rows; ++r)
        Put32(body, 0);
    body += std::string("a") + '\0';
    ASSERT_LE(body.size(), cubesql::kMaxExpandedBody);
    const std::string packet = CompressedPacket(CursorHeader(rows, 1), body);
    ASSERT_LT(packet.size(), 40u * 1024);
    body.clear();
    body.shrink_to_fit();

    FakeServer server(LoggedIn({{packet}}));
    CubeSQLServer db;
    Settings(db, server);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    // What the query alone adds to the resident size at its peak, whatever the tests
    // before it left behind: 32 MiB of expanded body and its bookkeeping, against a
    // gigabyte and more when the rows are made.
    bool listed = true;
    const double grown = PeakGrowthMiB([&] { listed = db.SQLSelect("SELECT a FROM t") != nullptr; });
    EXPECT_FALSE(listed);
    EXPECT_THAT(db.ErrorMessage(), HasSubstr("would take more than 96 MiB of memory once stored"));
    EXPECT_LT(grown, 200.0) << "MiB the process grew by during the call";
}

// What a cursor's rows really take, measured on its own containers, and what they
// will take again once copied into a record set: the vectors of the rows and the
// heap blocks of the texts too long for a string's own buffer. A lower bound: the
// allocator's bookkeeping is not counted.
uint64_t HeapOfText(const std::string& text)
{
    return text.capacity() > std::string().capacity() ? text.capacity() + 1 : 0;
}

uint64_t MeasuredCursorBytes(const cubesql::Cursor& cursor)
{
    uint64_t bytes = 0;
    for (const auto& row : cursor.rows) {
        bytes += sizeof row + row.capacity() * sizeof(row[0]);
        const RecordSet::Row stored(row.size());
        bytes += sizeof stored + stored.capacity() * sizeof(stored[0]);
        for (const auto& value : row) {
            if (value)
                bytes += 2 * HeapOfText(*value); // the cursor's text and the record set's copy
        }
    }
    return bytes;
}

// The estimate of what a cursor's rows cost is never below what they really take,
// grows with rows, cells and long values, and refuses a packet whose rows would
// really pass the limit before any of them is kept.
TEST(CubeSQLCursorCost, TheEstimateBoundsWhatTheRowsReallyTake)
{
    using namespace cubesql;
    using Rows = std::vector<std::vector<std::optional<std::string>>>;
    const auto add = [](Cursor& cursor, const Rows& rows, bool first, std::string& error) {
        const uint32_t cols = rows.empty() ? 1 : static_cast<uint32_t>(rows.front().size());
        ReplyHeader h;
        h.rows = static_cast<uint32_t>(rows.size());
        h.cols = cols;
        const std::vector<int32_t> types(cols, 3);
        std::vector<std::string> names;
        for (uint32_t c = 0; c < cols; ++c)
            names.push_back("c" + std::to_string(c));
        return AddCursorPacket(h, CursorBody(types, names, rows, first), first, cursor, error);
    };
    const auto rowsOf = [](size_t count, size_t cells, size_t valueSize) {
        return Rows(count, std::vector<std::optional<std::string>>(cells, std::string(valueSize, 'v')));
    };

    struct Case {
        const char* what;
        size_t rows, cells, valueSize;
        bool firstCellNull;
    } cases[] = {
        {"one empty cell", 1, 1, 0, false},
        {"many rows of short values", 5000, 3, 5, false},
        {"many cells", 20, 300, 1, false},
        {"long values", 50, 4, 1000, false},
        {"NULLs and texts", 100, 2, 40, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Rows rows = rowsOf(c.rows, c.cells, c.valueSize);
        for (auto& row : rows) {
            if (c.firstCellNull)
                row.front().reset();
        }
        Cursor cursor;
        std::string error;
        ASSERT_TRUE(add(cursor, rows, true, error)) << error;
        ASSERT_EQ(cursor.rows.size(), c.rows);
        EXPECT_GE(cursor.cost, MeasuredCursorBytes(cursor));

        // Each of rows, cells and long values adds to the estimate.
        const uint64_t cost = cursor.cost;
        Cursor moreCells, longerValues;
        ASSERT_TRUE(add(moreCells, rowsOf(c.rows, c.cells + 1, c.valueSize), true, error)) << error;
        EXPECT_GT(moreCells.cost, cost);
        ASSERT_TRUE(add(longerValues, rowsOf(c.rows, c.cells, c.valueSize + 100), true, error)) << error;
        EXPECT_GT(longerValues.cost, cost);
        ASSERT_TRUE(add(cursor, rowsOf(1, c.cells, c.valueSize), false, error)) << error;
        EXPECT_GT(cursor.cost, cost);
        EXPECT_GE(cursor.cost, MeasuredCursorBytes(cursor));
    }

    // Rows of one empty cell, just more than the limit lets be stored by what each
    // really takes: refused before any is made, and the cursor keeps what it had.
    Cursor cursor;
    std::string error;
    ASSERT_TRUE(add(cursor, rowsOf(10, 1, 0), true, error)) << error;
    const uint64_t perRow = MeasuredCursorBytes(cursor) / 10;
    ASSERT_GT(perRow, 0u);
    ReplyHeader h;
    h.cols = 1;
    h.rows = static_cast<uint32_t>(kMaxCursorCost / perRow + 1);
    const std::string emptyCells(4ull * h.rows, '\0'); // a size of 0 for each
    EXPECT_FALSE(AddCursorPacket(h, emptyCells, false, cursor, error));
    EXPECT_THAT(error, HasSubstr("once stored"));
    EXPECT_EQ(cursor.rows.size(), 10u) << "nothing of a refused packet is kept";
}

// The columns stay in the tally that later parts add to: a cursor whose first part
// holds costly column names cannot then take a whole limit's worth of rows.
TEST(CubeSQLCursorCost, TheColumnsCountForTheWholeCursor)
{
    using namespace cubesql;
    Cursor cursor;
    std::string error;
    ReplyHeader first;
    first.cols = 1;
    const uint64_t nameLength = kMaxCursorCost / 2;
    ASSERT_TRUE(AddCursorPacket(first, CursorBody({3}, {std::string(nameLength, 'n')}, {}, true), true, cursor, error))
        << error;
    EXPECT_GE(cursor.cost, nameLength);

    ReplyHeader next;
    next.cols = 1;
    next.rows = static_cast<uint32_t>((kMaxCursorCost - CursorColumnCost(nameLength)) / CursorRowCost(1) + 1);
    ASSERT_LT(CursorRowsCost(next.rows, 1), kMaxCursorCost) << "the rows alone would fit";
    EXPECT_FALSE(AddCursorPacket(next, std::string(4ull * next.rows, '\0'), false, cursor, error));
    EXPECT_THAT(error, HasSubstr("once stored"));
    EXPECT_TRUE(cursor.rows.empty());
}

// A server's error text of 32 MiB: a few KiB of it are kept, cut where a character
// begins and marked as cut, both in the session and in what the driver reports.
TEST_F(CubeSQLHostile, AnEndlessErrorTextIsCut)
{
    std::string message = "no such table: ";
    while (message.size() < 32u * 1024 * 1024 - 16)
        message += "\xC3\xA8"; // è
    FakeServer server(LoggedIn({{CompressedPacket(H{0, 1}, message)}}));
    CubeSQLServer db;
    Settings(db, server);
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    EXPECT_EQ(db.SQLSelect("SELECT a FROM nope"), nullptr);
    const std::string shown = db.ErrorMessage();
    EXPECT_LE(shown.size(), kServerTextLimit + std::string(kCutMark).size());
    EXPECT_THAT(shown, testing::StartsWith("no such table: \xC3\xA8"));
    EXPECT_THAT(shown, testing::EndsWith(kCutMark));
    EXPECT_TRUE(IsValidUTF8(shown));
}

// Bytes that answer no request end the session at the next request, instead of being
// taken for its answer: a second cursor after a complete one, and an end marker after
// a cursor that was not in parts.
TEST_F(CubeSQLHostile, ARepliesOutOfStepEndTheSession)
{
    const std::string endMarker = H{0, 777}.Bytes();
    struct Case {
        const char* what;
        std::string extra;
    } cases[] = {
        {"a second cursor nobody asked for", OneRowCursor("stale")},
        {"an end marker after a cursor not in parts", endMarker},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(LoggedIn({{OneRowCursor("first") + c.extra}, {OneRowCursor("second")}}));
        CubeSQLServer db;
        Settings(db, server);
        ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
        auto rs = db.SQLSelect("SELECT name FROM t");
        ASSERT_NE(rs, nullptr) << db.ErrorMessage();
        EXPECT_EQ(rs->IdxField(1).StringValue(), "first");
        // Give the extra bytes time to arrive whatever the scheduling.
        std::this_thread::sleep_for(milliseconds(50));
        EXPECT_EQ(db.SQLSelect("SELECT name FROM t"), nullptr);
        EXPECT_THAT(db.ErrorMessage(), HasSubstr("out of step with the requests"));
        EXPECT_EQ(db.SQLSelect("SELECT name FROM t"), nullptr);
        EXPECT_THAT(db.ErrorMessage(), HasSubstr("Not connected"));
    }
}

// One first packet of no rows and millions of columns, each with a type and an
// empty name: 32 MiB once expanded, some 32 KB on the wire. A cursor without rows
// costs nothing by its rows, so its columns are what must be counted, before they
// are made (made and then copied, they took over half a gigabyte).
TEST_F(CubeSQLHostile, MillionsOfColumnsWithoutRowsAreRefusedBeforeTheyAreMade)
{
    const uint32_t cols = 6710880;
    std::string body;
    body.reserve(5ull * cols);
    for (uint32_t c = 0; c < cols; ++c)
        Put32(body, 3);
    body.append(cols, '\0'); // empty names
    ASSERT_LE(body.size(), cubesql::kMaxExpandedBody);
    const std::string packet = CompressedPacket(CursorHeader(0, cols), body);
    ASSERT_LT(packet.size(), 40u * 1024);
    body.clear();
    body.shrink_to_fit();

    struct Case {
        const char* what;
        std::function<bool(CubeSQLServer&)> read; // true when the call returned a list
    } cases[] = {
        {"a query", [](CubeSQLServer& db) { return db.SQLSelect("SELECT * FROM t") != nullptr; }},
        {"the list of tables", [](CubeSQLServer& db) { return db.TableSchema() != nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeServer server(LoggedIn({{packet}}));
        CubeSQLServer db;
        Settings(db, server);
        ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
        bool listed = true;
        const double grown = PeakGrowthMiB([&] { listed = c.read(db); });
        EXPECT_FALSE(listed);
        EXPECT_THAT(db.ErrorMessage(), HasSubstr("would take more than 96 MiB of memory once stored"));
        EXPECT_THAT(db.ErrorMessage(), HasSubstr("0 rows of 6710880 columns"));
        // The expanded body alone is 32 MiB.
        EXPECT_LT(grown, 200.0) << "MiB the process grew by during the call";
    }
}

} // namespace

// The largest counts a header can carry: what they would cost is beyond any limit,
// and the arithmetic that says so does not wrap around to a small number.
TEST(CubeSQLCursorCost, TheLargestHeaderCountsAreRefusedForTheirCost)
{
    using namespace cubesql;
    constexpr uint32_t kMax = 0xFFFFFFFFu;
    struct Case {
        const char* what;
        uint32_t rows, cols;
        uint8_t flags;
        bool first;
    } cases[] = {
        {"most rows and columns", kMax, kMax, 0, true},
        {"most rows and columns, one of them a rowid", kMax, kMax, kReplyHasRowid, true},
        {"most rows in a later part of 3 columns", kMax, 3, 0, false},
        {"most rows, one column", kMax, 1, 0, true},
        {"one row, most columns", 1, kMax, 0, true},
        {"no rows, most columns", 0, kMax, 0, true},
        {"most rows of 65,536 columns", kMax, 65536, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ReplyHeader h;
        h.rows = c.rows;
        h.cols = c.cols;
        h.flags = c.flags;
        Cursor cursor;
        if (!c.first)
            cursor.columns.assign(c.cols, ""); // as if the first part had announced them
        std::string error;
        EXPECT_FALSE(AddCursorPacket(h, std::string(64, '\0'), c.first, cursor, error));
        EXPECT_THAT(error, HasSubstr("once stored"));
        EXPECT_TRUE(cursor.rows.empty());
    }
    // The cost of rows is their exact product while it fits in 64 bits, and the
    // largest value beyond.
    const uint64_t counts[] = {0, 1, 65536, 0x7FFFFFFFu, 0x80000000u, kMax};
    for (const uint64_t rows : counts) {
        for (const uint64_t cells : counts) {
            SCOPED_TRACE(std::to_string(rows) + " rows of " + std::to_string(cells) + " cells");
            const unsigned __int128 exact = static_cast<unsigned __int128>(rows) * CursorRowCost(cells);
            const uint64_t expected = exact > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(exact);
            EXPECT_EQ(CursorRowsCost(rows, cells), expected);
        }
    }
}

// A cursor may come in as many parts as the limit says and no more: the last part
// allowed is acknowledged and its end marker read. The whole-reply limit is far above
// what the round trips take, so only the count can end it.
TEST_F(CubeSQLHostile, ACursorOfAsManyPartsAsTheLimitIsReadAndOneMoreIsNot)
{
    cubesql::Timeouts t;
    t.reply = milliseconds(5000);
    t.paceWindow = milliseconds(5000);
    t.whole = milliseconds(600000);
    CubeSQLServer::SetTimeoutsForTesting(t);
    for (const uint32_t parts : {cubesql::kMaxCursorParts, cubesql::kMaxCursorParts + 1}) {
        SCOPED_TRACE(std::to_string(parts) + " parts");
        std::vector<A> script{{OneRowCursor("a", 0x20)}};
        for (uint32_t p = 1; p < parts; ++p)
            script.push_back({NextPart(p + 1 == parts ? std::vector<std::vector<std::optional<std::string>>>{{"z"}}
                                                      : std::vector<std::vector<std::optional<std::string>>>{})});
        script.push_back({H{0, cubesql::kEndOfChunks}.Bytes()});
        FakeServer server(LoggedIn(script));
        CubeSQLServer db;
        Settings(db, server);
        ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
        auto rs = db.SQLSelect("SELECT name FROM t");
        if (parts <= cubesql::kMaxCursorParts) {
            ASSERT_NE(rs, nullptr) << db.ErrorMessage();
            EXPECT_EQ(rs->RecordCount(), 2);
        } else {
            EXPECT_EQ(rs, nullptr);
            EXPECT_THAT(db.ErrorMessage(), HasSubstr("a cursor in more than 16384 parts"));
        }
    }
}

// A long error text is cut once, wherever the cut falls (between single bytes or
// inside a character of three), with or without the driver's words before it: one
// mark at the end, never a mark cut into another.
TEST_F(CubeSQLHostile, ALongErrorTextEndsWithExactlyOneMark)
{
    const std::string mark = platform::kCutMark;
    for (size_t ascii = kServerTextLimit - 8; ascii <= kServerTextLimit + 1; ++ascii) {
        std::string text(ascii, 'x');
        for (int i = 0; i < 100; ++i)
            text += "\xE2\x82\xAC"; // €
        struct Case {
            const char* what;
            std::function<bool(CubeSQLServer&)> read;
        } cases[] = {
            {"a query", [](CubeSQLServer& db) { return db.SQLSelect("SELECT * FROM t") != nullptr; }},
            {"the list of tables", [](CubeSQLServer& db) { return db.TableSchema() != nullptr; }},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + std::to_string(ascii) + " single bytes first");
            FakeServer server(LoggedIn({{ErrorReply(1, text)}}));
            CubeSQLServer db;
            Settings(db, server);
            ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
            EXPECT_FALSE(c.read(db));
            const std::string shown = db.ErrorMessage();
            EXPECT_EQ(shown.substr(shown.size() - mark.size()), mark);
            // The text holds no bracket of its own: the mark's is the only one.
            EXPECT_EQ(std::count(shown.begin(), shown.end(), '['), 1)
                << "ends " << shown.substr(shown.size() - 16);
            EXPECT_LE(shown.size(), kServerTextLimit + mark.size());
            EXPECT_TRUE(IsValidUTF8(shown));
        }
    }
}
