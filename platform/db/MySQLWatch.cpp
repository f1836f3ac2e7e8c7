#include "platform/db/MySQLWatch.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform::mysql {

namespace {

// How often the watchdog looks at the running exchanges: a deadline is kept within
// this much (the caller's own checks keep it exactly whenever the library waits), and
// what may arrive between two looks at a byte limit is bounded by the socket's receive
// buffer and the speed of the line, a few megabytes at most.
constexpr auto kTick = std::chrono::milliseconds(10);
// How long the watchdog keeps looking after the last exchange ended before it sleeps
// until the next one: during a Compare, exchanges follow each other closely, and
// waking a sleeping thread for each would cost more than the looks.
constexpr auto kLinger = std::chrono::seconds(1);

} // namespace

// The thread that looks at every running exchange while there are any. Made once and
// never destroyed (an exchange may still run while the program's static objects are
// destroyed).
class Watchdog {
public:
    static Watchdog& Get()
    {
        static Watchdog& dog = *new Watchdog;
        return dog;
    }

    std::mutex& Mutex() { return mutex_; }

    // Adds `w` to the exchanges looked at; false, and `w` not added, when there is no
    // thread to look (it could not be made now; it is tried again at the next call).
    bool Add(ExchangeWatch* w)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ && !failStarts_) {
            try {
                std::thread([this] { Run(); }).detach();
                running_ = true;
            } catch (const std::system_error&) {
            }
        }
        if (!running_)
            return false;
        w->next_ = first_;
        if (first_)
            first_->prev_ = w;
        first_ = w;
        if (sleeping_)
            changed_.notify_one();
        return true;
    }

    void Remove(ExchangeWatch* w)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        (w->prev_ ? w->prev_->next_ : first_) = w->next_;
        if (w->next_)
            w->next_->prev_ = w->prev_;
    }

    void FailStarts(bool fail)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        failStarts_ = fail;
        if (!fail || !running_)
            return;
        stopping_ = true;
        changed_.notify_all();
        changed_.wait(lock, [this] { return !running_; });
        stopping_ = false;
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto lastBusy = Clock::now();
        while (!stopping_) {
            const auto now = Clock::now();
            for (ExchangeWatch* w = first_; w; w = w->next_)
                w->CheckByWatchdog(now);
            if (first_) {
                lastBusy = now;
            } else if (now - lastBusy > kLinger) {
                sleeping_ = true;
                changed_.wait(lock, [this] { return first_ || stopping_; });
                sleeping_ = false;
                continue;
            }
            changed_.wait_for(lock, kTick);
        }
        running_ = false;
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    ExchangeWatch* first_ = nullptr; // the running exchanges' watches, linked
    bool running_ = false;
    bool sleeping_ = false;
    bool failStarts_ = false; // for testing
    bool stopping_ = false;   // for testing
};


WatchedSocket::~WatchedSocket()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void WatchedSocket::Take(int fd)
{
    if (fd < 0 || fd_ >= 0) // fd_ is written by this thread only
        return;
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    tcp_info info{};
    socklen_t len = sizeof info;
    const bool tcp = dup >= 0 && ::getsockopt(dup, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    fd_ = dup;
    tcp_ = tcp;
}

ExchangeWatch::ExchangeWatch(Clock::time_point deadline, WatchedSocket& socket)
    : deadline_(deadline), socket_(socket), due_(deadline.time_since_epoch().count())
{
    watched_ = Watchdog::Get().Add(this);
}

ExchangeWatch::~ExchangeWatch()
{
    if (watched_)
        Watchdog::Get().Remove(this);
}

void ExchangeWatch::Attach(int fd)
{
    if (fd < 0 || socket_.fd_ >= 0)
        return;
    socket_.Take(fd);
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    if (broken_ != Broken::None && socket_.fd_ >= 0)
        ::shutdown(socket_.fd_, SHUT_RDWR); // broken before the socket was known
}

void ExchangeWatch::KeepPace(std::chrono::seconds span, uint64_t leastRate)
{
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    span_ = span;
    leastRate_ = leastRate;
    spanStarted_ = false;
    UpdateDueLocked();
}

void ExchangeWatch::LimitBytes(uint64_t maxBytes)
{
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    maxBytes_ = maxBytes;
    if (socket_.tcp_)
        atLimitStart_ = BytesLocked(true);
}

void ExchangeWatch::AddRowBytes(uint64_t bytes)
{
    rowBytes_.store(rowBytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_relaxed);
}

ExchangeWatch::Broken ExchangeWatch::Check()
{
    const auto now = Clock::now();
    if (broken_ == Broken::None && now.time_since_epoch().count() < due_.load(std::memory_order_relaxed))
        return Broken::None;
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    return CheckLocked(now, false);
}

void ExchangeWatch::CheckByWatchdog(Clock::time_point now)
{
    CheckLocked(now, true);
}

ExchangeWatch::Broken ExchangeWatch::Verdict() const
{
    return broken_;
}

Clock::time_point ExchangeWatch::NextCheck() const
{
    return Clock::time_point(Clock::duration(due_.load(std::memory_order_relaxed)));
}

void ExchangeWatch::FailThreadForTesting(bool fail)
{
    Watchdog::Get().FailStarts(fail);
}

uint64_t ExchangeWatch::BytesLocked(bool taken)
{
    if (!socket_.tcp_)
        return rowBytes_;
    // What waits is asked first: bytes that arrive between the two questions then
    // count as taken (a few at most), never the other way round.
    int waiting = 0; // received, not yet read by the library
    if (!taken || ::ioctl(socket_.fd_, FIONREAD, &waiting) != 0 || waiting < 0)
        waiting = 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(socket_.fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0
        || len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return taken ? lastTaken_ : lastReceived_;
    if (!taken)
        return lastReceived_ = std::max(lastReceived_, static_cast<uint64_t>(info.tcpi_bytes_received));
    // The library may read between the two questions, so an estimate may fall below an
    // earlier one: what was taken never decreases.
    const uint64_t estimate = info.tcpi_bytes_received - std::min<uint64_t>(info.tcpi_bytes_received, waiting);
    return lastTaken_ = std::max(lastTaken_, estimate);
}

ExchangeWatch::Broken ExchangeWatch::CheckLocked(Clock::time_point now, bool byWatchdog)
{
    if (broken_ != Broken::None)
        return broken_;
    if (now >= deadline_) {
        broken_ = Broken::Late;
    } else if (span_.count() > 0 && !spanStarted_) {
        if (byWatchdog) { // the first span starts at the watchdog's first tick
            atSpanStart_ = BytesLocked(false);
            spanEnd_ = now + span_;
            spanStarted_ = true;
            UpdateDueLocked();
        }
    } else if (span_.count() > 0 && now >= spanEnd_) {
        const uint64_t bytes = BytesLocked(false);
        if (bytes - std::min(bytes, atSpanStart_) < leastRate_ * static_cast<uint64_t>(span_.count())) {
            broken_ = Broken::Slow;
        } else {
            atSpanStart_ = bytes;
            spanEnd_ = now + span_;
            UpdateDueLocked();
        }
    }
    if (broken_ == Broken::None && byWatchdog && maxBytes_ > 0 && socket_.tcp_) {
        const uint64_t taken = BytesLocked(true);
        if (taken - std::min(taken, atLimitStart_) > maxBytes_)
            broken_ = Broken::TooManyBytes;
    }
    if (broken_ != Broken::None && socket_.fd_ >= 0)
        ::shutdown(socket_.fd_, SHUT_RDWR);
    return broken_;
}

void ExchangeWatch::UpdateDueLocked()
{
    const Clock::time_point due = span_.count() > 0 && spanStarted_ ? std::min(deadline_, spanEnd_) : deadline_;
    due_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
}

} // namespace platform::mysql
