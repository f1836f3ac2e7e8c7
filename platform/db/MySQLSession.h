#pragma once
// What the files of the MariaDB/MySQL driver share: the time-outs, what identifies a
// session, one physical connection, and the server's address as messages show it.
// Not part of the runtime's interface: only the driver's own files include it.
#include "platform/db/MySQLCommunityServer.h"
#include "platform/db/MySQLWatch.h"

#include <mysql.h>

#include <chrono>
#include <memory>
#include <string>
#include <tuple>

namespace platform::mysql {

// Time-outs in seconds: connecting (a pooled session's re-authentication included),
// and each read or write of a query. A test may shorten them.
struct Timeouts {
    unsigned int connect = 5;
    unsigned int read = 10;
    unsigned int write = 10;
};

Timeouts& CurrentTimeouts();

// Everything that identifies a pooled session, apart from the password. The password
// is not part of the key and is not kept by the pool: a session is only ever handed
// out after the server has accepted the password of the Connect that takes it
// (change-user), so a wrong or outdated password fails exactly as on a new
// connection, and the pool holds no copy of any password in plain text or in a form
// that could be tried offline. (The client library keeps its own copy inside each
// open session, as for any open connection.)
struct Key {
    std::string host;          // as given to the library ("localhost" for an empty host with a port)
    unsigned int port = 0;     // 0: the library's default
    bool tcp = false;          // a port was written: TCP even to "localhost"
    std::string user;
    std::string database;

    bool operator==(const Key& o) const
    {
        return std::tie(host, port, tcp, user, database) == std::tie(o.host, o.port, o.tcp, o.user, o.database);
    }
};

// The address as the user reads it: "host:port", "[v6]:port".
std::string Address(const Key& key);

// Reached over TCP (not the local socket)?
bool OverTcp(const Key& key);

// Did the library lose the connection (rather than the server refusing something)?
bool IsConnectionLost(unsigned int err);

// "1 second", "5 seconds": a time limit as messages name it.
std::string SecondsText(unsigned int seconds);

std::string NoAnswerMessage(const Key& key, unsigned int seconds = CurrentTimeouts().connect);

} // namespace platform::mysql

namespace platform {

struct MySQLCommunityServer::Connection {
    MYSQL* mysql = nullptr;
    mysql::Key key;
    // False once the connection may carry session state of its own (a query given to
    // SQLSelect) or has lost the server: it is then closed instead of pooled.
    bool reusable = true;
    mysql::Clock::time_point idleSince;
    // Why the connection was given up in the middle of an exchange ("" while it is
    // sound): the rest of that reply is never read, so nothing else is asked on it.
    std::string givenUp;
    // The socket as the watches of the connection's exchanges see it (see MySQLWatch.h).
    mysql::WatchedSocket socket;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        if (mysql)
            mysql_close(mysql);
    }
};

} // namespace platform

namespace platform::mysql {

using ConnectionPtr = std::unique_ptr<MySQLCommunityServer::Connection>;

} // namespace platform::mysql
