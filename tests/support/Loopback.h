#pragma once
// Loopback sockets and addresses for the tests' own servers and scripted lookups.
#include "platform/db/HostLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace testing_support {

// A socket listening on 127.0.0.1 at a port the system chose, written to `address`;
// -1 when it cannot be made.
inline int ListenOnLoopback(int backlog, sockaddr_in& address)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(fd, backlog) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// 127.0.0.1 at `port`, as a name lookup hands it over.
inline platform::HostAddress LoopbackAddress(uint16_t port)
{
    platform::HostAddress h;
    auto* in = reinterpret_cast<sockaddr_in*>(&h.address);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    h.length = sizeof(sockaddr_in);
    return h;
}

} // namespace testing_support
