#pragma once

namespace platform {

// The scheduler's yield point: lets the program's other threads run.
void RuntimeBackgroundTask();

} // namespace platform
