/*
 * Resolves a host name to TCP addresses without waiting past a caller's deadline. A numeric
 * address is parsed at once; any other name is resolved on a detached worker thread, which fills a
 * shared Lookup and signals it, while the caller waits on that signal only until the deadline. A
 * mutex-guarded test hook may replace getaddrinfo on the worker.
 */
#include "platform/db/HostLookup.h"

#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {

namespace {

// Guards g_hook: the hook may be replaced while a lookup copies it, so CurrentHook hands out a
// copy taken under the lock.
std::mutex g_hookLock;
HostLookupFunction g_hook;

HostLookupFunction CurrentHook()
{
    std::lock_guard<std::mutex> lock(g_hookLock);
    return g_hook;
}

// getaddrinfo for TCP; `flags` adds AI_NUMERICHOST for the lookup that must not
// wait for a resolver.
int Resolve(const std::string& host, unsigned int port, int flags, std::vector<HostAddress>& out)
{
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    if (rc != 0)
        return rc;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        // An entry too large for sockaddr_storage is skipped rather than copied past the end of
        // HostAddress.
        if (a->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        HostAddress h;
        std::memcpy(&h.address, a->ai_addr, a->ai_addrlen);
        h.length = a->ai_addrlen;
        out.push_back(h);
    }
    ::freeaddrinfo(found);
    return 0;
}

std::string Failure(const std::string& host, int rc)
{
    return "the name \"" + host + "\" cannot be found (" + gai_strerror(rc) + ")";
}

// What the worker hands back; shared by the worker and the caller, so whichever ends
// last frees it.
struct Lookup {
    std::mutex lock;
    std::condition_variable done;
    bool finished = false;
    int rc = 0;
    std::vector<HostAddress> addresses;
};

} // namespace

void SetHostLookupForTesting(HostLookupFunction lookup)
{
    std::lock_guard<std::mutex> lock(g_hookLock);
    g_hook = std::move(lookup);
}

bool LookUpHost(const std::string& host, unsigned int port, std::chrono::steady_clock::time_point deadline,
                std::vector<HostAddress>& out, std::string& error)
{
    out.clear();
    error.clear();
    if (host.empty() || host.find('\0') != std::string::npos) {
        error = "no valid host name was given";
        return false;
    }
    // A numeric address needs no resolver.
    const int numeric = Resolve(host, port, AI_NUMERICHOST, out);
    // Anything else, such as a name rejected under AI_NUMERICHOST, goes to the resolver; out is
    // cleared so no partial result survives.
    if (numeric == 0 && !out.empty())
        return true;
    out.clear();

    auto lookup = std::make_shared<Lookup>();
    HostLookupFunction hook = CurrentHook();
    try {
        // The worker holds its own shared_ptr and copies of host, port and hook, so a caller that
        // gives up at its deadline leaves it valid data; its result then goes unread.
        std::thread([lookup, hook = std::move(hook), host, port] {
            std::vector<HostAddress> found;
            const int rc = hook ? hook(host, port, found) : Resolve(host, port, 0, found);
            std::lock_guard<std::mutex> lock(lookup->lock);
            lookup->rc = rc;
            lookup->addresses = std::move(found);
            lookup->finished = true;
            lookup->done.notify_all();
        }).detach();
    } catch (const std::system_error& e) {
        error = "the name \"" + host + "\" cannot be looked up: " + e.what();
        return false;
    }

    std::unique_lock<std::mutex> lock(lookup->lock);
    // The predicate makes a notification sent before the wait, or a spurious wakeup, harmless;
    // false means the deadline came while finished was still false.
    if (!lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; })) {
        error = "the name \"" + host + "\" could not be looked up in time";
        return false;
    }
    if (lookup->rc != 0) {
        error = Failure(host, lookup->rc);
        return false;
    }
    // The resolver can succeed while every entry was skipped as oversized, leaving no address.
    if (lookup->addresses.empty()) {
        error = "the name \"" + host + "\" has no address";
        return false;
    }
    out = std::move(lookup->addresses);
    return true;
}

} // namespace platform
