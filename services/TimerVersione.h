#pragma once
// The one-shot update check, run by a timer of its own class.
#include "platform/ui/Timer.h"

class TimerVersione : public platform::Timer {
public:
    using platform::Timer::Timer;

    // When true the update dialog offers no "later" button.
    bool ObbligoQuit = false;

    // The update check.
    void Event_Action() override;
};
