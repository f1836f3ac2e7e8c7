// The program, started through its own entry with the arguments this process
// was given. Once the main window is up (the splash window's timer is fired
// at once) it prints what decides how the main window looks, one "key value"
// line each, closes the main window and so ends. Used by the start-up tests.
#include "platform/app/Application.h"
#include "platform/ui/Window.h"
#include "shell/Avvio.h"
#include "shell/SplashWin.h"
#include "workbench/FinestraPrincipale.h"

#include <QApplication>
#include <QGuiApplication>
#include <QStyle>
#include <QTimer>
#include <QWidget>

#include <iostream>

namespace {

const char* Direction(Qt::LayoutDirection d)
{
    return d == Qt::RightToLeft ? "right-to-left" : "left-to-right";
}

void Report()
{
    auto* splash = static_cast<SplashWin*>(platform::Window::FindOpen(SplashWin::kQualifiedName));
    if (!splash)
        return QCoreApplication::exit(90);
    splash->Timer1()->_CallAction();
    platform::Window* main = platform::Window::FindOpen(FinestraPrincipale::kQualifiedName);
    if (!main)
        return QCoreApplication::exit(91);

    std::cout << "platform " << QGuiApplication::platformName().toStdString() << "\n";
    std::cout << "application-direction " << Direction(QGuiApplication::layoutDirection()) << "\n";
    std::cout << "style " << QApplication::style()->name().toStdString() << "\n";
    std::cout << "stylesheet [" << qApp->styleSheet().toStdString() << "]\n";
    QWidget* window = main->NativeWindow();
    std::cout << "window " << Direction(window->layoutDirection()) << " " << window->width() << "x"
              << window->height() << "\n";
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (w->objectName().isEmpty() || w->objectName().startsWith(QStringLiteral("qt_")))
            continue;
        const QPoint at = w->mapTo(window, QPoint(0, 0));
        std::cout << "control " << w->objectName().toStdString() << " " << Direction(w->layoutDirection()) << " "
                  << at.x() << "," << at.y() << " " << w->width() << "x" << w->height() << "\n";
    }
    std::cout.flush();
    main->Close();
}

} // namespace

int main(int argc, char** argv)
{
    // Runs with the module initialisers, once the runtime has made the
    // application object: the report waits for the event loop.
    platform::RuntimeAddInitializer([] { QTimer::singleShot(0, &Report); });
    return AvvioProgramma(argc, argv);
}
