/*
 * Speaks the CubeSQL wire protocol over a non-blocking TCP socket. It builds requests, checks and
 * expands replies, folds cursor packets into a Cursor under byte and memory caps, and computes the
 * challenge login. Session::Open looks the host up, connects to the first address that accepts and
 * logs in in two phases. Execute and Select then each send one request and read its reply, and
 * Select acknowledges each part of a cursor in parts. Reads and writes are bounded by the per-wait
 * reply limit, the whole-exchange limit, a minimum pace and the optional deadline. A fatal failure
 * closes the socket and leaves its message in error_.
 */
#include "platform/db/CubeSQLWire.h"

#include "platform/db/HostLookup.h"
#include "platform/db/RecordSet.h"
#include "platform/db/ServerAddress.h"
#include "platform/text/Text.h"

#include <QByteArray>
#include <QCryptographicHash>

#include <zlib.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace platform::cubesql {

namespace {

// Big-endian, most significant byte first: 0x01020304 appends the bytes 01 02 03 04.
void Put32(std::string& out, uint32_t v)
{
    out += static_cast<char>((v >> 24) & 0xFF);
    out += static_cast<char>((v >> 16) & 0xFF);
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

uint32_t Get32(const std::string& s, size_t at)
{
    // Each byte is widened through unsigned char first, so a byte of 0xFF is not sign-extended
    // into the high bits.
    const auto b = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(s[at + i])); };
    return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

uint16_t Get16(const std::string& s, size_t at)
{
    return static_cast<uint16_t>((static_cast<unsigned char>(s[at]) << 8) | static_cast<unsigned char>(s[at + 1]));
}

// Whole seconds read as seconds, anything else as milliseconds: 10000 gives "10 seconds", 1000
// gives "1 second" and 1500 gives "1500 ms".
std::string Duration(std::chrono::milliseconds d)
{
    const auto ms = d.count();
    if (ms % 1000 != 0)
        return std::to_string(ms) + " ms";
    return ms == 1000 ? "1 second" : std::to_string(ms / 1000) + " seconds";
}

// Costs clamp at UINT64_MAX instead of wrapping, so an oversized announcement compares as too
// costly, never as small.
uint64_t SaturatingProduct(uint64_t a, uint64_t b)
{
    uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

uint64_t SaturatingSum(uint64_t a, uint64_t b)
{
    uint64_t out = 0;
    return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// poll takes an int of milliseconds. Longer durations, such as milliseconds::max() from
// DeadlineLeft when there is no deadline, clamp to INT_MAX.
int PollTimeout(std::chrono::milliseconds d)
{
    return d.count() > 0x7fffffff ? 0x7fffffff : static_cast<int>(d.count());
}

} // namespace

// --- endpoints -------------------------------------------------------------------------

std::string Endpoint::Display() const
{
    return ServerAddress::Display(host, port);
}

bool ParseEndpoint(const std::string& text, Endpoint& out, std::string& error)
{
    // Reset first, so a failed parse leaves a default Endpoint and not a partial one.
    out = Endpoint{};
    ServerAddress address;
    if (!ParseServerAddress(text, "CubeSQL server", address, error))
        return false;
    if (address.host.empty()) {
        error = "No CubeSQL server was given: write its name or address, optionally followed by :port.";
        return false;
    }
    out.host = address.host;
    // Without a port in the text, the Endpoint keeps its default port.
    if (address.hasPort)
        out.port = static_cast<uint16_t>(address.port);
    return true;
}

// --- packets -------------------------------------------------------------------------

std::string BuildRequest(Command command, Selector selector, const std::vector<std::string>& fields,
                         uint32_t timeoutSeconds)
{
    // All field lengths come first, each as four bytes big-endian, then the fields' bytes back to
    // back: the fields "ab" and "c" give 00 00 00 02 00 00 00 01 a b c.
    std::string body;
    for (const auto& f : fields)
        Put32(body, static_cast<uint32_t>(f.size()));
    for (const auto& f : fields)
        body += f;

    // Signature, body size, eight single bytes and four four-byte values: 4 + 4 + 8 + 16 = 32
    // bytes of header before the body.
    std::string out = "SQLS";
    Put32(out, static_cast<uint32_t>(body.size()));
    out += static_cast<char>(command);
    out += static_cast<char>(selector);
    out += static_cast<char>(0x01); // we accept compressed replies
    out += '\0';                    // flag2
    out += '\0';                    // flag3
    out += '\0';                    // not encrypted
    out += static_cast<char>(4);    // protocol version
    out += '\0';                    // client type
    Put32(out, static_cast<uint32_t>(fields.size()));
    Put32(out, 0); // expanded size: requests are never compressed
    Put32(out, timeoutSeconds);
    out.append(4, '\0'); // reserved
    return out + body;
}

bool ParseReplyHeader(const std::string& bytes, ReplyHeader& out, std::string& error)
{
    // Only a whole header is parsed; Receive reads exactly kHeaderSize bytes before calling here.
    if (bytes.size() != kHeaderSize) {
        error = "a reply header of " + std::to_string(bytes.size()) + " bytes instead of 32";
        return false;
    }
    if (bytes.compare(0, 4, "SQLS") != 0) {
        error = "a reply without the CubeSQL signature (is it a CubeSQL server?)";
        return false;
    }
    // The reply's size is at offset 4, the two-byte error code at 8, the flags and encryption
    // bytes at 10 and 11, then the expanded size, rows, columns and field count as four-byte
    // values from offset 12.
    out.packetSize = Get32(bytes, 4);
    out.errorCode = Get16(bytes, 8);
    out.flags = static_cast<uint8_t>(bytes[10]);
    out.encrypted = static_cast<uint8_t>(bytes[11]);
    out.expandedSize = Get32(bytes, 12);
    out.rows = Get32(bytes, 16);
    out.cols = Get32(bytes, 20);
    out.numFields = Get32(bytes, 24);
    if (out.encrypted != 0) {
        error = "an encrypted reply in an unencrypted session";
        return false;
    }
    // Checked here, before Receive allocates a body of that size.
    if (out.packetSize > kMaxPacketBody) {
        error = "a reply of " + std::to_string(out.packetSize) + " bytes, above the limit of "
            + std::to_string(kMaxPacketBody);
        return false;
    }
    return true;
}

bool ExpandBody(const ReplyHeader& header, std::string body, std::string& out, std::string& error)
{
    // An uncompressed body is moved through untouched; since body is taken by value, a caller that
    // moves it in pays no copy.
    if (!(header.flags & kReplyCompressed)) {
        out = std::move(body);
        return true;
    }
    // The announced size is bounded before the buffer is allocated. Zero is refused because a
    // compressed body must expand to something.
    if (header.expandedSize == 0 || header.expandedSize > kMaxExpandedBody) {
        error = "a compressed reply announcing " + std::to_string(header.expandedSize) + " bytes";
        return false;
    }
    // uncompress writes at most length bytes and reports the real count back in length; a body
    // that would expand beyond the buffer fails with Z_BUF_ERROR.
    out.assign(header.expandedSize, '\0');
    uLongf length = header.expandedSize;
    const int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                              reinterpret_cast<const Bytef*>(body.data()), static_cast<uLong>(body.size()));
    if (rc != Z_OK) {
        error = std::string("a compressed reply that cannot be uncompressed (zlib: ") + zError(rc) + ")";
        return false;
    }
    // A body that expands to fewer bytes than announced is refused too, so zero padding at the end
    // is never taken for data.
    if (length != header.expandedSize) {
        error = "a compressed reply of " + std::to_string(length) + " bytes instead of the announced "
            + std::to_string(header.expandedSize);
        return false;
    }
    return true;
}

std::string ErrorText(const std::string& body)
{
    // Cut, not marked: the message that carries the text is capped and marked once,
    // where it is kept (Database::SetError), so the text is not cut twice. A few
    // bytes beyond the limit tell that cap that it cuts; a character split here is
    // dropped there.
    const size_t end = std::min(body.find('\0'), body.size());
    // The text stops at the first NUL, or at the body's end when there is none: "no such
    // table\0xyz" gives "no such table".
    return body.substr(0, std::min(end, kServerTextLimit + 4));
}

// Rows are charged with their user cells only; the rowid cell is dropped before storing.
uint64_t CursorRowCost(uint64_t cells)
{
    // The cursor's row, held beside the record set's until the record set is made:
    // a vector with its heap block and an optional string per cell.
    constexpr uint64_t kHeapBlock = 16;
    return StoredRowCost(cells) + sizeof(std::vector<std::optional<std::string>>) + kHeapBlock
        + cells * sizeof(std::optional<std::string>);
}

uint64_t CursorValueCost(uint64_t size)
{
    // A text of the cursor is copied into the record set: it is kept twice.
    return 2 * StoredTextCost(size);
}

uint64_t CursorRowsCost(uint64_t rows, uint64_t cells)
{
    // Saturates: rows and cells each reach 2^32, so a row count times a row's cost can pass 2^64.
    return SaturatingProduct(rows, CursorRowCost(cells));
}

uint64_t CursorColumnCost(uint64_t nameLength)
{
    // Its type and its name, held once: the record set takes the names over.
    return sizeof(int32_t) + sizeof(std::string) + StoredTextCost(nameLength);
}

// --- cursors -------------------------------------------------------------------------

bool AddCursorPacket(const ReplyHeader& header, const std::string& body, bool first, Cursor& cursor,
                     std::string& error)
{
    // Only cursors whose rows all arrive in the packets themselves are read.
    if (header.flags & kReplyServerSide) {
        error = "a server-side cursor, which was not asked for";
        return false;
    }
    // With this flag, column 0 of every row is the rowid; it is dropped from the stored types,
    // names and rows.
    const bool rowid = (header.flags & kReplyHasRowid) != 0;
    const uint64_t cols = header.cols;
    const uint64_t rows = header.rows;
    if (rowid && cols == 0) {
        error = "a cursor with a rowid column but no columns";
        return false;
    }
    // A row takes at least one size entry per column; rows of no columns would take
    // no bytes at all, so their count would be bounded by nothing.
    if (cols == 0 && rows != 0) {
        error = "a cursor of " + std::to_string(rows) + " rows but no columns";
        return false;
    }
    const uint64_t userCols = cols - (rowid ? 1 : 0);
    // Later parts carry no column list, so their column count must match the one the first part
    // set.
    if (!first && userCols != cursor.columns.size()) {
        error = "a cursor packet of " + std::to_string(userCols) + " columns after " +
            std::to_string(cursor.columns.size());
        return false;
    }
    // What the rows will cost once stored, before any of them is made: the header's
    // counts alone may announce millions of cells in a few bytes.
    const auto tooCostly = [&] {
        error = "a cursor that would take more than " + std::to_string(kMaxCursorCost / (1024 * 1024))
            + " MiB of memory once stored (" + std::to_string(cursor.rows.size() + rows) + " rows of "
            + std::to_string(userCols) + " columns)";
        return false;
    };
    // The header's counts reach 2^32 each, so every sum and product of costs saturates.
    const uint64_t room = kMaxCursorCost - std::min(cursor.cost, kMaxCursorCost); // what this packet may add
    const uint64_t rowsCost = CursorRowsCost(rows, userCols);
    if (rowsCost > room)
        return tooCostly();
    // The columns cost too, rows or not: a first packet of no rows may announce
    // millions of columns, each with its type and its name. Their least cost is
    // checked against the header's count before anything is read, their names'
    // cost once their lengths are known, before any name is made.
    uint64_t columnsCost = 0;
    if (first) {
        // CursorColumnCost(0) is the least a column can cost, one with an empty name. What the
        // real names add is charged once they are measured.
        columnsCost = SaturatingProduct(cols, CursorColumnCost(0));
        if (SaturatingSum(rowsCost, columnsCost) > room)
            return tooCostly();
    }

    size_t pos = 0;
    // Each block below is checked against what is left past pos before it is read, so Get32 never
    // reads beyond the body.
    const auto remaining = [&] { return static_cast<uint64_t>(body.size() - pos); };
    const auto shortBy = [&](const char* what) {
        error = std::string("a cursor packet too short for its ") + what;
        return false;
    };

    std::vector<int32_t> types;
    if (first) {
        // Dividing what is left by 4, rather than multiplying cols by 4, cannot overflow: 3
        // columns need 12 bytes.
        if (cols > remaining() / 4)
            return shortBy("column types");
        types.reserve(static_cast<size_t>(cols));
        for (uint64_t c = 0; c < cols; ++c, pos += 4)
            types.push_back(static_cast<int32_t>(Get32(body, pos)));
    }
    // Every cell has a size entry, the rowid's included, so the count uses cols and not userCols.
    const uint64_t cells = rows * cols; // both below 2^32: no overflow
    if (cells > remaining() / 4)
        return shortBy("field sizes");
    std::vector<int32_t> sizes;
    sizes.reserve(static_cast<size_t>(cells));
    for (uint64_t i = 0; i < cells; ++i, pos += 4)
        sizes.push_back(static_cast<int32_t>(Get32(body, pos)));

    std::vector<std::string> names;
    if (first) {
        // The names are measured first: what they cost is known before one is made.
        size_t at = pos;
        for (uint64_t c = 0; c < cols; ++c) {
            const size_t end = body.find('\0', at);
            if (end == std::string::npos)
                return shortBy("column names");
            // Each name adds its text's cost on top of the empty-name cost already charged from
            // the header's count.
            columnsCost = SaturatingSum(columnsCost, CursorColumnCost(end - at) - CursorColumnCost(0));
            at = end + 1;
        }
        if (SaturatingSum(rowsCost, columnsCost) > room)
            return tooCostly();
        names.reserve(static_cast<size_t>(cols));
        // Table names, when flagged, follow the column names; they are read only to move pos past
        // them and are not kept.
        const int lists = (header.flags & kReplyHasTableNames) ? 2 : 1; // names, then table names
        for (int list = 0; list < lists; ++list) {
            for (uint64_t c = 0; c < cols; ++c) {
                const size_t end = body.find('\0', pos);
                if (end == std::string::npos)
                    return shortBy(list == 0 ? "column names" : "table names");
                if (list == 0)
                    names.push_back(body.substr(pos, end - pos));
                pos = end + 1;
            }
        }
    }

    uint64_t dataBytes = 0;
    uint64_t valuesCost = 0;
    for (size_t i = 0; i < sizes.size(); ++i) {
        const int32_t s = sizes[i];
        // A size of -1 is a NULL with no bytes and 0 is an empty text; anything below -1 is
        // refused.
        if (s < -1) {
            error = "a field size of " + std::to_string(s);
            return false;
        }
        if (s > 0) {
            dataBytes += static_cast<uint64_t>(s);
            // Rowid cells take bytes but are not stored, so they count toward dataBytes and not
            // toward the values' cost.
            if (!(rowid && i % cols == 0))
                valuesCost += CursorValueCost(static_cast<uint64_t>(s));
        }
    }
    // The data must fill the rest of the body exactly, which also keeps every substr below inside
    // the body.
    if (dataBytes != remaining()) {
        error = "a cursor packet whose field sizes add up to " + std::to_string(dataBytes) + " bytes but that holds "
            + std::to_string(remaining());
        return false;
    }
    // Counts the cell data of every part so far, apart from the total that Select keeps of whole
    // packets.
    if (cursor.bytes + dataBytes > kMaxCursorBytes) {
        error = "a cursor above the limit of " + std::to_string(kMaxCursorBytes) + " bytes";
        return false;
    }
    // Every check that can refuse the packet comes before this point, so a refused packet leaves
    // the cursor as it was.
    if (SaturatingSum(SaturatingSum(rowsCost, columnsCost), valuesCost) > room)
        return tooCostly();

    if (first) {
        // Moved, not copied: the columns are held once.
        if (rowid) {
            // Dropping the rowid's entry keeps the types and names aligned with the cells of the
            // stored rows.
            types.erase(types.begin());
            names.erase(names.begin());
        }
        cursor.types = std::move(types);
        cursor.columns = std::move(names);
    }
    size_t at = 0;
    // The cell data follows in row order, each value taking exactly its size in bytes from pos.
    for (uint64_t r = 0; r < rows; ++r) {
        std::vector<std::optional<std::string>> row;
        row.reserve(static_cast<size_t>(userCols));
        for (uint64_t c = 0; c < cols; ++c) {
            const int32_t s = sizes[at++];
            std::optional<std::string> value;
            if (s >= 0) {
                value = body.substr(pos, static_cast<size_t>(s));
                pos += static_cast<size_t>(s);
            }
            if (!(rowid && c == 0))
                row.push_back(std::move(value));
        }
        cursor.rows.push_back(std::move(row));
    }
    cursor.bytes += dataBytes;
    // The running tally, which later parts add to: rows, values and (from the first
    // part) the columns, which the cursor holds for as long as its rows.
    cursor.cost = SaturatingSum(cursor.cost, SaturatingSum(SaturatingSum(rowsCost, valuesCost), columnsCost));
    return true;
}

// --- login ---------------------------------------------------------------------------

std::string Sha1(const std::string& bytes)
{
    // fromRawData wraps the bytes without copying them; the digest comes back as 20 raw bytes, not
    // as hex.
    const QByteArray digest = QCryptographicHash::hash(
        QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size())), QCryptographicHash::Sha1);
    return std::string(digest.constData(), static_cast<size_t>(digest.size()));
}

// Two lowercase hex digits per byte, high nibble first: the byte 0x3A gives "3a".
std::string LowerHex(const std::string& bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// The user name travels only as its SHA-1 in lowercase hex, 40 characters, followed by a NUL.
std::string LoginUserField(const std::string& user)
{
    return LowerHex(Sha1(user)) + std::string(1, '\0');
}

// SHA-1 of the server's challenge followed by the double SHA-1 of the password, so the answer
// depends on the password only through its hash.
std::string LoginAnswer(const std::string& pool, const std::string& password)
{
    return Sha1(pool + Sha1(Sha1(password)));
}

// --- a session -----------------------------------------------------------------------

int ConnectToFirst(const std::vector<HostAddress>& addresses, std::chrono::milliseconds timeout, bool& timedOut,
                   int& lastError)
{
    // Up to kAtOnce addresses are tried at the same time, and each one that fails
    // makes room for the next, so an address that never answers does not keep the
    // others from being tried. The first to accept is kept, the others are dropped.
    constexpr size_t kAtOnce = 6;
    timedOut = false;
    lastError = 0;
    // One deadline covers the whole attempt, however many addresses there are.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<pollfd> pending;
    const auto dropAll = [&] {
        for (const pollfd& p : pending)
            ::close(p.fd);
        pending.clear();
    };
    size_t next = 0;
    for (;;) {
        while (next < addresses.size() && pending.size() < kAtOnce) {
            const HostAddress& a = addresses[next++];
            // Non-blocking, so connect returns at once and the outcome is learned through poll;
            // close-on-exec keeps the socket out of child processes.
            const int fd = ::socket(a.address.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
            if (fd < 0) {
                lastError = errno;
                continue;
            }
            // A connect that succeeds at once wins, and any attempts still pending are dropped.
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.address), a.length) == 0) {
                dropAll();
                return fd;
            }
            // EINPROGRESS means the attempt goes on; any other error ends only this address, and
            // its code is kept for the message.
            if (errno != EINPROGRESS) {
                lastError = errno;
                ::close(fd);
                continue;
            }
            pending.push_back(pollfd{fd, POLLOUT, 0});
        }
        // Nothing pending after the refill means no address is left to try and none connected;
        // lastError holds the last reason.
        if (pending.empty())
            return -1;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            dropAll();
            return -1;
        }
        // Waits for any pending socket to become writable or fail. On EINTR no entry is looked at,
        // and the next round recomputes the time left.
        const int rc = ::poll(pending.data(), static_cast<nfds_t>(pending.size()), PollTimeout(left));
        if (rc < 0 && errno != EINTR) {
            lastError = errno;
            dropAll();
            return -1;
        }
        for (size_t i = 0; rc > 0 && i < pending.size();) {
            if (pending[i].revents == 0) {
                ++i;
                continue;
            }
            const int fd = pending[i].fd;
            int soError = 0;
            socklen_t len = sizeof soError;
            // SO_ERROR gives the result of the connect. A socket that polled ready without POLLOUT
            // and without an error counts as refused.
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &len) != 0)
                soError = errno;
            else if (soError == 0 && !(pending[i].revents & POLLOUT))
                soError = ECONNREFUSED; // an error or hang-up without a reason
            if (soError == 0) {
                // The winner leaves pending before dropAll, so it is not closed with the others.
                pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
                dropAll();
                return fd;
            }
            lastError = soError;
            ::close(fd);
            // Erasing without advancing i moves on to the next entry; the freed slot is refilled
            // with the next address on the next round.
            pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

Session::Session(Timeouts timeouts) : timeouts_(timeouts) {}

Session::~Session()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// Every fatal failure comes here: the message is kept and fd_ becomes -1, so later requests fail
// with "Not connected".
Session::Outcome Session::Fail(const std::string& message)
{
    error_ = message;
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    return Outcome::Failed;
}

void Session::SetDeadline(std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds length)
{
    deadline_ = deadline;
    deadlineLength_ = length;
}

Session::Outcome Session::DeadlinePassed()
{
    // Records that the deadline, and not some other failure, ended the session.
    deadlineReached_ = true;
    return Fail("The exchange with the CubeSQL server at " + where_ + " did not end within its time limit of "
                + Duration(deadlineLength_) + ".");
}

std::chrono::milliseconds Session::DeadlineLeft(std::chrono::steady_clock::time_point now) const
{
    // With no deadline this is the largest duration, so it never wins a min; once the deadline has
    // passed it is zero.
    if (!deadline_)
        return std::chrono::milliseconds::max();
    return std::max(std::chrono::milliseconds(0),
                    std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - now));
}

bool Session::CheckWhole(std::chrono::steady_clock::time_point now, bool sending)
{
    if (deadline_ && now >= *deadline_) {
        DeadlinePassed();
        return false;
    }
    // Counted from when the request started, across every wait: with a whole limit of 60000 ms, a
    // reply still arriving after 61 s fails here however fast its bytes come.
    if (now - requestSent_ > timeouts_.whole) {
        Fail("The CubeSQL server at " + where_ + (sending ? " did not take the whole request" : " did not finish its reply")
             + " within " + Duration(timeouts_.whole)
             + (sending ? " (the limit of one request and its reply)." : "."));
        return false;
    }
    return true;
}

Session::Outcome Session::BadReply(const std::string& detail)
{
    return Fail("The CubeSQL server at " + where_ + " sent a reply that is not valid: " + detail + ".");
}

// A server's refusal, whose body (compressed or not) holds the message. The outcome is ServerError
// and the socket stays open, so the session can go on.
Session::Outcome Session::Refused(const ReplyHeader& header, const std::string& body)
{
    std::string expanded, detail;
    if (!ExpandBody(header, body, expanded, detail))
        return BadReply(detail);
    serverCode_ = header.errorCode;
    error_ = ErrorText(expanded);
    if (error_.empty())
        error_ = "The CubeSQL server at " + where_ + " reported error " + std::to_string(header.errorCode)
            + " without a message.";
    return Outcome::ServerError;
}

Session::Outcome Session::Open(const Endpoint& where, const std::string& user, const std::string& password)
{
    // Any earlier connection is closed and the last session's state cleared, so a reused Session
    // starts fresh.
    Close();
    where_ = where.Display();
    error_.clear();
    serverCode_ = 0;
    peerClosed_ = false;

    // The name's lookup and the connect share the connect limit (and the session's
    // deadline, when that comes first).
    using Clock = std::chrono::steady_clock;
    // With a connect limit of 5 s and 2 s left before the deadline, the lookup and the connect
    // must both finish within those 2 s, and running out reports the deadline.
    auto connectBy = Clock::now() + timeouts_.connect;
    const bool deadlineFirst = deadline_ && *deadline_ < connectBy;
    if (deadlineFirst)
        connectBy = *deadline_;
    std::vector<HostAddress> addresses;
    std::string lookupError;
    if (!LookUpHost(where.host, where.port, connectBy, addresses, lookupError)) {
        if (Clock::now() >= connectBy && deadlineFirst)
            return DeadlinePassed();
        if (Clock::now() >= connectBy)
            return Fail("Cannot connect to the CubeSQL server at " + where_ + ": " + lookupError + " (within "
                        + Duration(timeouts_.connect) + ").");
        return Fail("Cannot connect to the CubeSQL server at " + where_ + ": " + lookupError + ".");
    }

    bool timedOut = false;
    int lastError = 0;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(connectBy - Clock::now());
    // At least 1 ms, so a lookup that used up the time still passes a positive wait to the
    // connect.
    fd_ = ConnectToFirst(addresses, std::max(left, std::chrono::milliseconds(1)), timedOut, lastError);
    if (fd_ < 0) {
        if (timedOut && deadlineFirst)
            return DeadlinePassed();
        if (timedOut)
            return Fail("Cannot connect to the CubeSQL server at " + where_ + ": no answer within "
                        + Duration(timeouts_.connect) + ".");
        return Fail("Cannot connect to the CubeSQL server at " + where_ + ": "
                    + std::strerror(lastError != 0 ? lastError : ETIMEDOUT) + ".");
    }
    // TCP_NODELAY sends each small request at once instead of holding it for coalescing; keepalive
    // lets the system notice a vanished peer on an idle connection.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(fd_, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);

    ReplyHeader h;
    std::string body;
    // Phase one sends only the hashed user name; its reply must be the challenge of 20 bytes,
    // uncompressed, in one field.
    if (const Outcome o = LoginStep(BuildRequest(kConnect, kLoginPhase1, {LoginUserField(user)}, TimeoutSeconds()), h,
                                    body);
        o != Outcome::Ok)
        return o;
    if (h.packetSize != 20 || h.numFields != 1 || (h.flags & kReplyCompressed))
        return BadReply("the login's challenge is " + std::to_string(h.packetSize) + " bytes in "
                        + std::to_string(h.numFields) + " fields instead of 20 bytes in 1");
    if (const Outcome o =
            LoginStep(BuildRequest(kConnect, kLoginPhase2, {LoginAnswer(body, password)}, TimeoutSeconds()), h, body);
        o != Outcome::Ok)
        return o;
    // A successful phase two answers with an empty packet.
    if (h.packetSize != 0 || h.numFields != 0)
        return BadReply("the login's confirmation carries " + std::to_string(h.packetSize) + " bytes");
    return Outcome::Ok;
}

Session::Outcome Session::LoginStep(const std::string& request, ReplyHeader& h, std::string& body)
{
    // Login replies are small, so they are read under kMaxShortReplyBody rather than the packet
    // limit.
    if (!SendRequest(request) || !Receive(h, body, kMaxShortReplyBody)) {
        // A server that hangs up in the middle of the login is most likely refusing
        // the user name or the password without saying so.
        if (peerClosed_)
            error_ = "The CubeSQL server at " + where_
                + " closed the connection during the login; the user name or the password may be wrong.";
        return Outcome::Failed;
    }
    // The end-of-cursor marker belongs only to a cursor in parts.
    if (h.errorCode == kEndOfChunks)
        return BadReply("an end-of-cursor marker in answer to the login");
    if (h.errorCode != 0) {
        // The server ends the session after a refused login.
        const Outcome o = Refused(h, body);
        const std::string message = error_;
        Fail(message);
        return o;
    }
    return Outcome::Ok;
}

uint32_t Session::TimeoutSeconds() const
{
    // Rounds up to whole seconds for the request header: 10000 ms gives 10, 1500 ms gives 2, and
    // anything from 1 to 1000 ms gives 1.
    return static_cast<uint32_t>((timeouts_.reply.count() + 999) / 1000);
}

Session::Outcome Session::CheckSql(const std::string& sql)
{
    if (fd_ < 0)
        return Fail("Not connected to the CubeSQL server.");
    // The statement is sent ending in a NUL, so an inner NUL would cut it short. It is refused as
    // ServerError without touching the connection.
    if (sql.find('\0') != std::string::npos) {
        error_ = "A statement for the CubeSQL server cannot contain a NUL character.";
        return Outcome::ServerError;
    }
    return Outcome::Ok;
}

Session::Outcome Session::Execute(const std::string& sql)
{
    if (const Outcome o = CheckSql(sql); o != Outcome::Ok)
        return o;
    ReplyHeader h;
    std::string body;
    if (!SendRequest(BuildRequest(kExecute, kNone, {sql + std::string(1, '\0')}, TimeoutSeconds()))
        || !Receive(h, body, kMaxShortReplyBody))
        return Outcome::Failed;
    if (h.errorCode == kEndOfChunks)
        return BadReply("an end-of-cursor marker in answer to a statement");
    if (h.errorCode != 0)
        return Refused(h, body);
    return Outcome::Ok;
}

Session::Outcome Session::Select(const std::string& sql, Cursor& cursor)
{
    // Emptied first, so rows of an earlier query never mix in.
    cursor = Cursor{};
    if (const Outcome o = CheckSql(sql); o != Outcome::Ok)
        return o;
    if (!SendRequest(BuildRequest(kSelect, kNone, {sql + std::string(1, '\0')}, TimeoutSeconds())))
        return Outcome::Failed;

    bool first = true;
    bool partial = false;
    uint64_t received = 0; // everything received for this cursor, uncompressed, headers included
    uint32_t parts = 0; // the cursor's packets received, the end marker not counted
    for (;;) {
        ReplyHeader h;
        std::string body;
        if (!Receive(h, body))
            return Outcome::Failed;
        if (h.errorCode == kEndOfChunks) {
            // Whatever body the marker has was read with it and means nothing.
            if (first)
                return BadReply("an end-of-cursor marker without a cursor");
            return Outcome::Ok;
        }
        // A refusal in the middle of a cursor discards the parts already received.
        if (h.errorCode != 0) {
            cursor = Cursor{};
            return Refused(h, body);
        }
        // Bounds the parts of one cursor, so a server sending parts without rows cannot keep the
        // loop going forever.
        if (++parts > kMaxCursorParts)
            return BadReply("a cursor in more than " + std::to_string(kMaxCursorParts) + " parts");
        std::string expanded, detail;
        if (!ExpandBody(h, std::move(body), expanded, detail))
            return BadReply(detail);
        // Each part's expanded size plus its header is added before the part is parsed.
        received += kHeaderSize + expanded.size();
        if (received > kMaxCursorBytes)
            return BadReply("a cursor above the limit of " + std::to_string(kMaxCursorBytes) + " bytes");
        if (!AddCursorPacket(h, expanded, first, cursor, detail))
            return BadReply(detail);
        // Only the first packet says whether the cursor comes in parts; a cursor in one packet is
        // neither acknowledged nor followed by an end marker.
        if (first)
            partial = (h.flags & kReplyPartial) != 0;
        first = false;
        if (!partial)
            return Outcome::Ok;
        // Each packet of a cursor in parts is acknowledged; the last one is followed
        // by the end-of-cursor marker.
        if (!Send(BuildRequest(kChunk, kChunkOk, {}, TimeoutSeconds())))
            return Outcome::Failed;
    }
}

void Session::Close()
{
    if (fd_ < 0)
        return;
    // Goodbye, then at most a second for the answer, which changes nothing. Like
    // every request it carries the client's time-out.
    const std::string bye = BuildRequest(kClose, kNone, {}, TimeoutSeconds());
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; a short or failed send skips the
    // wait.
    if (::send(fd_, bye.data(), bye.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bye.size())) {
        pollfd p{fd_, POLLIN, 0};
        // The least of the reply limit, one second and what is left of the deadline; a passed
        // deadline gives 0 and no wait at all.
        const auto wait = std::min({timeouts_.reply, std::chrono::milliseconds(1000),
                                    DeadlineLeft(std::chrono::steady_clock::now())});
        if (wait.count() > 0 && ::poll(&p, 1, PollTimeout(wait)) > 0) {
            // At most a header's worth is read and thrown away; the socket is closed either way.
            char header[kHeaderSize];
            (void)::recv(fd_, header, sizeof header, 0);
        }
    }
    ::close(fd_);
    fd_ = -1;
}

bool Session::SendRequest(const std::string& bytes)
{
    if (fd_ < 0) {
        Fail("Not connected to the CubeSQL server.");
        return false;
    }
    // Every reply has been read whole, so nothing may be waiting now: bytes that
    // are would be taken for the answer to this request, and every later answer
    // would be one behind. A server that hung up meanwhile is told by Send.
    pollfd p{fd_, POLLIN, 0};
    // A zero-time poll looks for stray bytes, and MSG_PEEK leaves them in place. A recv of 0, the
    // peer having hung up, is left for Send to report.
    if (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
        char byte = 0;
        if (::recv(fd_, &byte, 1, MSG_PEEK) > 0) {
            BadReply("bytes that answer no request (a reply out of step with the requests)");
            return false;
        }
    }
    // The clock for the whole limit and for the pace starts here for each request. Select sends
    // its acknowledgements through Send directly, so a cursor in parts stays under one whole limit
    // counted from its SELECT.
    requestSent_ = std::chrono::steady_clock::now();
    firstByte_.reset();
    recent_.clear();
    recentBytes_ = 0;
    return Send(bytes);
}

bool Session::CheckPace(std::chrono::steady_clock::time_point now)
{
    using std::chrono::duration_cast;
    using std::chrono::milliseconds;
    if (!CheckWhole(now, false))
        return false;
    const auto elapsed = duration_cast<milliseconds>(now - requestSent_);
    // The pace is judged only once the reply has taken longer than the reply limit and some byte
    // has come; until then only the whole limit and the deadline apply.
    if (elapsed <= timeouts_.reply || !firstByte_)
        return true;
    // The window covers the last paceWindow but never starts before the first byte; samples at or
    // before its start leave the running sum.
    const auto windowStart = std::max(now - timeouts_.paceWindow, *firstByte_);
    while (!recent_.empty() && recent_.front().at <= windowStart) {
        recentBytes_ -= recent_.front().bytes;
        recent_.pop_front();
    }
    // A window just opened says nothing yet about the pace, and one without a byte
    // is silence, which the limit on each wait judges.
    const auto window = duration_cast<milliseconds>(now - windowStart);
    if (window < timeouts_.paceWindow / 10 || recentBytes_ == 0)
        return true;
    // Compares bytes × 1000 with rate × milliseconds to avoid dividing: at 1000 bytes a second
    // over a 5000 ms window, at least 5000 bytes must have come.
    if (recentBytes_ * 1000 >= static_cast<uint64_t>(timeouts_.minBytesPerSecond) * static_cast<uint64_t>(window.count()))
        return true;
    Fail("The CubeSQL server at " + where_ + " is sending its reply too slowly: " + std::to_string(recentBytes_)
         + " bytes in the last " + Duration(window) + ", while a reply that takes longer than " + Duration(timeouts_.reply)
         + " must bring at least " + std::to_string(timeouts_.minBytesPerSecond) + " bytes a second.");
    return false;
}

bool Session::Send(const std::string& bytes)
{
    if (fd_ < 0) {
        Fail("Not connected to the CubeSQL server.");
        return false;
    }
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    size_t sent = 0;
    auto lastTaken = Clock::now(); // the start of the sending, or the last bytes the server took
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a closed peer into EPIPE instead of SIGPIPE.
        const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            lastTaken = Clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A server that takes the request slowly is held to the limits of the
            // exchange as a whole, not only to the limit of each wait.
            const auto now = Clock::now();
            if (!CheckWhole(now, true))
                return false;
            // Measured since the server last took bytes, so a slow but steady server is judged by
            // the whole limit, not by this one.
            const auto stalled = std::chrono::duration_cast<milliseconds>(now - lastTaken);
            if (stalled >= timeouts_.reply) {
                Fail("The CubeSQL server at " + where_ + " took no data for " + Duration(timeouts_.reply) + ".");
                return false;
            }
            const auto wholeLeft = timeouts_.whole - std::chrono::duration_cast<milliseconds>(now - requestSent_);
            // The poll waits no longer than the first limit to run out, and at least 1 ms.
            const milliseconds wait = std::min({timeouts_.reply - stalled, wholeLeft, DeadlineLeft(now)});
            pollfd p{fd_, POLLOUT, 0};
            (void)::poll(&p, 1, PollTimeout(std::max(milliseconds(1), wait)));
            continue;
        }
        const int err = errno;
        if (err == EPIPE || err == ECONNRESET) {
            Fail("The CubeSQL server at " + where_ + " closed the connection.");
            // Lets LoginStep tell a hang-up from other failures.
            peerClosed_ = true;
        }
        else
            Fail("The connection to the CubeSQL server at " + where_ + " failed: " + std::strerror(err) + ".");
        return false;
    }
    return true;
}

bool Session::ReadExactly(char* out, size_t n, bool midPacket)
{
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    size_t got = 0;
    auto waitingSince = Clock::now(); // the start of this wait, or the last byte
    // The pace of a slow reply is looked at between reads, some ten times a window.
    const milliseconds slice = std::max(milliseconds(10), timeouts_.paceWindow / 10);
    while (got < n) {
        const auto now = Clock::now();
        // Checked before each poll, so the whole limit, the deadline and the pace hold even while
        // bytes keep trickling in.
        if (!CheckPace(now))
            return false;
        const auto silent = std::chrono::duration_cast<milliseconds>(now - waitingSince);
        // silent restarts at every byte received, so this limit bounds each gap, not the whole
        // read.
        if (silent >= timeouts_.reply) {
            Fail("The CubeSQL server at " + where_ + " did not answer within " + Duration(timeouts_.reply) + ".");
            return false;
        }
        const milliseconds left = std::min({timeouts_.reply - silent,
                                            timeouts_.whole - std::chrono::duration_cast<milliseconds>(now - requestSent_),
                                            DeadlineLeft(now)});
        pollfd p{fd_, POLLIN, 0};
        const int rc = ::poll(&p, 1, PollTimeout(std::max(milliseconds(1), std::min(left, slice))));
        // A poll that times out only ends a slice, and the loop checks the limits again.
        if (rc == 0 || (rc < 0 && errno == EINTR))
            continue;
        // A poll error other than EINTR gives r = -1 and leaves poll's errno for the checks below.
        const ssize_t r = rc < 0 ? -1 : ::recv(fd_, out + got, n - got, 0);
        if (r > 0) {
            got += static_cast<size_t>(r);
            waitingSince = Clock::now();
            if (!firstByte_)
                firstByte_ = waitingSince;
            // Each read is logged with its time, for the pace window.
            recent_.push_back({waitingSince, static_cast<size_t>(r)});
            recentBytes_ += static_cast<uint64_t>(r);
            continue;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        // A peer closing before a packet starts is a plain hang-up, noted in peerClosed_; closing
        // inside a header or a body makes the reply malformed.
        if (r == 0 || errno == ECONNRESET) {
            if (midPacket || got > 0) {
                BadReply("a packet cut short: the connection closed in the middle of it");
            } else {
                Fail("The CubeSQL server at " + where_ + " closed the connection.");
                peerClosed_ = true;
            }
            return false;
        }
        Fail("The connection to the CubeSQL server at " + where_ + " failed: " + std::strerror(errno) + ".");
        return false;
    }
    return true;
}

bool Session::Receive(ReplyHeader& header, std::string& body, uint32_t maxBody)
{
    if (fd_ < 0) {
        Fail("Not connected to the CubeSQL server.");
        return false;
    }
    // The header is read first to learn the body's size; maxBody, smaller for login and statement
    // replies, caps it before the body is allocated.
    std::string raw(kHeaderSize, '\0');
    if (!ReadExactly(raw.data(), raw.size(), false))
        return false;
    std::string detail;
    if (!ParseReplyHeader(raw, header, detail)) {
        BadReply(detail);
        return false;
    }
    if (header.packetSize > maxBody) {
        BadReply("a reply of " + std::to_string(header.packetSize) + " bytes where one of at most "
                 + std::to_string(maxBody) + " was expected");
        return false;
    }
    body.assign(header.packetSize, '\0');
    // The body counts as begun even before its first byte, so a hang-up right after the header is
    // reported as a cut packet.
    if (!ReadExactly(body.data(), body.size(), true))
        return false;
    return true;
}

} // namespace platform::cubesql
