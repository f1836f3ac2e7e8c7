/*
 * Tells whether the caller is on the Qt application's own thread, and refuses or defers UI work
 * accordingly. Without an application object no thread counts as the UI thread, so CheckUIThread
 * throws, yet RunOnUIThread then runs the function at once.
 */
#include "platform/app/UIThread.h"

#include "platform/app/Exceptions.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace platform {

bool IsUIThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void RunOnUIThread(std::function<void()> fn)
{
    auto* app = QCoreApplication::instance();
    if (!app || IsUIThread())
        fn();
    else
        QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void CheckUIThread()
{
    if (!IsUIThread())
        throw ThreadAccessingUIException();
}

} // namespace platform
