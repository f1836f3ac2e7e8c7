/*
 * Counts the running background threads in an atomic, so the yield point gives up the processor
 * only while at least one of them is running.
 */
#include "platform/app/Yield.h"

#include <atomic>
#include <thread>

namespace platform {
namespace {
std::atomic<int> g_running{0};
}

void RuntimeBackgroundTask()
{
    if (g_running.load(std::memory_order_relaxed) > 0)
        std::this_thread::yield();
}

void BackgroundThreadStarted()
{
    g_running.fetch_add(1);
}

void BackgroundThreadEnded()
{
    g_running.fetch_sub(1);
}

} // namespace platform
