/*
 * Runs RunHandler through Dispatch on a std::thread. running_ marks a run in progress, and
 * startGuard_ makes starting and waiting take turns.
 */
#include "platform/ui/Thread.h"

#include "platform/app/Dispatch.h"
#include "platform/app/Yield.h"

namespace platform {

Thread::Thread(Window& owner, std::string name) : Control(owner, std::move(name)) {}

Thread::~Thread()
{
    // The worker uses this, so a run still going is joined before the members are destroyed.
    Wait();
}

void Thread::Run()
{
    std::lock_guard lock(startGuard_);
    if (running_.load())
        return;
    // A finished run leaves a joinable thread behind, and assigning to a joinable std::thread
    // would call std::terminate.
    if (worker_.joinable())
        worker_.join();
    running_.store(true);
    BackgroundThreadStarted();
    worker_ = std::thread([this] {
        Dispatch([this] {
            if (RunHandler)
                RunHandler(*this);
        });
        BackgroundThreadEnded();
        running_.store(false);
    });
}

void Thread::Wait()
{
    std::lock_guard lock(startGuard_);
    if (worker_.joinable())
        worker_.join();
}

} // namespace platform
