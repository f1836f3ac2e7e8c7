#include "platform/db/MySQLExchange.h"

#include "platform/db/Database.h"

#include <errmsg.h>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace platform::mysql {

bool Await(MYSQL* m, int& status, Clock::time_point deadline, bool& libraryTimedOut, const std::function<int(int)>& resume)
{
    while (status != 0) {
        const auto now = Clock::now();
        if (now >= deadline)
            return false; // never earlier: a caller may rely on the deadline having passed
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int wait = static_cast<int>(std::min<long long>(left, 1 << 30));
        // Whose limit ends this wait: the library's time-out, or the deadline.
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
                continue; // the deadline is checked above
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
    return true;
}

namespace {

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

// The pace of a reply's rows (see kLeastRate): spans of the time limit, the first from
// the arrival of the reply's head; every span that ends before the reply does must
// have brought its share of bytes.
class Pace {
public:
    explicit Pace(std::chrono::seconds span) : span_(span), end_(Clock::now() + span) {}

    Clock::time_point SpanEnd() const { return end_; }
    void Add(uint64_t bytes) { bytes_ += bytes; }

    // At the end of a span: false when too little came in it; else the next span begins.
    bool NextSpan()
    {
        if (bytes_ - bytesAtStart_ < kLeastRate * static_cast<uint64_t>(span_.count()))
            return false;
        bytesAtStart_ = bytes_;
        end_ = Clock::now() + span_;
        return true;
    }

private:
    std::chrono::seconds span_;
    Clock::time_point end_;
    uint64_t bytes_ = 0;
    uint64_t bytesAtStart_ = 0;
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
        + std::to_string(CurrentTimeouts().read) + " seconds";
}

std::string ReplyTimeText()
{
    return "it did not end within " + std::to_string(kReplyTimes * CurrentTimeouts().read) + " seconds";
}

// Reads the rows of `res` (mysql_use_result) one by one at the pace asked for, and
// before `replyEnd`, handing each with its lengths to `take`, which returns false to
// stop (the connection is then given up: `take` has set `error`). On failure returns
// false and sets `error`.
template <class Take>
bool ReadRows(MySQLCommunityServer::Connection& c, MYSQL_RES* res, Clock::time_point replyEnd, std::string& error,
              Take&& take)
{
    MYSQL* m = c.mysql;
    Pace pace(std::chrono::seconds(CurrentTimeouts().read));
    const unsigned int n = mysql_num_fields(res);
    bool timedOut = false;
    for (;;) {
        MYSQL_ROW r = nullptr;
        int status = mysql_fetch_row_start(&r, res);
        while (!Await(m, status, std::min(pace.SpanEnd(), replyEnd), timedOut,
                      [&](int ready) { return mysql_fetch_row_cont(&r, res, ready); })) {
            if (Clock::now() >= replyEnd) {
                error = GiveUp(c, res, SlowReplyMessage(c.key, ReplyTimeText()));
                return false;
            }
            if (!pace.NextSpan()) {
                error = GiveUp(c, res, SlowReplyMessage(c.key, PaceText()));
                return false;
            }
        }
        if (!r)
            break;
        if (Clock::now() >= replyEnd) { // rows that came without a wait
            error = GiveUp(c, res, SlowReplyMessage(c.key, ReplyTimeText()));
            return false;
        }
        const unsigned long* lengths = mysql_fetch_lengths(res);
        uint64_t bytes = 4;
        for (unsigned int i = 0; i < n; ++i)
            bytes += 1 + lengths[i];
        pace.Add(bytes);
        if (!take(r, lengths)) {
            GiveUp(c, res, error);
            return false;
        }
    }
    const unsigned int err = mysql_errno(m);
    mysql_free_result(res); // at its end (or failed): nothing left to read
    if (err) {
        error = timedOut ? NoAnswerMessage(c.key, CurrentTimeouts().read) : mysql_error(m);
        c.reusable = false;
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
    int status = mysql_real_query_start(&failed, m, sql.data(), static_cast<unsigned long>(sql.size()));
    if (!Await(m, status, Clock::now() + replyTime, timedOut,
               [&](int ready) { return mysql_real_query_cont(&failed, m, ready); })) {
        error = GiveUp(c, nullptr,
                       SlowReplyMessage(c.key, "its head did not arrive within " + std::to_string(replyTime.count())
                                            + " seconds"));
        return false;
    }
    if (failed) {
        error = timedOut ? NoAnswerMessage(c.key, CurrentTimeouts().read) : mysql_error(m);
        if (timedOut || IsConnectionLost(mysql_errno(m)))
            c.reusable = false;
        return false;
    }
    if (mysql_field_count(m) == 0)
        return true; // a statement without a result set
    MYSQL_RES* res = mysql_use_result(m);
    if (!res) {
        error = mysql_error(m);
        c.reusable = false;
        return false;
    }
    ResultCost cost;
    const unsigned int n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned int i = 0; i < n; ++i) {
        cost.AddColumn(fields[i]);
        // A column's name is the server's text (an alias may be of any length).
        columns.push_back(CapServerText(std::string(fields[i].name, fields[i].name_length)));
    }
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
    // Anything but a single result set (a procedure's further results and closing
    // status) is read and dropped, within the time limit of the whole reply.
    while (mysql_more_results(m)) {
        int next = 0;
        status = mysql_next_result_start(&next, m);
        if (!Await(m, status, replyEnd, timedOut,
                   [&](int ready) { return mysql_next_result_cont(&next, m, ready); })) {
            error = GiveUp(c, nullptr, SlowReplyMessage(c.key, ReplyTimeText()));
            rows.clear();
            return false;
        }
        if (next != 0) {
            c.reusable = next < 0 && c.reusable;
            break;
        }
        MYSQL_RES* more = mysql_field_count(m) ? mysql_use_result(m) : nullptr;
        if (more && !ReadRows(c, more, replyEnd, error, [](MYSQL_ROW, const unsigned long*) { return true; })) {
            rows.clear();
            return false;
        }
    }
    return true;
}

} // namespace platform::mysql
