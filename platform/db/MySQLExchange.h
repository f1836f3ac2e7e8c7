#pragma once
// One exchange with a MariaDB/MySQL server, driven through the library's non-blocking
// calls so that every exchange is bounded as a whole, and every result by what it
// costs once kept.
#include "platform/db/MySQLSession.h"
#include "platform/db/MySQLWatch.h"
#include "platform/db/RecordSet.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::mysql {

// Every byte a server sends is untrusted, and the time-outs above bound only each
// single read: a server may send a byte just within each of them for as long as it
// likes. So every exchange has a bound on the whole of it as well, on a plain session
// and on a TLS session alike (see MySQLWatch.h for how they are kept inside TLS):
//  - a new session's login (TCP, TLS, greeting, login method): connect + read seconds;
//    a pooled session's re-authentication: connect seconds;
//  - a query, up to the head of its reply (the column definitions): read seconds, and
//    at most kMaxHeadBytes received for it;
//  - the rows: once the reply's head has come, at least kLeastRate bytes per second
//    must arrive on the connection in every span of read seconds (as a transfer's
//    low-speed limit does; the bytes are counted as they arrive, so a single large row
//    counts as much as many small ones), so that a large result on a slow line is read
//    to its end while a trickle is given up;
//  - a whole reply, from sending the query to its last result: kReplyTimes times
//    read seconds (60 s), so that not even a steady stream holds the program longer;
//  - what a result costs once kept, its column definitions included: at most
//    kMaxStoredBytes (see ResultCost).
constexpr uint64_t kLeastRate = 1024; // bytes per second
constexpr unsigned int kReplyTimes = 6;
constexpr uint64_t kMaxStoredBytes = uint64_t{64} << 20;
// The column definitions of a reply are read whole by the library before the driver
// sees any of them, so their cost cannot be counted one by one as rows are: the bytes
// received for the head are bounded instead, while the library reads it. The library
// keeps less than 16 bytes for each byte of a definition (the smallest definition, 23
// bytes with empty names, becomes its packet as read plus a MYSQL_FIELD with copies of
// its texts, some 300 bytes), so a head of kMaxHeadBytes costs less than
// kMaxStoredBytes / 2 even with what arrives between two looks of the watchdog. A real
// head is far smaller: the driver's own queries ask for five columns at most, and even
// the 4,096 columns a table may have, with names of 40 characters, take under 1 MiB.
constexpr uint64_t kMaxHeadBytes = kMaxStoredBytes / 32;
constexpr unsigned long kMaxPacket = 4ul << 20;
// A server's greeting (its first packet) is read before the limit given to the library
// applies: the library takes it up to its own default, less than 1 MiB. A real greeting
// is some 100 bytes.
constexpr unsigned long kMaxGreeting = (1ul << 20) - 1;

// Did the library give the connection up because a packet of the server was larger than
// it takes (kMaxPacket, or kMaxGreeting for the greeting)? It says only that the
// connection was lost, but it leaves its network state marked as failed by a packet's
// size (1) rather than by a failed read or write (2).
bool PacketTooLarge(MYSQL* m);
std::string PacketTooLargeMessage(const Key& key);

// Why an exchange with the server of `key` was not started: there was no watchdog to
// keep its limits (see ExchangeWatch::Watched).
std::string UnwatchedMessage(const Key& key);

// Waits for the socket as the suspended non-blocking call asks (`status`, as its
// _start or _cont returned) and continues it with `resume(ready)` until the call ends
// (status 0: true) or a limit of `watch` is broken (false; the call may still be
// suspended, or it has failed because the watchdog shut the socket, see MySQLWatch.h).
// `libraryTimedOut` is set when the library's own time-out of one read or write ran
// out (the call then ends with an error).
bool Await(MYSQL* m, int& status, ExchangeWatch& watch, bool& libraryTimedOut,
           const std::function<int(int)>& resume);

// Runs a query and keeps every row, within the limits of time and size above. On
// failure returns false and sets `error`.
bool RunQuery(MySQLCommunityServer::Connection& c, const std::string& sql, std::vector<std::string>& columns,
              std::vector<RecordSet::Row>& rows, std::string& error);

} // namespace platform::mysql
