#pragma once
// A scripted CubeSQL server for tests of the client: it listens on a loopback port,
// reads each request and answers with the next bytes of its script, so a test can
// send replies no real server would (cut short, oversized, garbled) and see what
// the client asked. Plus builders for reply packets.
#include "platform/db/Database.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport::cubesqlfake {

inline std::string Unhex(const std::string& hex)
{
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

inline void Put32(std::string& out, uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

inline std::string Be32(std::initializer_list<uint32_t> values)
{
    std::string out;
    for (uint32_t v : values)
        Put32(out, v);
    return out;
}

// A reply header as a server sends it.
struct H {
    uint32_t size = 0;
    uint16_t error = 0;
    uint8_t flags = 0;
    uint32_t expanded = 0;
    uint32_t rows = 0;
    uint32_t cols = 0;
    uint32_t numFields = 0;
    uint8_t encrypted = 0;

    std::string Bytes() const
    {
        std::string out = "SQLS";
        Put32(out, size);
        out += static_cast<char>(error >> 8);
        out += static_cast<char>(error & 0xFF);
        out += static_cast<char>(flags);
        out += static_cast<char>(encrypted);
        Put32(out, expanded);
        Put32(out, rows);
        Put32(out, cols);
        Put32(out, numFields);
        out.append(4, '\0');
        return out;
    }
};

inline std::string Packet(H h, const std::string& body)
{
    h.size = static_cast<uint32_t>(body.size());
    return h.Bytes() + body;
}

inline std::string Ok()
{
    return H{}.Bytes();
}

inline std::string ErrorReply(uint16_t code, const std::string& message)
{
    H h;
    h.error = code;
    return Packet(h, message);
}

inline std::string Compressed(const std::string& body)
{
    uLongf n = compressBound(body.size());
    std::string out(n, '\0');
    EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(body.data()),
                       body.size()),
              Z_OK);
    out.resize(n);
    return out;
}

// The captured reply to SELECT 1 AS a, NULL AS b, 'xy' AS c.

// --- a scripted fake server ----------------------------------------------------------

// Listens on a loopback port and answers each request it reads with the next
// scripted answer; then it closes the connection, or keeps silent when the answer
// says so. It records the command and selector of every request it read.
class FakeServer {
public:
    struct Answer {
        std::string bytes;
        // RepeatForever answers this and every later request with the same bytes.
        enum { Continue, CloseAfter, SilentAfter, RepeatForever } then = Continue;
        // Sent `step` bytes at a time with this pause between, when not zero.
        std::chrono::milliseconds pause{0};
        size_t step = 1;
        // Waited before the first byte is sent.
        std::chrono::milliseconds delay{0};
    };

    explicit FakeServer(std::vector<Answer> script) : script_(std::move(script))
    {
        sockaddr_in a{};
        listen_ = testing_support::ListenOnLoopback(4, a);
        EXPECT_GE(listen_, 0) << "no loopback listener";
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }

    ~FakeServer()
    {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }

    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    // Reads requests `step` bytes at a time with `pause` between, through a small
    // receive buffer: a server that takes a large request slowly. Call it before the
    // client connects.
    void ReadSlowly(size_t step, std::chrono::milliseconds pause)
    {
        readStep_ = step;
        readPause_ = pause;
    }

    // "command/selector" of every request read, in order.
    std::vector<std::string> Requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

    // Every request read, header and body, byte for byte.
    std::vector<std::string> RawRequests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return raw_;
    }

private:
    bool ReadAll(int fd, char* out, size_t n)
    {
        size_t got = 0;
        while (got < n && !stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const size_t step = readStep_ > 0 ? std::min<size_t>(readStep_, n - got) : n - got;
            const ssize_t r = ::recv(fd, out + got, step, 0);
            if (r <= 0)
                return false;
            got += static_cast<size_t>(r);
            if (readStep_ > 0)
                std::this_thread::sleep_for(readPause_.load());
        }
        return got == n;
    }

    bool SendAnswer(int fd, const Answer& a)
    {
        // Up to a deadline, not a count of short sleeps: on a busy machine each sleep
        // takes longer than asked, and the delays would add up to more than the script says.
        const auto sendAt = std::chrono::steady_clock::now() + a.delay;
        while (!stop_ && std::chrono::steady_clock::now() < sendAt)
            std::this_thread::sleep_for(
                std::min<std::chrono::steady_clock::duration>(std::chrono::milliseconds(10),
                                                              sendAt - std::chrono::steady_clock::now()));
        if (a.pause.count() == 0)
            return a.bytes.empty() || ::send(fd, a.bytes.data(), a.bytes.size(), MSG_NOSIGNAL) >= 0;
        for (size_t at = 0; at < a.bytes.size() && !stop_; at += a.step) {
            const size_t n = std::min(a.step, a.bytes.size() - at);
            if (::send(fd, a.bytes.data() + at, n, MSG_NOSIGNAL) < 0)
                return false;
            std::this_thread::sleep_for(a.pause);
        }
        return true;
    }

    void Run()
    {
        int fd = -1;
        while (!stop_ && fd < 0) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                fd = ::accept(listen_, nullptr, nullptr);
        }
        if (fd >= 0 && readStep_ > 0) {
            const int small = 16 * 1024;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        }
        size_t next = 0;
        while (fd >= 0 && !stop_) {
            char header[32];
            if (!ReadAll(fd, header, sizeof header))
                break;
            const uint32_t size = (static_cast<uint32_t>(static_cast<unsigned char>(header[4])) << 24)
                | (static_cast<uint32_t>(static_cast<unsigned char>(header[5])) << 16)
                | (static_cast<uint32_t>(static_cast<unsigned char>(header[6])) << 8)
                | static_cast<unsigned char>(header[7]);
            std::string body(size, '\0');
            if (!ReadAll(fd, body.data(), size))
                break;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(std::to_string(static_cast<unsigned char>(header[8])) + "/"
                                    + std::to_string(static_cast<unsigned char>(header[9])));
                raw_.push_back(std::string(header, sizeof header) + body);
            }
            if (next >= script_.size())
                break;
            const Answer& a = script_[next];
            if (a.then != Answer::RepeatForever)
                ++next;
            if (!SendAnswer(fd, a))
                break;
            if (a.then == Answer::CloseAfter)
                break;
            if (a.then == Answer::SilentAfter) {
                while (!stop_)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        if (fd >= 0)
            ::close(fd);
    }

    std::vector<Answer> script_;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<size_t> readStep_{0};
    std::atomic<std::chrono::milliseconds> readPause_{std::chrono::milliseconds(0)};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<std::string> raw_;
};

using A = FakeServer::Answer;

// A loopback port that was free a moment ago: nothing listens there.
inline uint16_t FreePort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

// The challenge of a login: 20 bytes in one field.
inline std::string Challenge()
{
    H h;
    h.numFields = 1;
    return Packet(h, std::string(20, '\x5a'));
}

// The settings of a connection to the fake server (whose logins the script answers).
inline void Settings(platform::Database& db, const FakeServer& server)
{
    db.Host(server.Host());
    db.DatabaseName("shop.sqlite");
    db.UserName("brelvo");
    db.Password("pw");
}

// A login and the choice of the database, all accepted.
inline std::vector<A> LoggedIn(std::vector<A> then)
{
    std::vector<A> script{{Challenge()}, {Ok()}, {Ok()}};
    script.insert(script.end(), then.begin(), then.end());
    return script;
}

// One cursor packet: types (first packet only), sizes, names (first only), data.
inline std::string CursorBody(const std::vector<int32_t>& types, const std::vector<std::string>& names,
                       const std::vector<std::vector<std::optional<std::string>>>& rows, bool first,
                       const std::vector<std::string>& tables = {})
{
    std::string out;
    if (first)
        for (int32_t t : types)
            Put32(out, static_cast<uint32_t>(t));
    for (const auto& r : rows)
        for (const auto& f : r)
            Put32(out, f ? static_cast<uint32_t>(f->size()) : 0xFFFFFFFFu);
    if (first) {
        for (const auto& n : names)
            out += n + std::string(1, '\0');
        for (const auto& t : tables)
            out += t + std::string(1, '\0');
    }
    for (const auto& r : rows)
        for (const auto& f : r)
            if (f)
                out += *f;
    return out;
}

inline H CursorHeader(uint32_t rows, uint32_t cols, uint8_t flags = 0)
{
    H h;
    h.rows = rows;
    h.cols = cols;
    h.numFields = rows * cols;
    h.flags = flags;
    return h;
}

inline std::string CompressedPacket(H h, const std::string& body)
{
    h.flags |= 0x08;
    h.expanded = static_cast<uint32_t>(body.size());
    return Packet(h, Compressed(body));
}


} // namespace testsupport::cubesqlfake
