#include "platform/app/Yield.h"

#include <thread>

namespace platform {

void RuntimeBackgroundTask()
{
    std::this_thread::yield();
}

} // namespace platform
