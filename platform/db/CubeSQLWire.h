#pragma once
// The CubeSQL client protocol, as our CubeSQL driver speaks it: plain TCP, one
// request and then its whole reply, big-endian integers throughout.
//
// Every packet is a 32-byte header ("SQLS", the body length, command or error
// code, flags, counts) followed by its body. Requests carry an array of field sizes
// and then the fields; a reply is either a bare header (OK), an error code with its
// message as the body, or a cursor: column types, field sizes (-1 for NULL), column
// names and the field bytes. A big cursor comes in several packets, each
// acknowledged by the client, and ends with a header carrying the code 777; any
// reply body may be zlib-compressed.
//
// Only unencrypted sessions are spoken. The login sends SHA-1(user) in hex, receives
// 20 random bytes R and answers SHA-1(R + SHA-1(SHA-1(password))): the password
// never travels.
//
// Nothing that arrives is trusted: lengths are checked against what was received
// and against fixed limits before anything is allocated or read, and every wait for
// the server is bounded.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace platform {
struct HostAddress;
}

namespace platform::cubesql {

inline constexpr uint16_t kDefaultPort = 4430;

// Limits on what the server may send; beyond them a reply is refused as oversized.
// The program reads schemas and one row of the update check: a table list or field
// list of even 100,000 entries stays far below them, while a server cannot make
// the program hold more than a bounded amount of memory.
inline constexpr uint32_t kMaxPacketBody = 32u * 1024 * 1024;
inline constexpr uint32_t kMaxExpandedBody = 32u * 1024 * 1024;
inline constexpr uint64_t kMaxCursorBytes = 32ull * 1024 * 1024; // a whole cursor, uncompressed
// What a cursor costs once stored is more than its bytes: every cell and every row
// has its own bookkeeping, here and again in the record set made from it, so that
// millions of empty cells (a few kilobytes compressed) would cost gigabytes. The
// estimate (Cursor::cost) is checked before the rows are made.
inline constexpr uint64_t kMaxCursorCost = 96ull * 1024 * 1024;
// A cursor in parts: each part is a round trip, so their number is bounded too
// (32 MiB in parts of 8 KiB, the smallest a server is known to use, is 4,096): a
// cursor may come in at most this many, the end marker not counted.
inline constexpr uint32_t kMaxCursorParts = 16384;
// The replies to the login and to a statement are a header, 20 random bytes or an
// error's text: nothing near this.
inline constexpr uint32_t kMaxShortReplyBody = 64u * 1024;

struct Endpoint {
    std::string host; // without brackets for IPv6
    uint16_t port = kDefaultPort;
    // How messages name the server: "host:port" or "[v6]:port".
    std::string Display() const;
};

// "host", "host:port", "[v6]:port" or a bare IPv6 address. False with a message for an
// empty host or a port that is not 1..65535.
bool ParseEndpoint(const std::string& text, Endpoint& out, std::string& error);

// --- packets -------------------------------------------------------------------------

inline constexpr size_t kHeaderSize = 32;

enum Command : uint8_t { kConnect = 1, kSelect = 2, kExecute = 3, kClose = 7, kChunk = 9 };
enum Selector : uint8_t { kNone = 0, kLoginPhase1 = 20, kLoginPhase2 = 21, kChunkOk = 25 };

// Reply flag bits.
inline constexpr uint8_t kReplyHasRowid = 0x04;
inline constexpr uint8_t kReplyCompressed = 0x08;
inline constexpr uint8_t kReplyPartial = 0x20;
inline constexpr uint8_t kReplyServerSide = 0x40;
inline constexpr uint8_t kReplyHasTableNames = 0x80;

inline constexpr uint16_t kEndOfChunks = 777;

struct ReplyHeader {
    uint32_t packetSize = 0;
    uint16_t errorCode = 0;
    uint8_t flags = 0;
    uint8_t encrypted = 0;
    uint32_t expandedSize = 0;
    uint32_t rows = 0;
    uint32_t cols = 0;
    uint32_t numFields = 0;
};

// A request: header and body. `fields` each get an entry in the size array.
std::string BuildRequest(Command command, Selector selector, const std::vector<std::string>& fields,
                         uint32_t timeoutSeconds);

// Reads the 32 header bytes; false with a message for a wrong signature, an
// encrypted body (never asked for) or a body above kMaxPacketBody.
bool ParseReplyHeader(const std::string& bytes, ReplyHeader& out, std::string& error);

// The body as the server meant it: decompressed when the header says so, with the
// uncompressed length checked against the header's.
bool ExpandBody(const ReplyHeader& header, std::string body, std::string& out, std::string& error);

// The text of an error reply's body: up to its first NUL, and at most a few bytes
// beyond kServerTextLimit, cut but not marked: whoever keeps it caps it once
// (CapServerText, as Database::SetError does), cutting between characters and
// marking the cut.
std::string ErrorText(const std::string& body);

// --- cursors -------------------------------------------------------------------------

struct Cursor {
    std::vector<std::string> columns;
    std::vector<int32_t> types;
    // One entry per field; nullopt is NULL.
    std::vector<std::vector<std::optional<std::string>>> rows;
    uint64_t bytes = 0; // field bytes received so far
    uint64_t cost = 0;  // estimated bytes the rows take here and as a record set (kMaxCursorCost)
};

// The estimated storage of one row of `cells` cells, here and as a record set
// (StoredRowCost), and of one value of `size` bytes beyond its cell, here and again in
// the record set (StoredTextCost).
uint64_t CursorRowCost(uint64_t cells);
// What `rows` such rows cost: CursorRowCost(cells) times rows, UINT64_MAX where the
// product would not fit (the header's counts reach 2^32 each).
uint64_t CursorRowsCost(uint64_t rows, uint64_t cells);
uint64_t CursorValueCost(uint64_t size);
// The estimated storage of one column (its type and a name of `nameLength` bytes).
uint64_t CursorColumnCost(uint64_t nameLength);

// Adds the rows of one cursor packet (its body already expanded). The first packet
// carries the column types and names (and maybe table names); later ones only sizes
// and data. A rowid column sent by the server is dropped.
bool AddCursorPacket(const ReplyHeader& header, const std::string& body, bool first, Cursor& cursor,
                     std::string& error);

// --- login ---------------------------------------------------------------------------

std::string Sha1(const std::string& bytes);
std::string LowerHex(const std::string& bytes);
// The field of the login's first request: hex(SHA-1(user)) and a NUL.
std::string LoginUserField(const std::string& user);
// The answer to the server's random pool: SHA-1(pool + SHA-1(SHA-1(password))).
std::string LoginAnswer(const std::string& pool, const std::string& password);

// --- a session -----------------------------------------------------------------------

// A TCP connection to the first of `addresses` (in the resolver's order) that accepts
// one, all within `timeout`: the socket (non-blocking), or -1 with `timedOut` telling
// whether time ran out and `lastError` the errno of the last address that refused.
int ConnectToFirst(const std::vector<HostAddress>& addresses, std::chrono::milliseconds timeout, bool& timedOut,
                   int& lastError);

// How long the server may take. Each wait for its bytes is bounded by `reply`; a
// whole reply (every packet of a cursor in parts included) by `whole`. And a reply
// that has taken longer than `reply` must keep arriving at `minBytesPerSecond` or
// more, judged over the last `paceWindow` (from its first byte on), as libcurl's
// low-speed limit does: a server that sends one byte now and then is cut off at
// about `reply`, while a large reply on a slow line goes through.
//
// Sending a request counts inside its exchange: a server that takes the request's
// bytes slowly is held to `whole` as well (and to `reply` between any two takings).
struct Timeouts {
    std::chrono::milliseconds connect{5000};     // the name's lookup and the TCP connect to all its addresses
    std::chrono::milliseconds reply{10000};      // each wait for the server's bytes
    std::chrono::milliseconds paceWindow{10000}; // the window over which a slow reply's pace is judged
    uint32_t minBytesPerSecond = 1024;
    std::chrono::milliseconds whole{60000};      // one request's whole reply
};

// One connection to a server. Not copyable; closes its socket when destroyed.
class Session {
public:
    enum class Outcome {
        Ok,
        ServerError, // the server refused the request with a message; the session goes on
        Failed,      // the connection is lost or unusable; the session is closed
    };

    explicit Session(Timeouts timeouts = {});
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Connects and logs in. Ok, ServerError (the server refused the login, with its
    // message) or Failed; on anything but Ok the session is closed.
    Outcome Open(const Endpoint& where, const std::string& user, const std::string& password);
    // A statement without rows (command EXECUTE).
    Outcome Execute(const std::string& sql);
    // A query; on Ok `cursor` holds every row.
    Outcome Select(const std::string& sql, Cursor& cursor);
    // Says goodbye (waiting at most a second for the answer) and closes the socket.
    void Close();

    // One limit for everything the session does from now on until Close: the name's
    // lookup, the connect, the login and every request, each wait of which ends by
    // `deadline` at the latest (`length` is how long the limit is, for the message).
    // When it has passed, the call under way fails and DeadlineReached() says so.
    void SetDeadline(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds length);
    bool DeadlineReached() const { return deadlineReached_; }

    bool IsOpen() const { return fd_ >= 0; }
    // The message of the last outcome that was not Ok. A server's text in it is cut
    // a few bytes beyond kServerTextLimit but not marked (ErrorText): cap it once
    // where it is kept.
    const std::string& Error() const { return error_; }
    // The server's error code of the last ServerError.
    int ServerCode() const { return serverCode_; }

private:
    Outcome Fail(const std::string& message);
    Outcome Refused(const ReplyHeader& header, const std::string& body);
    Outcome BadReply(const std::string& detail);
    // The session's deadline has passed: the session fails with its message.
    Outcome DeadlinePassed();
    // The time left until the deadline (the largest duration when there is none).
    std::chrono::milliseconds DeadlineLeft(std::chrono::steady_clock::time_point now) const;
    // False (session failed, message set) past the deadline, or when the exchange
    // under way has taken longer than the whole limit; `sending` picks the message.
    bool CheckWhole(std::chrono::steady_clock::time_point now, bool sending);
    // Sends a new request: the session must hold no bytes that answer nothing (a
    // reply out of step with the requests ends the session), and the clock of the
    // reply starts.
    bool SendRequest(const std::string& bytes);
    bool Send(const std::string& bytes);
    // False (session failed, message set) when the reply under way breaks the
    // limits on its whole time or its pace.
    bool CheckPace(std::chrono::steady_clock::time_point now);
    // Reads one packet of at most `maxBody` bytes; on false the session has failed
    // (message set).
    bool Receive(ReplyHeader& header, std::string& body, uint32_t maxBody = kMaxPacketBody);
    bool ReadExactly(char* out, size_t n, bool midPacket);
    Outcome CheckSql(const std::string& sql);
    // One exchange of the login; Ok when the server accepted it (the reply in h, body).
    Outcome LoginStep(const std::string& request, ReplyHeader& h, std::string& body);
    uint32_t TimeoutSeconds() const;

    Timeouts timeouts_;
    int fd_ = -1;
    std::string where_;
    std::string error_;
    int serverCode_ = 0;
    bool peerClosed_ = false; // the server hung up between packets
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::chrono::milliseconds deadlineLength_{0};
    bool deadlineReached_ = false;

    // The reply under way: when its request went out, when its first byte came, and
    // the bytes of the last paceWindow.
    struct Arrival {
        std::chrono::steady_clock::time_point at;
        size_t bytes;
    };
    std::chrono::steady_clock::time_point requestSent_{};
    std::optional<std::chrono::steady_clock::time_point> firstByte_;
    std::deque<Arrival> recent_;
    uint64_t recentBytes_ = 0;
};

} // namespace platform::cubesql
