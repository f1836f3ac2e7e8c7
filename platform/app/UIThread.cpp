#include "platform/app/UIThread.h"

#include "platform/app/Exceptions.h"

#include <QThread>

namespace platform {

bool IsUIThread()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void CheckUIThread()
{
    if (!IsUIThread())
        throw ThreadAccessingUIException();
}

} // namespace platform
