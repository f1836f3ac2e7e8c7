/*
 * Parses a server address typed by the user into a host and an optional port, and formats a host
 * and port back for display. Parsing first takes the whole text as the host, then narrows it. A
 * leading bracket means an IPv6 host whose port, if any, follows "]:". Otherwise exactly one colon
 * splits host from port, and two or more leave the text as a bare host.
 */
#include "platform/db/ServerAddress.h"

#include <charconv>

namespace platform {

std::string ServerAddress::Display(const std::string& host, unsigned int port)
{
    // Any colon marks an IPv6 host, which is bracketed so the port's colon stays apart: "::1" with
    // 5432 gives "[::1]:5432".
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool ParseServerAddress(const std::string& text, const std::string& what, ServerAddress& out, std::string& error)
{
    // Resetting out first keeps no port or flag from an earlier value.
    out = ServerAddress{};
    out.host = text;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        // After the closing bracket only the end of the text or a colon may follow, so "[::1]x" is
        // refused, while "[::1]:" gets through here and fails below on its empty port.
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            error = "The " + what + " \"" + text + "\" is not valid: write an IPv6 address as [address]:port.";
            return false;
        }
        out.host = text.substr(1, close - 1);
        out.hasPort = close + 1 < text.size();
        if (out.hasPort)
            portText = text.substr(close + 2);
    } else {
        const auto colon = text.find(':');
        // Two or more colons without brackets: an IPv6 address without a port.
        out.hasPort = colon != std::string::npos && text.find(':', colon + 1) == std::string::npos;
        if (out.hasPort) {
            // ":5432" gives an empty host with port 5432.
            out.host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        }
    }
    if (!out.hasPort)
        return true;
    unsigned int p = 0;
    const char* b = portText.data();
    const char* e = b + portText.size();
    const auto res = std::from_chars(b, e, p);
    // from_chars on an unsigned value takes no sign and reports overflow, and the end-pointer test
    // refuses trailing text such as "80a".
    if (portText.empty() || res.ec != std::errc() || res.ptr != e || p == 0 || p > 65535) {
        error = "The port in \"" + text + "\" is not valid: write the " + what + " as host:port with a port from 1 to 65535.";
        return false;
    }
    out.port = p;
    return true;
}

} // namespace platform
