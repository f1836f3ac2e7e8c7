// The watch of one exchange of the MariaDB driver (platform/db/MySQLWatch.h) on a
// loopback TCP connection of the test's own: what it counts, and that a broken limit
// ends the connection for its reader; that no exchange runs without the watchdog; and
// that a write to a socket the watchdog shut down does not end the program.
#include "platform/app/Application.h"
#include "platform/db/MySQLCommunityServer.h"
#include "platform/db/MySQLWatch.h"
#include "support/FakeMySqlServer.h"
#include "support/Loopback.h"

#include <gmock/gmock.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>

using platform::MySQLCommunityServer;
using platform::mysql::Clock;
using platform::mysql::ExchangeWatch;
using platform::mysql::WatchedSocket;
using ::testing::HasSubstr;

namespace {

// How long the tests wait for what should happen within a fraction of it: ample on a
// busy machine, and a failure with a message instead of a hang.
constexpr auto kBound = std::chrono::seconds(10);

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A connected pair of loopback TCP sockets. A read waits at most kBound (SO_RCVTIMEO),
// so that a watch that never ends the connection fails the test instead of hanging it.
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
        const timeval bound{std::chrono::seconds(kBound).count(), 0};
        ::setsockopt(reader, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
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

    // Sends without blocking until the connection holds no more (the reader's buffer
    // and the writer's are full, whatever their sizes): until a send, a moment after
    // the last one that went, finds no room. How many bytes went.
    size_t Fill() const
    {
        const std::string bytes(65536, 'x');
        size_t sent = 0;
        bool waited = false;
        for (const auto end = Clock::now() + kBound; Clock::now() < end;) {
            const auto n = ::send(writer, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent += static_cast<size_t>(n);
                waited = false;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !waited) {
                ::usleep(100000); // for the bytes on their way to land
                waited = true;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                return sent;
            }
        }
        ADD_FAILURE() << "the connection took bytes for " << std::chrono::seconds(kBound).count() << " s";
        return sent;
    }

    // Bytes received and not yet read.
    size_t Waiting() const
    {
        int n = 0;
        return ::ioctl(reader, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
    }

    // Reads `n` bytes, or until the connection ends; how many were read. A read that
    // waits longer than kBound fails the test.
    size_t Read(size_t n) const
    {
        std::string buf(65536, '\0');
        size_t got = 0;
        while (got < n) {
            const auto r = ::recv(reader, buf.data(), std::min(buf.size(), n - got), 0);
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                ADD_FAILURE() << "a read waited " << std::chrono::seconds(kBound).count()
                              << " s: nothing ended the connection";
            if (r <= 0)
                break;
            got += static_cast<size_t>(r);
        }
        return got;
    }
};

// Waits until the watchdog has given its verdict on `watch` (at most kBound).
ExchangeWatch::Broken AwaitVerdict(const ExchangeWatch& watch)
{
    const auto end = Clock::now() + kBound;
    while (watch.Verdict() == ExchangeWatch::Broken::None && Clock::now() < end)
        ::usleep(2000);
    return watch.Verdict();
}

// The byte limit of a reply's head counts what the reader has taken, not what waits in
// the system's buffer: a reply's rows may arrive while the library still reads its head.
// Once the reader has taken more than the limit, the watchdog ends the connection on
// its own (the caller checks no byte limit): the reader then finds it closed. The limit
// is sized from what the connection holds, whatever the system's buffer sizes.
TEST(MariaDBWatchTest, AByteLimitCountsWhatTheReaderHasTaken)
{
    TcpPair pair;
    ASSERT_GE(pair.writer, 0);
    WatchedSocket socket;
    socket.Take(pair.reader);
    pair.Fill();
    const size_t arrived = pair.Waiting();
    ASSERT_GE(arrived, 8000u);
    const size_t limit = arrived / 2;
    ExchangeWatch watch(Clock::now() + std::chrono::hours(1), socket);
    ASSERT_TRUE(watch.Watched());
    watch.LimitBytes(limit);
    ::usleep(100000); // ten looks of the watchdog
    EXPECT_EQ(watch.Verdict(), ExchangeWatch::Broken::None) << "nothing was read yet of " << arrived << " bytes";
    ASSERT_EQ(pair.Read(limit - 1000), limit - 1000);
    ::usleep(100000);
    EXPECT_EQ(watch.Verdict(), ExchangeWatch::Broken::None) << "less than the limit was read";
    ASSERT_EQ(pair.Read(2000), 2000u);
    const auto start = Clock::now();
    EXPECT_EQ(AwaitVerdict(watch), ExchangeWatch::Broken::TooManyBytes);
    EXPECT_LT(SecondsSince(start), 5.0);
    // Shut: the reader gets what had arrived, then the end; what the writer sends
    // afterwards never reaches it.
    const size_t left = pair.Waiting();
    pair.Fill();
    EXPECT_LE(pair.Read(size_t(1) << 30), left);
}

// The deadline and the pace are kept by the watchdog thread on its own, while the reader
// waits in a blocking read that no check of the caller could interrupt; the pace's first
// span starts at the watchdog's first look.
TEST(MariaDBWatchTest, TheWatchdogEndsABlockingReadWhenALimitIsBroken)
{
    struct Case {
        const char* what;
        std::chrono::milliseconds deadline;
        std::chrono::seconds span; // of the pace (0: none)
        ExchangeWatch::Broken broken;
        double seconds;
    } cases[] = {
        {"deadline", std::chrono::milliseconds(300), std::chrono::seconds(0), ExchangeWatch::Broken::Late, 0.3},
        {"pace", std::chrono::hours(1), std::chrono::seconds(1), ExchangeWatch::Broken::Slow, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TcpPair pair;
        ASSERT_GE(pair.writer, 0);
        WatchedSocket socket;
        socket.Take(pair.reader);
        const auto start = Clock::now();
        ExchangeWatch watch(start + c.deadline, socket);
        ASSERT_TRUE(watch.Watched());
        if (c.span.count() > 0)
            watch.KeepPace(c.span, 1024);
        EXPECT_EQ(pair.Read(1), 0u) << "the read should end without data";
        const double seconds = SecondsSince(start);
        EXPECT_GE(seconds, c.seconds - 0.01);
        EXPECT_LT(seconds, c.seconds + 4.0);
        EXPECT_EQ(watch.Verdict(), c.broken);
    }
}

// Without the watchdog the limits would not hold inside TLS: when its thread cannot be
// made, no exchange starts (nothing reaches the server, and the message says why), and
// the thread is tried again at the next exchange. A login, the re-authentication of a
// kept session, and a query.
TEST(MariaDBWatchTest, NoExchangeStartsWithoutTheWatchdog)
{
    struct NoThreads {
        NoThreads() { ExchangeWatch::FailThreadForTesting(true); }
        ~NoThreads() { ExchangeWatch::FailThreadForTesting(false); }
    };
    const char* const says = "could not start the thread that keeps the time limits";
    testsupport::FakeMySqlServer fake(testsupport::FakeMySqlServer::Login::Native, "pw");
    MySQLCommunityServer db;
    db.Host(fake.Host());
    db.UserName("u");
    db.Password("pw");
    db.DatabaseName("db");
    {
        NoThreads noThreads;
        EXPECT_FALSE(db.Connect());
        EXPECT_THAT(db.ErrorMessage(), HasSubstr(says));
        EXPECT_THAT(db.ErrorMessage(), HasSubstr(fake.Host()));
        ::usleep(100000);
        EXPECT_EQ(fake.Received(), "") << "the login should not have begun";
    }
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    EXPECT_EQ(fake.Logins(), 1);
    const size_t sent = fake.Received().size();
    {
        NoThreads noThreads;
        EXPECT_EQ(db.TableSchema(), nullptr);
        EXPECT_THAT(db.ErrorMessage(), HasSubstr(says));
        db.Close(); // the session is kept
        EXPECT_FALSE(db.Connect());
        EXPECT_THAT(db.ErrorMessage(), HasSubstr(says));
        ::usleep(100000);
        EXPECT_EQ(fake.Received().size(), sent) << "neither the query nor the re-authentication should have been sent";
    }
    // The kept session was not spoilt: it is re-authenticated and used.
    ASSERT_TRUE(db.Connect()) << db.ErrorMessage();
    EXPECT_EQ(fake.ChangeUsers(), 1);
    EXPECT_EQ(fake.Logins(), 1);
    db.Close();
}

// The watchdog shuts sockets down under the client library, which may still write to
// them: that the program survives such a write is its own decision, made at its start
// (RuntimeIgnoreSigpipe). Seen in a process of its own, with SIGPIPE's default restored
// first: the write ends the process unless the decision is made.
TEST(MariaDBWatchDeathTest, AWriteToAShutSocketDoesNotEndTheProgram)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto writeToShutSocket = [](bool decide) {
        std::signal(SIGPIPE, SIG_DFL);
        if (decide)
            platform::RuntimeIgnoreSigpipe();
        TcpPair pair;
        if (pair.writer < 0)
            std::_Exit(3);
        ::shutdown(pair.reader, SHUT_RDWR);
        const char byte = 'x';
        const bool failed = ::write(pair.reader, &byte, 1) < 0 && errno == EPIPE;
        std::_Exit(failed ? 0 : 4);
    };
    EXPECT_EXIT(writeToShutSocket(true), ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(writeToShutSocket(false), ::testing::KilledBySignal(SIGPIPE), "");
}

} // namespace
