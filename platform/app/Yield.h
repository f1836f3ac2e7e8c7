#pragma once

namespace platform {

// The scheduler's yield point: lets the program's other threads run. Threads
// pre-empt each other here, so a yield is only a courtesy; it is made while a
// background thread of the program is running and costs nothing otherwise.
void RuntimeBackgroundTask();

// Runtime use: the program's background threads report their start and end.
void BackgroundThreadStarted();
void BackgroundThreadEnded();

} // namespace platform
