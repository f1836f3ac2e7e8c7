#pragma once
// A fixture for window tests: the application object as the start-up makes it,
// a recorder for dialogs, timers that count no real time, and a clean slate of
// windows after each test.
#include "platform/app/Application.h"
#include "platform/app/Screen.h"
#include "platform/ui/Timer.h"
#include "platform/ui/Window.h"
#include "support/Recorder.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

namespace testing_support {

// Registers the application object (with its menu bar) and the window classes.
void PrepareProgram();

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::Timer::SetManualForTesting(true);
        platform::Screen::SetMainScreenSizeForTesting(1920, 1080);
        PrepareProgram();
    }

    void TearDown() override
    {
        platform::Window::CloseAllForTesting();
        platform::Screen::SetMainScreenSizeForTesting(0, 0);
    }

    // Lets queued events (deferred deletes, cross-thread timer switches) run.
    static void Pump() { QCoreApplication::processEvents(); }

    Recorder recorder;
};

} // namespace testing_support
