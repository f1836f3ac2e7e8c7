#pragma once
// A background thread that runs its Run handler. Threads pre-empt each other;
// the program guards shared data itself.
#include "platform/ui/Control.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

class Thread : public Control {
public:
    Thread(Window& owner, std::string name);
    ~Thread() override;

    int64_t Priority = 5;
    int64_t StackSize = 0;

    // Starts the thread. While a run is still going, a further start is ignored,
    // so two runs never overlap.
    void Run();
    bool IsRunning() const { return running_.load(); }
    // Waits until the current run has ended (used at shut-down and by tests).
    void Wait();

    std::function<void(Thread&)> RunHandler;

private:
    std::atomic<bool> running_{false};
    std::mutex startGuard_;
    std::thread worker_;
};

} // namespace platform
