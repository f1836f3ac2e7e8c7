#pragma once
#include <functional>

namespace platform {

// True on the thread that runs the event loop.
bool IsUIThread();
// Throws ThreadAccessingUIException when called from any other thread.
void CheckUIThread();
// Runs fn on the UI thread: at once when already there, otherwise queued.
void RunOnUIThread(std::function<void()> fn);

} // namespace platform
