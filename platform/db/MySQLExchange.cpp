#include "platform/db/MySQLExchange.h"

#include "platform/db/Database.h"

#include <errmsg.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace platform::mysql {

bool Await(MYSQL* m, int& status, ExchangeWatch& watch, bool& libraryTimedOut, const std::function<int(int)>& resume)
{
    while (status != 0) {
        watch.Attach(mysql_get_socket(m)); // known once a new session's connect has begun
        if (watch.Check() != ExchangeWatch::Broken::None)
            return false; // never before a limit is broken: a caller may rely on that
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(watch.NextCheck() - Clock::now()).count();
        int wait = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        // Whose limit ends this wait: the library's time-out, or the watch's next check.
        bool libraryLimit = false;
        if (status & MYSQL_WAIT_TIMEOUT) {
            const auto limit = static_cast<long long>(mysql_get_timeout_value_ms(m));
            if (limit <= wait) {
                wait = static_cast<int>(limit);
                libraryLimit = true;
            }
        }
        pollfd p{mysql_get_socket(m), 0, 0};
        if (status & MYSQL_WAIT_READ)
            p.events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE)
            p.events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT)
            p.events |= POLLPRI;
        const int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        int ready = 0;
        if (n == 0) {
            if (!libraryLimit)
                continue; // the watch is checked above
            ready = MYSQL_WAIT_TIMEOUT;
            libraryTimedOut = true;
        } else {
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
                ready |= MYSQL_WAIT_READ;
            if (p.revents & (POLLOUT | POLLHUP | POLLERR))
                ready |= MYSQL_WAIT_WRITE;
            if (p.revents & POLLPRI)
                ready |= MYSQL_WAIT_EXCEPT;
        }
        status = resume(ready);
    }
    // The call may have ended because the watchdog shut the socket: a lost connection
    // that is in truth a broken limit.
    return watch.Verdict() == ExchangeWatch::Broken::None;
}

bool PacketTooLarge(MYSQL* m)
{
    const unsigned int err = mysql_errno(m);
    return err == CR_NET_PACKET_TOO_LARGE || (err == CR_SERVER_LOST && m->net.error == 1);
}

std::string PacketTooLargeMessage(const Key& key)
{
    return "The server at " + Address(key) + " sent a packet larger than " + std::to_string(kMaxPacket >> 20)
        + " MiB, the most this program takes; the connection was given up.";
}

std::string UnwatchedMessage(const Key& key)
{
    return "The program could not start the thread that keeps the time limits of its exchanges with the server at "
        + Address(key) + " (the system allows no more threads), so the exchange was not started.";
}

namespace {

// The message of a call that failed in the library: its own time-out of one read, a
// packet over kMaxPacket, or the library's own words.
std::string LibraryFailureMessage(MySQLCommunityServer::Connection& c, bool timedOut)
{
    if (timedOut)
        return NoAnswerMessage(c.key, CurrentTimeouts().read);
    if (PacketTooLarge(c.mysql))
        return PacketTooLargeMessage(c.key);
    return mysql_error(c.mysql);
}

std::string SlowReplyMessage(const Key& key, const std::string& how)
{
    return "The server at " + Address(key) + " sent its reply too slowly (" + how
        + "); the connection was given up.";
}

std::string TooLargeMessage(const Key& key, uint64_t rows)
{
    return "The server at " + Address(key) + " sent a result too large to keep (more than "
        + std::to_string(kMaxStoredBytes >> 20) + " MiB once stored, reached after " + std::to_string(rows)
        + " rows); the rest was not read and the connection was given up.";
}

std::string HeadTooLargeMessage(const Key& key)
{
    return "The server at " + Address(key) + " sent column definitions too large to keep (more than "
        + std::to_string(kMaxStoredBytes >> 20) + " MiB once stored, or " + std::to_string(kMaxHeadBytes >> 20)
        + " MiB as sent); the rest was not read and the connection was given up.";
}

Variant FieldValue(const MYSQL_FIELD& f, const char* data, unsigned long len)
{
    if (!data)
        return Variant();
    const char* end = data + len;
    switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
        int64_t v = 0;
        const auto res = std::from_chars(data, end, v);
        if (res.ec == std::errc() && res.ptr == end)
            return Variant(v);
        break; // an unsigned value above the int64 range stays text
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
        double v = 0;
        const auto res = std::from_chars(data, end, v);
        if (res.ec == std::errc() && res.ptr == end)
            return Variant(v);
        break;
    }
    default:
        break;
    }
    return Variant(std::string(data, len));
}

// What a result costs once kept, estimated from above: this program's rows (as a
// record set keeps them, StoredRowCost) and what the library holds for the result
// (its column definitions, the current row).
// A reply a few bytes per row long may cost a hundred times that once kept, so it is
// what is kept that is counted, not what crossed the wire.
class ResultCost {
public:
    void AddColumn(const MYSQL_FIELD& f)
    {
        bytes_ += sizeof(std::string) + StoredTextCost(f.name_length); // this program's column name
        bytes_ += sizeof(MYSQL_FIELD) + f.name_length + f.org_name_length + f.table_length + f.org_table_length
            + f.db_length + f.catalog_length + f.def_length + 7 + 2 * sizeof(void*); // the library's
    }

    void AddRow(unsigned int fields, const unsigned long* lengths)
    {
        bytes_ += StoredRowCost(fields);
        for (unsigned int i = 0; i < fields; ++i)
            bytes_ += StoredTextCost(lengths[i]);
    }

    bool Over() const { return bytes_ > kMaxStoredBytes; }

private:
    uint64_t bytes_ = 0;
};

// Gives the connection up in the middle of a reply (too slow, too large): its socket
// is shut, so the rest of the reply is never read (freeing an unfinished result would
// otherwise read it to its end, for as long as the server keeps sending) and nothing
// more is asked on the connection. `res`: the unfinished result, freed here. Returns
// `why`.
std::string GiveUp(MySQLCommunityServer::Connection& c, MYSQL_RES* res, const std::string& why)
{
    MYSQL* m = c.mysql;
    c.reusable = false;
    c.givenUp = why;
    if (m->net.pvio) // else the library has closed the connection already
        ::shutdown(mysql_get_socket(m), SHUT_RDWR);
    if (res) {
        m->status = MYSQL_STATUS_READY; // the connection is done with: nothing to skip
        mysql_free_result(res);
    }
    return why;
}

std::string PaceText()
{
    return "less than " + std::to_string(kLeastRate / 1024) + " KiB per second after "
        + SecondsText(CurrentTimeouts().read);
}

std::string ReplyTimeText()
{
    return "it did not end within " + SecondsText(kReplyTimes * CurrentTimeouts().read);
}

// The message of a broken limit of a reply's rows.
std::string RowsMessage(const Key& key, ExchangeWatch::Broken broken)
{
    return SlowReplyMessage(key, broken == ExchangeWatch::Broken::Slow ? PaceText() : ReplyTimeText());
}

// Reads the rows of `res` (mysql_use_result) one by one at the pace asked for (from
// now), and before `replyEnd`, handing each with its lengths to `take`, which returns
// false to stop (the connection is then given up: `take` has set `error`). On failure
// returns false and sets `error`.
template <class Take>
bool ReadRows(MySQLCommunityServer::Connection& c, MYSQL_RES* res, Clock::time_point replyEnd, std::string& error,
              Take&& take)
{
    MYSQL* m = c.mysql;
    ExchangeWatch watch(replyEnd, c.socket);
    if (!watch.Watched()) {
        error = GiveUp(c, res, UnwatchedMessage(c.key));
        return false;
    }
    watch.KeepPace(std::chrono::seconds(CurrentTimeouts().read), kLeastRate);
    const unsigned int n = mysql_num_fields(res);
    bool timedOut = false;
    for (;;) {
        MYSQL_ROW r = nullptr;
        int status = mysql_fetch_row_start(&r, res);
        if (!Await(m, status, watch, timedOut, [&](int ready) { return mysql_fetch_row_cont(&r, res, ready); })) {
            error = GiveUp(c, res, RowsMessage(c.key, watch.Verdict()));
            return false;
        }
        if (!r)
            break;
        // Rows that came without a wait (the limits are checked at each wait, and by
        // the watchdog at the moments they fall due).
        if (watch.Check() != ExchangeWatch::Broken::None) {
            error = GiveUp(c, res, RowsMessage(c.key, watch.Verdict()));
            return false;
        }
        const unsigned long* lengths = mysql_fetch_lengths(res);
        uint64_t bytes = 4;
        for (unsigned int i = 0; i < n; ++i)
            bytes += 1 + lengths[i];
        watch.AddRowBytes(bytes);
        if (!take(r, lengths)) {
            GiveUp(c, res, error);
            return false;
        }
    }
    const unsigned int err = mysql_errno(m);
    mysql_free_result(res); // at its end (or failed): nothing left to read
    if (err) {
        error = LibraryFailureMessage(c, timedOut);
        c.reusable = false;
        return false;
    }
    return true;
}

// The message of a reply's head that broke its limits (`broken`: as its watch says).
std::string HeadMessage(const Key& key, ExchangeWatch::Broken broken, std::chrono::seconds replyTime)
{
    if (broken == ExchangeWatch::Broken::TooManyBytes)
        return HeadTooLargeMessage(key);
    return SlowReplyMessage(key, "its head did not arrive within "
                                     + SecondsText(static_cast<unsigned int>(replyTime.count())));
}

// After a call that read a reply's head failed: the message, and whether the
// connection can still be used.
std::string HeadFailure(MySQLCommunityServer::Connection& c, bool timedOut)
{
    if (timedOut || PacketTooLarge(c.mysql) || IsConnectionLost(mysql_errno(c.mysql)))
        c.reusable = false;
    return LibraryFailureMessage(c, timedOut);
}

// The column definitions of a result, now read by the library: what they cost once
// kept, and their names (when `columns` is given). False with the connection given
// up when they cost more than a result may.
bool TakeColumns(MySQLCommunityServer::Connection& c, MYSQL_RES* res, ResultCost& cost,
                 std::vector<std::string>* columns, std::string& error)
{
    const unsigned int n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned int i = 0; i < n; ++i) {
        cost.AddColumn(fields[i]);
        // A column's name is the server's text (an alias may be of any length).
        if (columns)
            columns->push_back(CapServerText(std::string(fields[i].name, fields[i].name_length)));
    }
    if (cost.Over()) {
        error = GiveUp(c, res, HeadTooLargeMessage(c.key));
        return false;
    }
    return true;
}

// Whatever follows the first result (a procedure's further results and its closing
// status) is read and dropped: each further head within the limits of a first one,
// everything within the time limit of the whole reply. An error in a later statement
// fails the query, as a failed first statement does.
bool DropFurtherResults(MySQLCommunityServer::Connection& c, Clock::time_point replyEnd, std::string& error)
{
    MYSQL* m = c.mysql;
    const auto replyTime = std::chrono::seconds(CurrentTimeouts().read);
    while (mysql_more_results(m)) {
        int next = 0;
        bool timedOut = false;
        {
            ExchangeWatch head(std::min(replyEnd, Clock::now() + replyTime), c.socket);
            if (!head.Watched()) {
                error = GiveUp(c, nullptr, UnwatchedMessage(c.key));
                return false;
            }
            head.LimitBytes(kMaxHeadBytes);
            int status = mysql_next_result_start(&next, m);
            if (!Await(m, status, head, timedOut,
                       [&](int ready) { return mysql_next_result_cont(&next, m, ready); })) {
                error = GiveUp(c, nullptr,
                               Clock::now() >= replyEnd && head.Verdict() == ExchangeWatch::Broken::Late
                                   ? SlowReplyMessage(c.key, ReplyTimeText())
                                   : HeadMessage(c.key, head.Verdict(), replyTime));
                return false;
            }
        }
        if (next < 0)
            return true; // nothing more
        if (next > 0) {
            error = HeadFailure(c, timedOut);
            return false;
        }
        if (mysql_field_count(m) == 0)
            continue; // a statement without a result set
        MYSQL_RES* further = mysql_use_result(m);
        if (!further) {
            error = mysql_error(m);
            c.reusable = false;
            return false;
        }
        ResultCost cost;
        if (!TakeColumns(c, further, cost, nullptr, error))
            return false;
        if (!ReadRows(c, further, replyEnd, error, [](MYSQL_ROW, const unsigned long*) { return true; }))
            return false;
    }
    return true;
}

} // namespace

bool RunQuery(MySQLCommunityServer::Connection& c, const std::string& sql, std::vector<std::string>& columns,
              std::vector<RecordSet::Row>& rows, std::string& error)
{
    if (!c.givenUp.empty()) {
        error = "The connection was given up after an earlier reply: " + c.givenUp;
        return false;
    }
    MYSQL* m = c.mysql;
    const auto replyTime = std::chrono::seconds(CurrentTimeouts().read);
    const auto replyEnd = Clock::now() + kReplyTimes * replyTime;
    bool timedOut = false;
    int failed = 0;
    // The head: the query sent, and the column count and definitions read, which the
    // library reads whole before it returns. Its watch ends with it.
    {
        ExchangeWatch head(Clock::now() + replyTime, c.socket);
        if (!head.Watched()) {
            error = UnwatchedMessage(c.key); // nothing was sent: the connection stays usable
            return false;
        }
        head.LimitBytes(kMaxHeadBytes);
        int status = mysql_real_query_start(&failed, m, sql.data(), static_cast<unsigned long>(sql.size()));
        if (!Await(m, status, head, timedOut, [&](int ready) { return mysql_real_query_cont(&failed, m, ready); })) {
            error = GiveUp(c, nullptr, HeadMessage(c.key, head.Verdict(), replyTime));
            return false;
        }
    }
    if (failed) {
        error = HeadFailure(c, timedOut);
        return false;
    }
    if (mysql_field_count(m) != 0) {
        MYSQL_RES* res = mysql_use_result(m);
        if (!res) {
            error = mysql_error(m);
            c.reusable = false;
            return false;
        }
        ResultCost cost;
        if (!TakeColumns(c, res, cost, &columns, error))
            return false;
        const unsigned int n = mysql_num_fields(res);
        const MYSQL_FIELD* fields = mysql_fetch_fields(res);
        const bool read = ReadRows(c, res, replyEnd, error, [&](MYSQL_ROW r, const unsigned long* lengths) {
            cost.AddRow(n, lengths);
            if (cost.Over()) {
                error = TooLargeMessage(c.key, rows.size());
                return false;
            }
            RecordSet::Row row;
            row.reserve(n);
            for (unsigned int i = 0; i < n; ++i)
                row.push_back(FieldValue(fields[i], r[i], lengths[i]));
            rows.push_back(std::move(row));
            return true;
        });
        if (!read) {
            rows.clear();
            rows.shrink_to_fit();
            return false;
        }
    }
    if (!DropFurtherResults(c, replyEnd, error)) {
        rows.clear();
        rows.shrink_to_fit();
        return false;
    }
    return true;
}

} // namespace platform::mysql
