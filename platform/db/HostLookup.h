#pragma once
// Looking up a server's name within a deadline.
//
// getaddrinfo cannot be told how long it may take: a resolver that does not answer
// holds its caller for the resolver's own time-outs, which may be many seconds. Here
// the lookup of a name runs on a worker thread of its own and the caller waits for it
// only until its deadline; a lookup that has not answered by then is left to finish
// on its own (the worker then drops its result). A numeric address is read at once,
// without a worker.
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace platform {

// One address of a host, with the port already in it, ready for connect().
struct HostAddress {
    sockaddr_storage address{};
    socklen_t length = 0;
};

// The TCP addresses of `host` (a name, or an IPv4 or IPv6 address without brackets)
// at `port`, in the resolver's order. False with `error` set when the name cannot be
// found or has not been found by `deadline`; the messages name the host and begin in
// lower case, for the caller to put after its own words ("... cannot be reached: ").
bool LookUpHost(const std::string& host, unsigned int port, std::chrono::steady_clock::time_point deadline,
                std::vector<HostAddress>& out, std::string& error);

// FOR TESTING ONLY: what looks up a name (never a numeric address) instead of
// getaddrinfo: 0 with `out` filled, or a getaddrinfo error code (EAI_...). It runs on
// the worker thread and may take as long as it likes. An empty function restores
// getaddrinfo.
using HostLookupFunction = std::function<int(const std::string& host, unsigned int port, std::vector<HostAddress>& out)>;
void SetHostLookupForTesting(HostLookupFunction lookup);

} // namespace platform
