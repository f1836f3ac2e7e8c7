#pragma once
// One exchange with a MariaDB/MySQL server, driven through the library's non-blocking
// calls so that every exchange is bounded as a whole, and every result by what it
// costs once kept.
#include "platform/db/MySQLSession.h"
#include "platform/db/RecordSet.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::mysql {

// Every byte a server sends is untrusted, and the time-outs above bound only each
// single read: a server may send a byte just within each of them for as long as it
// likes. So every exchange has a bound on the whole of it as well:
//  - a new session's login (TCP, TLS, greeting, login method): connect + read seconds;
//    a pooled session's re-authentication: connect seconds;
//  - a query, up to the head of its reply (the column definitions): read seconds;
//  - the rows: once the reply has taken read seconds, at least kLeastRate bytes per
//    second must arrive in every further span of read seconds (as a transfer's
//    low-speed limit does), so that a large result on a slow line is read to its end
//    while a trickle is given up;
//  - a whole reply, from sending the query to its last result: kReplyTimes times
//    read seconds (60 s), so that not even a steady stream holds the program longer;
//  - what a result costs once kept: at most kMaxStoredBytes (see ResultCost).
constexpr uint64_t kLeastRate = 1024; // bytes per second
constexpr unsigned int kReplyTimes = 6;
constexpr uint64_t kMaxStoredBytes = uint64_t{64} << 20;
// The largest packet the library takes from a server: it sets aside a packet's whole
// announced length at once, and keeps that buffer for as long as the session lives
// (pooled sessions too). A row of a schema query is a few hundred bytes.
constexpr unsigned long kMaxPacket = 4ul << 20;

// Waits for the socket as the suspended non-blocking call asks (`status`, as its
// _start or _cont returned) and continues it with `resume(ready)` until the call ends
// (status 0: true) or `deadline` has passed (false; the call stays suspended).
// `libraryTimedOut` is set when the library's own time-out of one read or write ran
// out (the call then ends with an error).
bool Await(MYSQL* m, int& status, Clock::time_point deadline, bool& libraryTimedOut,
           const std::function<int(int)>& resume);

// Runs a query and keeps every row, within the limits of time and size above. On
// failure returns false and sets `error`.
bool RunQuery(MySQLCommunityServer::Connection& c, const std::string& sql, std::vector<std::string>& columns,
              std::vector<RecordSet::Row>& rows, std::string& error);

} // namespace platform::mysql
