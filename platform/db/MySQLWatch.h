#pragma once
// The limits of one exchange with a MariaDB/MySQL server, watched from a thread of the
// driver's own as well as by the caller.
//
// The driver drives every exchange through the library's non-blocking calls and checks
// the limits whenever a call waits for the socket (Await). That is not enough on its
// own: on a TLS session the library reads through OpenSSL from a socket it has put back
// into blocking mode, so a server that sends one byte at a time, each within the
// time-out of one read, keeps the call inside a blocking read() for as long as it likes,
// and the caller never gets to check anything. And a reply's head (its column
// definitions) is read whole by the library before the caller sees it, so a server that
// announces millions of columns would fill memory before any check ran.
//
// So each exchange is registered here while it runs, and the watchdog thread checks the
// limits of every running exchange every 10 ms (kTick in MySQLWatch.cpp). A limit that
// is broken shuts the socket down (shutdown(2), both ways): whatever the library waits
// in (its own poll, a blocking read inside OpenSSL) returns at once, the library finds
// the connection lost, and the caller reports the limit that was broken. On Linux a
// socket that is shut for reading delivers what it had already received and then ends:
// what a server sent after that is never read. The program ignores SIGPIPE from its
// start (platform::RuntimeIgnoreSigpipe), so a later write on the shut socket fails
// without ending the program.
//
// Without the watchdog the limits do not hold inside TLS, so an exchange that finds no
// watchdog (its thread could not be made: the system is out of threads) must not start
// (see Watched); the thread is tried again at the next exchange.
//
// The bytes that arrived are counted by the system for the connection (TCP_INFO's
// tcpi_bytes_received, which counts the TLS records' bytes on a TLS session): so a
// single large row counts for the pace as it arrives, not once it is complete. A byte
// limit counts what the library has read of them (less what still waits in the
// system's buffer, FIONREAD). The local socket has no such count: there the caller
// counts the bytes of the rows it has read (AddRowBytes), and no byte limit applies
// (see kMaxHeadBytes in MySQLExchange.h).
//
// What the watch costs: the session's socket is duplicated and looked at once per
// session (WatchedSocket), not per exchange. The counts are read where a limit needs
// them: a byte limit's start when it is set, then by the watchdog on its tick; the
// pace's spans are started and measured by the watchdog on its tick (a span is then
// exactly as long as the pace says, from the tick that began it), and by the caller
// only once a span has ended. The caller's check (once per row) takes the watchdog's
// lock only when a limit can be due or one was found broken.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace platform::mysql {

using Clock = std::chrono::steady_clock;

// The socket of one session as the watch sees it: a duplicate, kept as long as the
// session, so that a watch never shuts down another socket that happens to get the same
// number after the library closed this one; and whether the system counts its bytes
// (TCP). Given to the watches of the session's exchanges; it must outlive them.
class WatchedSocket {
public:
    WatchedSocket() = default;
    ~WatchedSocket();
    WatchedSocket(const WatchedSocket&) = delete;
    WatchedSocket& operator=(const WatchedSocket&) = delete;

    // The session's socket (ignored when negative, or once taken). A new session's
    // socket is not known before its connect has begun: the watch of its login takes it
    // then (ExchangeWatch::Attach).
    void Take(int fd);

private:
    friend class ExchangeWatch;
    int fd_ = -1; // the duplicate; written under the watchdog's lock
    bool tcp_ = false;
};

class ExchangeWatch {
public:
    enum class Broken {
        None,
        Late,        // the deadline passed
        Slow,        // a span of the pace brought too few bytes
        TooManyBytes // more bytes arrived than allowed
    };

    // Watches an exchange on `socket` that must end by `deadline`.
    ExchangeWatch(Clock::time_point deadline, WatchedSocket& socket);
    ~ExchangeWatch();
    ExchangeWatch(const ExchangeWatch&) = delete;
    ExchangeWatch& operator=(const ExchangeWatch&) = delete;

    // False when there is no watchdog to keep the limits (its thread could not be made):
    // the exchange must then not start.
    bool Watched() const { return watched_; }

    // The connection's socket, once known (see WatchedSocket::Take).
    void Attach(int fd);

    // From now on, every `span` must bring at least `leastRate` bytes a second.
    void KeepPace(std::chrono::seconds span, uint64_t leastRate);
    // From now on, the library may read at most `maxBytes` (not applied on the local
    // socket).
    void LimitBytes(uint64_t maxBytes);
    // Bytes of rows read, the pace's measure on the local socket.
    void AddRowBytes(uint64_t bytes);

    // Checks the deadline, and the pace once its span has ended; shuts the socket down
    // when a limit is broken. (A byte limit is the watchdog's to check.)
    Broken Check();
    Broken Verdict() const;
    // When the next check falls due (for a caller that waits).
    Clock::time_point NextCheck() const;

    // Used by the watchdog thread, under its lock.
    void CheckByWatchdog(Clock::time_point now);

    // For testing only, between exchanges: while `fail` is set the watchdog's thread
    // cannot be made, as when the system is out of threads (a running one is stopped
    // first); once cleared, the next exchange makes it again.
    static void FailThreadForTesting(bool fail);

private:
    friend class Watchdog;

    Broken CheckLocked(Clock::time_point now, bool byWatchdog);
    // When the caller's next check can find something: the deadline, or the end of the
    // pace's current span.
    void UpdateDueLocked();
    // The bytes received on the connection; `taken`: only those the library has read
    // (a reply's rows may already wait in the system's buffer while the library still
    // reads the head: they are not the head's).
    uint64_t BytesLocked(bool taken);

    Clock::time_point deadline_;
    WatchedSocket& socket_;
    bool watched_ = false;
    std::chrono::seconds span_{0};
    uint64_t leastRate_ = 0;
    bool spanStarted_ = false; // by the watchdog's first tick after KeepPace
    Clock::time_point spanEnd_;
    uint64_t atSpanStart_ = 0;
    uint64_t maxBytes_ = 0;
    uint64_t atLimitStart_ = 0;
    std::atomic<uint64_t> rowBytes_{0}; // written by the caller only
    uint64_t lastReceived_ = 0; // the latest counts (they only grow)
    uint64_t lastTaken_ = 0;
    // Written under the watchdog's lock; read without it by the caller's Check, which
    // takes the lock only when a check can find something (once per row otherwise).
    std::atomic<Broken> broken_{Broken::None};
    std::atomic<Clock::rep> due_;
    // The watchdog's list of running exchanges.
    ExchangeWatch* prev_ = nullptr;
    ExchangeWatch* next_ = nullptr;
};

} // namespace platform::mysql
