#pragma once
// The application object and the runtime's start-up, event loop and shut-down.
#include "platform/app/FolderItem.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>

namespace platform {

class MenuBar;

class Application {
public:
    Application();
    virtual ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    int64_t MajorVersion() const { return majorVersion_; }
    int64_t MinorVersion() const { return minorVersion_; }
    int64_t BugVersion() const { return bugVersion_; }
    int64_t NonReleaseVersion() const { return nonReleaseVersion_; }
    int64_t StageCode() const { return stageCode_; }
    const std::string& LongVersion() const { return longVersion_; }
    const std::string& ShortVersion() const { return shortVersion_; }
    const std::string& PackageInfo() const { return packageInfo_; }

    // Hands the version data over once, at start-up.
    void _x_SetVersionData(int64_t major, int64_t minor, int64_t bug, int64_t nonRelease, int64_t stage,
                           const std::string& longVersion, const std::string& shortVersion,
                           const std::string& packageInfo);
    // The graphics-driver check of the runtime (nothing to check on this platform).
    void _SanityCheckWDDM() {}

    MenuBar* GetMenuBar() const { return menuBar_; }
    // Installs the application's menu bar; every window shows it.
    void SetMenuBar(MenuBar* bar);

    // The running program file.
    FolderItemPtr ExecutableFile() const;
    // For testing only: pretend the program file is this one.
    static void SetExecutableFileForTesting(FolderItemPtr file);

private:
    int64_t majorVersion_ = 0, minorVersion_ = 0, bugVersion_ = 0, nonReleaseVersion_ = 0, stageCode_ = 0;
    std::string longVersion_, shortVersion_, packageInfo_;
    MenuBar* menuBar_ = nullptr;
};

// --- the runtime's life cycle -------------------------------------------
// The program's decision, made at its start before any connection: SIGPIPE is ignored
// for the whole process, so a write to a connection that the peer closed or that the
// program shut down (the MariaDB driver's watchdog shuts a socket down under the client
// library, which may still write to it) fails with EPIPE instead of ending the program.
// Called by RuntimeInit, and by every entry that does not go through it (the tests' main).
void RuntimeIgnoreSigpipe();
void RuntimeInit(int argc, char** argv);
void RuntimePerformInitializers();
// Registers a routine that RuntimePerformInitializers runs (module start values).
void RuntimeAddInitializer(std::function<void()> fn);
void RuntimeSetExceptionHelper(std::function<std::exception_ptr(const std::function<void()>&)> helper);
void RuntimeSetFrameworkVersion(double version);
void RuntimeInitExternalClasses();
void InitPluginEntrypoints();
void ResolvePluginClasses();
void RuntimeRegisterAppObject(std::shared_ptr<Application> app);
// The registered application object (nullptr before registration).
Application* getAppObject();
void RunFrameworkInitialization(std::function<void()> startup);
// Runs the event loop until the program quits.
void RuntimeRun();
void RuntimeUnhandledException(std::exception_ptr error);
void RuntimePerformFinalizers();
// Registers a routine that RuntimePerformFinalizers runs.
void RuntimeAddFinalizer(std::function<void()> fn);
int RuntimeExit();

// For testing only: forget the application object and the exit code.
void RuntimeResetForTesting();

} // namespace platform
