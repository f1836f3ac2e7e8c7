#include "platform/db/MySQLWatch.h"

#include <fcntl.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <list>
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

    void Add(ExchangeWatch* w)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watches_.push_back(w);
        if (!started_) {
            // A thread that cannot be made now (the system is out of them) is tried
            // again at the next exchange; meanwhile the caller's own checks apply.
            try {
                std::thread([this] { Run(); }).detach();
                started_ = true;
            } catch (const std::system_error&) {
            }
        } else if (sleeping_) {
            changed_.notify_one();
        }
    }

    void Remove(ExchangeWatch* w)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        watches_.remove(w);
    }

private:
    void Run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        auto lastBusy = Clock::now();
        for (;;) {
            const auto now = Clock::now();
            for (ExchangeWatch* w : watches_)
                w->CheckLocked(now);
            if (!watches_.empty()) {
                lastBusy = now;
            } else if (now - lastBusy > kLinger) {
                sleeping_ = true;
                changed_.wait(lock, [this] { return !watches_.empty(); });
                sleeping_ = false;
                continue;
            }
            changed_.wait_for(lock, kTick);
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::list<ExchangeWatch*> watches_;
    bool started_ = false;
    bool sleeping_ = false;
};

} // namespace

ExchangeWatch::ExchangeWatch(Clock::time_point deadline, int fd) : deadline_(deadline)
{
    Watchdog::Get().Add(this);
    Attach(fd);
}

ExchangeWatch::~ExchangeWatch()
{
    Watchdog::Get().Remove(this);
    if (fd_ >= 0)
        ::close(fd_);
}

void ExchangeWatch::Attach(int fd)
{
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    if (fd_ >= 0)
        return;
    fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    tcp_info info{};
    socklen_t len = sizeof info;
    tcp_ = fd_ >= 0 && ::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) == 0;
    atSpanStart_ = BytesLocked(false);
    atLimitStart_ = BytesLocked(true);
    if (broken_ != Broken::None && fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR); // broken before the socket was known
}

void ExchangeWatch::KeepPace(std::chrono::seconds span, uint64_t leastRate)
{
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    span_ = span;
    leastRate_ = leastRate;
    spanEnd_ = Clock::now() + span;
    atSpanStart_ = BytesLocked(false);
}

void ExchangeWatch::LimitBytes(uint64_t maxBytes)
{
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    maxBytes_ = maxBytes;
    atLimitStart_ = BytesLocked(true);
}

void ExchangeWatch::AddRowBytes(uint64_t bytes)
{
    rowBytes_ += bytes;
}

ExchangeWatch::Broken ExchangeWatch::Check()
{
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    return CheckLocked(Clock::now());
}

ExchangeWatch::Broken ExchangeWatch::Verdict() const
{
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    return broken_;
}

Clock::time_point ExchangeWatch::NextCheck() const
{
    std::lock_guard<std::mutex> lock(Watchdog::Get().Mutex());
    return NextCheckLocked();
}

uint64_t ExchangeWatch::BytesLocked(bool taken) const
{
    if (!tcp_)
        return rowBytes_;
    // What waits is asked first: bytes that arrive between the two questions then
    // count as taken (a few at most), never the other way round.
    int waiting = 0; // received, not yet read by the library
    if (!taken || ::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting < 0)
        waiting = 0;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0
        || len < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
        return taken ? lastTaken_ : lastReceived_;
    if (!taken)
        return lastReceived_ = std::max(lastReceived_, static_cast<uint64_t>(info.tcpi_bytes_received));
    // The library may read between the two questions, so an estimate may fall below an
    // earlier one: what was taken never decreases.
    const uint64_t estimate = info.tcpi_bytes_received - std::min<uint64_t>(info.tcpi_bytes_received, waiting);
    return lastTaken_ = std::max(lastTaken_, estimate);
}

ExchangeWatch::Broken ExchangeWatch::CheckLocked(Clock::time_point now)
{
    if (broken_ != Broken::None)
        return broken_;
    if (now >= deadline_) {
        broken_ = Broken::Late;
    } else if (span_.count() > 0 && now >= spanEnd_) {
        const uint64_t bytes = BytesLocked(false);
        if (bytes - std::min(bytes, atSpanStart_) < leastRate_ * static_cast<uint64_t>(span_.count())) {
            broken_ = Broken::Slow;
        } else {
            atSpanStart_ = bytes;
            spanEnd_ = now + span_;
        }
    }
    if (broken_ == Broken::None && maxBytes_ > 0 && tcp_) {
        const uint64_t taken = BytesLocked(true);
        if (taken - std::min(taken, atLimitStart_) > maxBytes_)
            broken_ = Broken::TooManyBytes;
    }
    if (broken_ != Broken::None && fd_ >= 0)
        ::shutdown(fd_, SHUT_RDWR);
    return broken_;
}

Clock::time_point ExchangeWatch::NextCheckLocked() const
{
    Clock::time_point next = deadline_;
    if (span_.count() > 0)
        next = std::min(next, spanEnd_);
    if (maxBytes_ > 0 && tcp_)
        next = std::min(next, Clock::now() + kTick);
    return next;
}

} // namespace platform::mysql
