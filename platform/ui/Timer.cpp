/*
 * Wraps a QTimer that lives on the UI thread. The setters store mode, period and enabled in
 * atomics from any thread and queue Apply, which stops or starts the QTimer to match. Each timeout
 * goes to _CallAction, which drops mode 1 to 0 and dispatches the Action.
 */
#include "platform/ui/Timer.h"

#include "platform/app/Dispatch.h"
#include "platform/app/UIThread.h"

#include <QTimer>

namespace platform {
namespace {
// Shared by every timer: while it is set, Apply keeps each QTimer stopped, so only explicit
// _CallAction calls fire.
std::atomic<bool> g_manual{false};
}

Timer::Timer(Window& owner, std::string name)
    : Control(owner, std::move(name)), qtimer_(std::make_unique<QTimer>()), alive_(std::make_shared<std::atomic<bool>>(true))
{
    CheckUIThread();
    // Never earlier than the period: coarse timers may fire up to 5% early.
    qtimer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(qtimer_.get(), &QTimer::timeout, qtimer_.get(), [this] { _CallAction(); });
}

Timer::~Timer()
{
    alive_->store(false);
}

void Timer::SetManualForTesting(bool manual)
{
    g_manual = manual;
}

void Timer::Mode(int64_t mode)
{
    mode_.store(mode);
    ApplyOnUIThread(false);
}

void Timer::Period(int64_t ms)
{
    period_.store(ms);
    ApplyOnUIThread(false);
}

void Timer::Enabled(bool v)
{
    enabled_.store(v);
    ApplyOnUIThread(false);
}

void Timer::Reset()
{
    ApplyOnUIThread(true);
}

void Timer::ApplyOnUIThread(bool restart)
{
    // The QTimer lives on the UI thread; the timer object may be gone by the time
    // a switch queued from another thread arrives.
    RunOnUIThread([this, alive = alive_, restart] {
        if (!alive->load())
            return;
        if (restart)
            qtimer_->stop();
        Apply();
    });
}

void Timer::Apply()
{
    const int64_t mode = mode_.load();
    if (mode == 0 || !enabled_.load() || g_manual.load()) {
        qtimer_->stop();
        return;
    }
    qtimer_->setSingleShot(mode == 1);
    const auto period = static_cast<int>(period_.load());
    // Restarting an active timer would push its timeout back, so it is started only when stopped
    // or when the period changed. Reset stops it first to force that start.
    if (!qtimer_->isActive() || qtimer_->interval() != period)
        qtimer_->start(period);
}

bool Timer::_CallAction()
{
    CheckUIThread();
    if (mode_.load() == 0 || !enabled_.load())
        return false;
    // A one-shot timer drops to mode 0 and stops before its Action is dispatched.
    if (mode_.load() == 1) {
        mode_.store(0);
        qtimer_->stop();
    }
    Dispatch([this] { Event_Action(); });
    return true;
}

void Timer::Event_Action()
{
    if (Action)
        Action(*this);
}

} // namespace platform
