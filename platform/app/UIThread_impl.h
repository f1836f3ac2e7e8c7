/*
 * A template RunOnUIThread for any callable: it runs at once on the UI thread or when there is no
 * application, and otherwise it is queued to the application's thread.
 */
#pragma once
#include <QCoreApplication>
#include <QMetaObject>

namespace platform {

template <class Fn> void RunOnUIThread(Fn fn)
{
    if (IsUIThread() || !QCoreApplication::instance())
        fn();
    else
        QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

} // namespace platform
