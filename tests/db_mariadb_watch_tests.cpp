// The watch of one exchange of the MariaDB driver (platform/db/MySQLWatch.h) on a
// loopback TCP connection of the test's own: what it counts, and that a broken limit
// ends the connection for its reader.
#include "platform/db/MySQLWatch.h"
#include "support/Loopback.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

using platform::mysql::Clock;
using platform::mysql::ExchangeWatch;

namespace {

// A connected pair of loopback TCP sockets; the reader's buffer holds a few megabytes.
struct TcpPair {
    int reader = -1;
    int writer = -1;

    TcpPair()
    {
        sockaddr_in a{};
        const int listener = testing_support::ListenOnLoopback(1, a);
        if (listener < 0)
            return;
        reader = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int buffer = 4 << 20;
        ::setsockopt(reader, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
        if (::connect(reader, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
            writer = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
    }

    ~TcpPair()
    {
        for (int fd : {reader, writer})
            if (fd >= 0)
                ::close(fd);
    }

    // Sends `n` bytes (without blocking: they fit the reader's buffer); false if not all went.
    bool Send(size_t n) const
    {
        const std::string bytes(n, 'x');
        return ::send(writer, bytes.data(), n, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(n);
    }

    // Reads `n` bytes, or until the connection ends; how many were read.
    size_t Read(size_t n) const
    {
        std::string buf(65536, '\0');
        size_t got = 0;
        while (got < n) {
            const auto r = ::recv(reader, buf.data(), std::min(buf.size(), n - got), 0);
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        return got;
    }
};

// The byte limit of a reply's head counts what the reader has taken, not what waits in
// the system's buffer: a reply's rows may arrive while the library still reads its head.
// Once the reader has taken more than the limit, the watch ends the connection: the
// reader then finds it closed.
TEST(MariaDBWatchTest, AByteLimitCountsWhatTheReaderHasTaken)
{
    TcpPair pair;
    ASSERT_GE(pair.writer, 0);
    ExchangeWatch watch(Clock::now() + std::chrono::hours(1), pair.reader);
    watch.LimitBytes(100000);
    ASSERT_TRUE(pair.Send(200000));
    ::usleep(100000); // let the bytes arrive
    EXPECT_EQ(watch.Check(), ExchangeWatch::Broken::None) << "nothing was read yet";
    EXPECT_EQ(pair.Read(90000), 90000u);
    EXPECT_EQ(watch.Check(), ExchangeWatch::Broken::None);
    EXPECT_EQ(pair.Read(20000), 20000u);
    EXPECT_EQ(watch.Check(), ExchangeWatch::Broken::TooManyBytes);
    // Shut: the reader gets what had arrived, then the end; what the server sends
    // afterwards never reaches it.
    pair.Send(100000);
    EXPECT_LE(pair.Read(1000000), 90000u);
}

// The deadline is kept by the watchdog thread on its own, while the reader waits in a
// blocking read that no check of the caller could interrupt.
TEST(MariaDBWatchTest, TheWatchdogEndsABlockingReadAtTheDeadline)
{
    TcpPair pair;
    ASSERT_GE(pair.writer, 0);
    const auto start = Clock::now();
    ExchangeWatch watch(start + std::chrono::milliseconds(300), pair.reader);
    EXPECT_EQ(pair.Read(1), 0u) << "the read should end without data";
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GE(seconds, 0.29);
    EXPECT_LT(seconds, 5.0);
    EXPECT_EQ(watch.Verdict(), ExchangeWatch::Broken::Late);
}

} // namespace
