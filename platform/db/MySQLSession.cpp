/*
 * Helpers the driver's files share: the process-wide time-outs, the server's address as messages
 * show it, whether a key goes over TCP, and which library errors mean a lost connection.
 */
#include "platform/db/MySQLSession.h"

#include "platform/db/ServerAddress.h"

#include <errmsg.h>

namespace platform::mysql {

Timeouts& CurrentTimeouts()
{
    static Timeouts t;
    return t;
}

std::string Address(const Key& key)
{
    // A port of 0 leaves the choice to the library, so messages show MYSQL_PORT instead, and an
    // empty host shows as localhost.
    const unsigned int port = key.port ? key.port : MYSQL_PORT;
    return ServerAddress::Display(key.host.empty() ? "localhost" : key.host, port);
}

bool OverTcp(const Key& key)
{
    // An empty host or "localhost" uses the local socket unless a port was written; any other host
    // always uses TCP.
    return key.tcp || (!key.host.empty() && key.host != "localhost");
}

bool IsConnectionLost(unsigned int err)
{
    return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR
        || err == CR_CONN_HOST_ERROR || err == CR_ERR_NET_READ || err == CR_ERR_NET_WRITE;
}

std::string SecondsText(unsigned int seconds)
{
    // For example, 1 gives "1 second" and 0 gives "0 seconds".
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

std::string NoAnswerMessage(const Key& key, unsigned int seconds)
{
    return "The server at " + Address(key) + " did not answer within " + SecondsText(seconds) + ".";
}

} // namespace platform::mysql
