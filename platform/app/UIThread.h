#pragma once

namespace platform {

// True on the thread that runs the event loop.
bool IsUIThread();
// Throws ThreadAccessingUIException when called from any other thread.
void CheckUIThread();
// Runs fn on the UI thread: at once when already there, otherwise queued.
template <class Fn> void RunOnUIThread(Fn fn);

} // namespace platform

#include "platform/app/UIThread_impl.h"
