/*
 * Runs the program from start to exit: runtime set-up, module registration, initialisers, the
 * framework start and event loop, then finalisers and the exit code. EseguiProgramma installs the
 * exception helper and the framework version. It then builds the application object with its menu
 * bar and lets the framework open the splash window through RichiamoAvvio. It enters the event
 * loop only when an application object and at least one open window exist.
 */
#include "shell/Avvio.h"

#include "platform/app/Runtime.h"
#include "platform/ui/Window.h"
#include "services/AppoggioDbSupporto.h"
#include "services/StatoMail.h"
#include "shell/AboutWin.h"
#include "shell/App.h"
#include "shell/FinestraHelp.h"
#include "shell/MenuBar1.h"
#include "shell/SplashWin.h"
#include "workbench/Connessioni.h"
#include "workbench/FinestraPrincipale.h"
#include "workbench/TipiFileDB.h"

#include <memory>

namespace {

constexpr double kFrameworkRelease = 2022.041;
const char* const kLongVersion = "Korvath Brelvo - (c) Korvath";

// Must run before RuntimePerformInitializers, which runs the initialisers registered here.
void RegistraModuli()
{
    RegistraFinestre();
    platform::RuntimeAddInitializer(&TipiFileDB::ValoriIniziali);
    platform::RuntimeAddInitializer(&StatoMail::ValoriIniziali);
    // At the end (finalizers run last first): no window outlives the runtime and no
    // mail run is left behind; then the connections kept at module level are closed,
    // while the drivers and the libraries under them all still work, before the
    // static destructors run.
    platform::RuntimeAddFinalizer(&RilasciaConnessioni);
    platform::RuntimeAddFinalizer(&AppoggioDbSupporto::RilasciaDbSupporto);
    platform::RuntimeAddFinalizer(&platform::Window::CloseAllForTesting);
}

} // namespace

void RegistraFinestre()
{
    platform::RegisterWindowClass(FinestraPrincipale::kQualifiedName, [] { return IstanzaFinestraPrincipale(); });
    platform::RegisterWindowClass(AboutWin::kQualifiedName, [] { return platform::SharedInstance<AboutWin>(); });
    platform::RegisterWindowClass(FinestraHelp::kQualifiedName, [] { return platform::SharedInstance<FinestraHelp>(); });
}

int AvvioProgramma(int argc, char** argv)
{
    // Command-line arguments change nothing: the runtime hands the toolkit the program's name only.
    platform::RuntimeInit(argc, argv);
    RegistraModuli();
    platform::RuntimePerformInitializers();
    EseguiProgramma();
    platform::RuntimePerformFinalizers();
    return platform::RuntimeExit();
}

void EseguiProgramma()
{
    try {
        // The helper runs a routine and returns any RuntimeException it raised as an
        // exception_ptr, or nullptr when it ends normally. Exceptions of any other type pass
        // through to the caller.
        platform::RuntimeSetExceptionHelper([](const std::function<void()>& routine) -> std::exception_ptr {
            try {
                routine();
            } catch (const platform::RuntimeException&) {
                return std::current_exception();
            }
            return nullptr;
        });
        platform::RuntimeSetFrameworkVersion(kFrameworkRelease);
        InizializzaProgramma();
        platform::RunFrameworkInitialization(&RichiamoAvvio);
        // With no application object or no open window after start-up, the event loop is skipped
        // and AvvioProgramma goes on to the finalisers.
        if (!platform::getAppObject() || platform::Window::OpenWindows().empty())
            return;
        platform::RuntimeRun();
    } catch (...) {
        try {
            // The inner try stops a throw from the handler itself, so AvvioProgramma still reaches
            // the finalisers and the exit code.
            platform::RuntimeUnhandledException(std::current_exception());
        } catch (...) {
        }
    }
}

void InizializzaProgramma()
{
    platform::RuntimeInitExternalClasses();
    platform::InitPluginEntrypoints();
    platform::ResolvePluginClasses();
    InizializzaTipiFile();
    CreaApp();
}

void InizializzaTipiFile()
{
    CreaTipiFileDB();
}

void CreaApp()
{
    auto app = std::make_shared<class App>();
    app->_x_SetVersionData(2023, 2, 1, 130, 3, kLongVersion, "2023.2.1", "");
    app->_SanityCheckWDDM();
    // The menu bar is set before the object is registered, so it is in place when the framework
    // start runs.
    app->SetMenuBar(IstanzaMenuBar1());
    platform::RuntimeRegisterAppObject(app);
}

void RichiamoAvvio()
{
    ApriFinestraIniziale();
}

void ApriFinestraIniziale()
{
    platform::SharedInstance<SplashWin>();
}
