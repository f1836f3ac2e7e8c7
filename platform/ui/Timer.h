#pragma once
// Timers: mode 0 stopped, 1 fires once after Period ms, 2 fires every Period ms.
// The Action runs on the UI thread. The mode may be switched from any thread.
#include "platform/ui/Control.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QTimer;

namespace platform {

class Timer : public Control {
public:
    Timer(Window& owner, std::string name);
    ~Timer() override;

    int64_t Mode() const { return mode_.load(); }
    // Safe from any thread: the running timer is switched on the UI thread.
    void Mode(int64_t mode);
    int64_t RunMode() const { return Mode(); }
    void RunMode(int64_t mode) { Mode(mode); }
    int64_t Period() const { return period_.load(); }
    void Period(int64_t ms);
    bool Enabled() const { return enabled_.load(); }
    void Enabled(bool v);
    // Starts the period anew.
    void Reset();

    // The period has elapsed: a timer in mode 1 drops to mode 0, then the
    // Action runs. Does nothing while the timer is stopped or disabled.
    // Returns whether it fired. Tests call it to fire a timer at once.
    bool _CallAction();

    // The handler bound by the window; a subclass may override Event_Action instead.
    std::function<void(Timer&)> Action;

    // For testing only: while true, no timer counts real time (tests fire them).
    static void SetManualForTesting(bool manual);

protected:
    virtual void Event_Action();

private:
    void Apply();
    void ApplyOnUIThread(bool restart);

    std::atomic<int64_t> mode_{0};
    std::atomic<int64_t> period_{1000};
    std::atomic<bool> enabled_{true};
    std::unique_ptr<QTimer> qtimer_;
    std::shared_ptr<std::atomic<bool>> alive_;
};

} // namespace platform
