#pragma once
// A server's address as the user types it in a panel: "host", "host:port",
// "[v6]:port", "[v6]", ":port" (no host) or a bare IPv6 address (two or more colons,
// no port). Both network drivers read it the same way.
#include <string>

namespace platform {

struct ServerAddress {
    std::string host;      // without brackets; empty when none was written
    unsigned int port = 0; // 0 when no port was written
    bool hasPort = false;

    // "host:port", or "[v6]:port" for an IPv6 host.
    static std::string Display(const std::string& host, unsigned int port);
};

// False, with `error` set, for an unclosed bracket or a port that is not 1 to 65535.
// `what` names the address in the messages ("host", "CubeSQL server").
bool ParseServerAddress(const std::string& text, const std::string& what, ServerAddress& out, std::string& error);

} // namespace platform
