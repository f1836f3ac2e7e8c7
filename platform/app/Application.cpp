/*
 * Keeps the runtime's process-wide state in one function-local static reached through State(), and
 * implements the application object's accessors and the start-up, dispatch and shut-down routines.
 * RuntimeInit makes a QApplication only when none exists yet, and RuntimePerformFinalizers
 * destroys that one. Dispatch runs every program callback through the optional exception helper
 * and reports any exception that escapes; a reported exception makes RuntimeExit return 1 when the
 * event loop itself ended with 0. Initializers run in the order they were registered, finalizers
 * in reverse.
 */
#include "platform/app/Application.h"

#include "platform/app/Dispatch.h"
#include "platform/app/Seam.h"
#include "platform/app/UIThread.h"
#include "platform/ui/Menu.h"

#include <QApplication>

#include <csignal>
#include <iostream>
#include <vector>

namespace platform {
namespace {

// One instance holds everything the free functions share; RuntimeResetForTesting clears only part
// of it.
struct RuntimeState {
    std::unique_ptr<QApplication> ownApp;
    std::vector<std::function<void()>> initializers;
    std::vector<std::function<void()>> finalizers;
    std::function<std::exception_ptr(const std::function<void()>&)> exceptionHelper;
    std::shared_ptr<Application> appObject;
    FolderItemPtr executableOverride;
    double frameworkVersion = 0;
    int exitCode = 0;
    bool unhandled = false;
    // The command line handed to Qt; it must outlive the QApplication.
    int argc = 0;
    std::string programName;
    std::vector<char*> argv;
};

RuntimeState& State()
{
    // Built on first use, so callers in other translation units never see it unconstructed.
    static RuntimeState s;
    return s;
}

} // namespace

Application::Application() = default;
Application::~Application() = default;

void Application::_x_SetVersionData(int64_t major, int64_t minor, int64_t bug, int64_t nonRelease, int64_t stage,
                                    const std::string& longVersion, const std::string& shortVersion,
                                    const std::string& packageInfo)
{
    majorVersion_ = major;
    minorVersion_ = minor;
    bugVersion_ = bug;
    nonReleaseVersion_ = nonRelease;
    stageCode_ = stage;
    longVersion_ = longVersion;
    shortVersion_ = shortVersion;
    packageInfo_ = packageInfo;
}

void Application::SetMenuBar(MenuBar* bar)
{
    CheckUIThread();
    menuBar_ = bar;
}

FolderItemPtr Application::ExecutableFile() const
{
    // A file set by SetExecutableFileForTesting wins; otherwise each call makes a new FolderItem
    // from Qt's path.
    if (State().executableOverride)
        return State().executableOverride;
    return std::make_shared<FolderItem>(QCoreApplication::applicationFilePath().toStdString());
}

void Application::SetExecutableFileForTesting(FolderItemPtr file)
{
    State().executableOverride = std::move(file);
}

void RuntimeIgnoreSigpipe()
{
    std::signal(SIGPIPE, SIG_IGN);
}

void RuntimeInit(int argc, char** argv)
{
    RuntimeIgnoreSigpipe();
    auto& s = State();
    // When the caller already made its own QApplication, no second one is made and ownApp stays
    // empty, so the finalizers destroy nothing of Qt's.
    if (!QCoreApplication::instance()) {
        // Qt acts on options of its own found on the command line (-reverse
        // mirrors every window, -style, -stylesheet and -platform change the
        // look); the program takes no options, so Qt gets the program's name
        // only. Qt's environment variables (QT_QPA_PLATFORM...) still apply.
        s.programName = argc > 0 && argv && argv[0] ? argv[0] : "KorvathBrelvo";
        // The argument list ends with a null entry and points into programName's buffer, so
        // programName must not change while the QApplication lives.
        s.argv = {s.programName.data(), nullptr};
        s.argc = 1;
        s.ownApp = std::make_unique<QApplication>(s.argc, s.argv.data());
    }
    // Windows are closed by the program; closing the last one does not quit by itself.
    QApplication::setQuitOnLastWindowClosed(false);
}

void RuntimeAddInitializer(std::function<void()> fn)
{
    State().initializers.push_back(std::move(fn));
}

void RuntimePerformInitializers()
{
    for (auto& fn : State().initializers)
        fn();
}

void RuntimeSetExceptionHelper(std::function<std::exception_ptr(const std::function<void()>&)> helper)
{
    State().exceptionHelper = std::move(helper);
}

void RuntimeSetFrameworkVersion(double version)
{
    State().frameworkVersion = version;
}

void RuntimeInitExternalClasses() {}
void InitPluginEntrypoints() {}
void ResolvePluginClasses() {}

void RuntimeRegisterAppObject(std::shared_ptr<Application> app)
{
    State().appObject = std::move(app);
}

Application* getAppObject()
{
    return State().appObject.get();
}

void RunFrameworkInitialization(std::function<void()> startup)
{
    Dispatch(startup);
}

void RuntimeRun()
{
    State().exitCode = QCoreApplication::exec();
}

void RuntimeUnhandledException(std::exception_ptr error)
{
    // Set first, so RuntimeExit returns 1 even when the event loop later ends with code 0.
    State().unhandled = true;
    std::string what = "unknown exception";
    try {
        // A null pointer, or an exception not derived from std::exception, leaves the text
        // "unknown exception".
        if (error)
            std::rethrow_exception(error);
    } catch (const std::exception& e) {
        what = e.what();
    } catch (...) {
    }
    const std::string report = "Unhandled exception: " + what;
    std::cerr << report << std::endl;
    CurrentSeam().SystemLog(1002, report);
}

void Dispatch(const std::function<void()>& fn)
{
    std::exception_ptr escaped;
    try {
        auto& helper = State().exceptionHelper;
        // Without a helper, fn runs directly and the comma expression yields nullptr; a helper
        // returns the escaped exception itself instead of throwing it.
        escaped = helper ? helper(fn) : (fn(), nullptr);
    } catch (...) {
        escaped = std::current_exception();
    }
    if (escaped)
        RuntimeUnhandledException(escaped);
}

void RuntimeAddFinalizer(std::function<void()> fn)
{
    State().finalizers.push_back(std::move(fn));
}

void RuntimePerformFinalizers()
{
    auto& list = State().finalizers;
    // Reverse order, so the last registered runs first; an exception from one is swallowed so that
    // the rest still run.
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
        try {
            (*it)();
        } catch (...) {
        }
    }
    // Cleared so that a second call runs nothing again.
    list.clear();
    // The application object the runtime made goes now, while Qt's platform
    // plug-in is still loaded, not among the static destructors after main.
    State().ownApp.reset();
}

int RuntimeExit()
{
    auto& s = State();
    // Example: exec returned 3, so 3 is returned; exec returned 0 after an unhandled exception, so
    // 1 is returned.
    return s.exitCode != 0 ? s.exitCode : (s.unhandled ? 1 : 0);
}

// ownApp, the executable override, the framework version and the saved command line stay as they
// are.
void RuntimeResetForTesting()
{
    auto& s = State();
    s.appObject.reset();
    s.initializers.clear();
    s.finalizers.clear();
    s.exceptionHelper = nullptr;
    s.exitCode = 0;
    s.unhandled = false;
}

} // namespace platform
