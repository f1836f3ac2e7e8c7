// Start-up: the application object, the menu bar, the file types, the splash
// window's hand-over to the main window, and a start-up that fails.
#include "platform/ui/FileType.h"
#include "shell/App.h"
#include "shell/Avvio.h"
#include "shell/MenuBar1.h"
#include "shell/SplashWin.h"
#include "support/AppFixture.h"
#include "workbench/FinestraPrincipale.h"
#include "workbench/TipiFileDB.h"

#include <QEvent>
#include <QMainWindow>
#include <QMenuBar>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <fstream>

using namespace platform;
using testing_support::AppFixture;

namespace {

// Uses the shared application fixture as it is.
class StartupTest : public AppFixture {};

TEST_F(StartupTest, AppCarriesTheVersionData)
{
    // The version fields; ShortVersion is expected to read as major.minor.bug, here "2023.2.1".
    EXPECT_EQ(App().MajorVersion(), 2023);
    EXPECT_EQ(App().MinorVersion(), 2);
    EXPECT_EQ(App().BugVersion(), 1);
    EXPECT_EQ(App().NonReleaseVersion(), 130);
    EXPECT_EQ(App().StageCode(), 3);
    EXPECT_EQ(App().ShortVersion(), "2023.2.1");
    EXPECT_EQ(App().PackageInfo(), "");
    // The application's menu bar is the same object the menu bar accessor returns.
    EXPECT_EQ(App().GetMenuBar(), IstanzaMenuBar1());
}

TEST_F(StartupTest, EditMenuHoldsEightEntriesInOrder)
{
    struct Expected {
        const char* name;
        const char* text;
        const char* shortcut;
        bool apple;
    };
    // Separators are named UntitledMenu with the text "-", and only the first entry is an
    // AppleMenuItem, which the loop checks with dynamic_cast.
    const Expected expected[] = {
        {"ArchivioAboutBrelvo", "About Korvath Brelvo", "", true},
        {"UntitledMenu1", "-", "", false},
        {"EditCut", "Cu&t", "Ctrl+X", false},
        {"EditCopy", "&Copy", "Ctrl+C", false},
        {"EditPaste", "&Paste", "Ctrl+V", false},
        {"EditClear", "&Delete", "", false},
        {"UntitledMenu0", "-", "", false},
        {"EditSelectAll", "Select &All", "Ctrl+A", false},
    };
    MenuBar1* bar = IstanzaMenuBar1();
    // The bar holds a single top-level menu, the Edit menu.
    ASSERT_EQ(bar->Count(), 1u);
    MenuItem* edit = bar->Child("EditMenu");
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(edit->Text, "&Edit");
    ASSERT_EQ(edit->Count(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        const MenuItem* item = edit->Item(i);
        EXPECT_EQ(item->Name, expected[i].name);
        EXPECT_EQ(item->Text, expected[i].text);
        EXPECT_EQ(item->Shortcut, expected[i].shortcut);
        EXPECT_TRUE(item->AutoEnable);
        EXPECT_TRUE(item->Visible);
        EXPECT_EQ(dynamic_cast<const AppleMenuItem*>(item) != nullptr, expected[i].apple);
    }

    // Every window shows it: the main window's menu bar has the entries with their shortcuts.
    FinestraPrincipale* main = IstanzaFinestraPrincipale();
    // The cast assumes the main window's native window is a QMainWindow, which is what gives it a
    // menu bar.
    auto* qbar = static_cast<QMainWindow*>(main->NativeWindow())->menuBar();
    ASSERT_EQ(qbar->actions().size(), 1);
    QMenu* menu = qbar->actions().first()->menu();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(qbar->actions().first()->text(), "&Edit");
    const auto actions = menu->actions();
    // The native menu mirrors the table: eight actions, with separators at positions 1 and 6.
    ASSERT_EQ(actions.size(), 8);
    EXPECT_EQ(actions[0]->text(), "About Korvath Brelvo");
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->shortcut(), QKeySequence("Ctrl+X"));
    EXPECT_TRUE(actions[6]->isSeparator());
    EXPECT_EQ(actions[7]->shortcut(), QKeySequence("Ctrl+A"));
}

TEST_F(StartupTest, FileTypesAreBuiltInOrderAndRegistered)
{
    // Both the type list and the registry are emptied first, so the checks below see what
    // CreaTipiFileDB builds from nothing.
    TipiFileDB::ValoriIniziali();
    ClearFileTypeRegistryForTesting();
    EXPECT_TRUE(TipiFileDB::Elenco().empty());
    EXPECT_EQ(TipiFileDB::SDB(), nullptr);

    CreaTipiFileDB();

    struct Expected {
        FileTypePtr (*accessor)();
        const char* name;
        const char* extensions;
        const char* code;
    };
    const Expected expected[] = {
        {&TipiFileDB::SDB, "SDB", ".sdb", ""},
        {&TipiFileDB::SpecialAny, "special/any", "", "????"},
        {&TipiFileDB::SQlite, "SQlite", ".sqlite", ""},
        {&TipiFileDB::Db, "db", ".db", ""},
        {&TipiFileDB::Db3, "db3", ".db3", ""},
    };
    const auto& list = TipiFileDB::Elenco();
    ASSERT_EQ(list.size(), std::size(expected));
    const auto registry = RegisteredFileTypes();
    ASSERT_EQ(registry.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); ++i) {
        SCOPED_TRACE(expected[i].name);
        const FileTypePtr& type = list[i];
        EXPECT_EQ(type, expected[i].accessor());
        EXPECT_EQ(type->Name(), expected[i].name);
        EXPECT_EQ(type->Extensions(), expected[i].extensions);
        EXPECT_EQ(type->MacType(), expected[i].code);
        EXPECT_EQ(type->MacCreator(), expected[i].code);
        EXPECT_EQ(type->MimeType(), "");
        EXPECT_EQ(type->UTI(), "");
        EXPECT_TRUE(type->Imported());
        EXPECT_TRUE(type->IsRegistered());
        // The text form of each type is its name.
        EXPECT_EQ(type->Operator_Convert(), expected[i].name);
        EXPECT_EQ(registry[i].name, expected[i].name);
        EXPECT_EQ(registry[i].extensions, expected[i].extensions);
    }
    // Taking the text form again registers nothing more.
    EXPECT_EQ(RegisteredFileTypes().size(), std::size(expected));
}

TEST_F(StartupTest, SplashCentresItselfAndShowsItsText)
{
    SplashWin* splash = SharedInstance<SplashWin>();
    EXPECT_EQ(splash->Title(), "About");
    EXPECT_EQ(splash->Width(), 600);
    EXPECT_EQ(splash->Height(), 271);
    // Centring gives (1080 - 271) / 2 = 404 with integer division, and (1920 - 600) / 2 = 660.
    EXPECT_EQ(splash->Top(), 404);
    EXPECT_EQ(splash->Left(), 660);
    // Unlike the About text, this one has a blank line before the feedback line and no closing
    // thanks line.
    EXPECT_EQ(splash->StaticText1()->Text(),
              "Brelvo is developed an distribuited by Korvath\n"
              "This app allows you to compare two different databases structures and find any difference.\n"
              "Databases type allowed are: Mysql, SQLite and CubeSQLServer.\n"
              "\n"
              "You can send us feedback and new function request at info@korvath.example");
    EXPECT_EQ(splash->Canvas1()->Backdrop()->Name(), "logo_korvath.jpg");
    EXPECT_FALSE(splash->Canvas1()->Backdrop()->IsNull());
    EXPECT_EQ(splash->Timer1()->Period(), 3000);
    // Mode is 1 before the timer fires and 0 afterwards, as the next test checks.
    EXPECT_EQ(splash->Timer1()->Mode(), 1);
    // No close button, fixed size.
    const Qt::WindowFlags flags = splash->NativeWindow()->windowFlags();
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
    // Equal minimum and maximum sizes fix the window's size.
    EXPECT_EQ(splash->NativeWindow()->minimumSize(), splash->NativeWindow()->maximumSize());
}

// Records whether the main window was already open when the splash window closed.
class CloseWatcher : public QObject {
public:
    // Set only on the first Hide event, so later events cannot overwrite what was seen when the
    // splash closed.
    bool mainOpenAtClose = false;
    bool closed = false;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        // The main window counts as open only when it exists and is visible at that moment.
        if (e->type() == QEvent::Hide && !closed) {
            closed = true;
            auto* main = Window::FindOpen(FinestraPrincipale::kQualifiedName);
            mainOpenAtClose = main && main->IsVisible();
        }
        // Returning false lets the Hide event go on to the splash window as usual.
        return false;
    }
};

TEST_F(StartupTest, SplashTimerOpensTheMainWindowOnceAndThenCloses)
{
    SplashWin* splash = SharedInstance<SplashWin>();
    CloseWatcher watcher;
    splash->NativeWindow()->installEventFilter(&watcher);
    EXPECT_EQ(Window::FindOpen(FinestraPrincipale::kQualifiedName), nullptr);

    // A true result means the timer's action ran.
    ASSERT_TRUE(splash->Timer1()->_CallAction());

    EXPECT_TRUE(watcher.closed);
    // The main window was already visible when the splash hid, so the two never leave the screen
    // empty in between.
    EXPECT_TRUE(watcher.mainOpenAtClose);
    EXPECT_EQ(Window::FindOpen(SplashWin::kQualifiedName), nullptr);
    auto* main = Window::FindOpen(FinestraPrincipale::kQualifiedName);
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->IsVisible());
    // A single-shot timer: it does not fire a second time.
    EXPECT_EQ(splash->Timer1()->Mode(), 0);
    // After firing once the timer is off and its action no longer runs.
    EXPECT_FALSE(splash->Timer1()->_CallAction());
    // Only the main window is left open.
    EXPECT_EQ(Window::OpenWindows().size(), 1u);
}

// The whole program, from the entry to the exit code.
class ProgramRunTest : public AppFixture {
protected:
    void TearDown() override
    {
        // The failure switch is turned off before the base teardown so nothing run from there sees
        // registration fail.
        FailFileTypeRegistrationForTesting(false);
        AppFixture::TearDown();
        // Leave the runtime as the other tests expect it.
        RuntimeResetForTesting();
        // A full run leaves the runtime in its finished state, so it is reset and prepared again
        // for the tests that follow.
        testing_support::PrepareProgram();
    }
};

TEST_F(ProgramRunTest, RunsFromSplashToMainWindowAndEndsWhenTheMainWindowCloses)
{
    // Resetting first lets AvvioProgramma start the program from nothing.
    RuntimeResetForTesting();
    // With this set, a quit request ends the event loop, so AvvioProgramma returns.
    recorder.quitEndsEventLoop = true;
    std::vector<std::string> seen;
    // Once the event loop runs: the splash is the only window; its timer opens
    // the main window; closing the main window quits.
    QTimer::singleShot(0, [&] {
        for (Window* w : Window::OpenWindows())
            seen.push_back(w->QualifiedName());
        auto* splash = static_cast<SplashWin*>(Window::FindOpen(SplashWin::kQualifiedName));
        if (!splash)
            return QCoreApplication::exit(99);
        splash->Timer1()->_CallAction();
        for (Window* w : Window::OpenWindows())
            seen.push_back(w->QualifiedName());
        auto* main = Window::FindOpen(FinestraPrincipale::kQualifiedName);
        if (!main)
            return QCoreApplication::exit(98);
        seen.push_back(main->Title());
        main->Close();
    });
    char name[] = "KorvathBrelvo";
    char extra[] = "--ignored-option";
    // argv ends with a null pointer, so argc is 2.
    char* argv[] = {name, extra, nullptr};

    const int code = AvvioProgramma(2, argv);

    EXPECT_EQ(code, 0);
    // The first entry shows the splash was the only window, the second that only the main window
    // remained after the timer, and the last is the main window's title.
    EXPECT_EQ(seen, (std::vector<std::string>{"SplashWin.SplashWin", "FinestraPrincipale.FinestraPrincipale",
                                              "Korvath Brelvo v2023.2.1"}));
    // Exactly one quit was requested, with code 0.
    EXPECT_EQ(recorder.quits, std::vector<int>{0});
    // The finalisers closed every window.
    EXPECT_TRUE(Window::OpenWindows().empty());
}

TEST_F(ProgramRunTest, FailedStartUpOpensNoWindowReportsAndRunsTheFinalisers)
{
    RuntimeResetForTesting();
    // Makes file type registration fail, so start-up stops before any window opens.
    FailFileTypeRegistrationForTesting(true);
    bool loopRan = false;
    QTimer::singleShot(0, [&] {
        // Events may still be processed by the finalisers; only a running loop counts.
        if (QThread::currentThread()->loopLevel() > 0) {
            loopRan = true;
            QCoreApplication::exit(0);
        }
    });
    char name[] = "KorvathBrelvo";
    char* argv[] = {name, nullptr};

    const int code = AvvioProgramma(1, argv);

    EXPECT_NE(code, 0);
    EXPECT_FALSE(loopRan) << "the event loop must not run after a failed start-up";
    EXPECT_TRUE(Window::OpenWindows().empty());
    EXPECT_EQ(getAppObject(), nullptr);
    // The failure was logged once, with a message about a type that could not be registered.
    ASSERT_EQ(recorder.log.size(), 1u);
    EXPECT_NE(recorder.log[0].second.find("could not be registered"), std::string::npos);
    // The types built before the failure stay; the rest were never made.
    EXPECT_EQ(TipiFileDB::Elenco().size(), 1u);
    EXPECT_EQ(TipiFileDB::SpecialAny(), nullptr);
    // The pending single-shot belongs to no one now; let it run harmlessly.
    QCoreApplication::processEvents();
}

// The program started from a command line (tests/support/start_probe.cpp):
// what decides the main window's look, one line each, or the failure.
std::vector<std::string> StartProgram(const QStringList& arguments)
{
    // Runs the probe executable at the path given by BRELVO_START_PROBE with the offscreen
    // platform set in its environment, and returns its non-empty output lines.
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(BRELVO_START_PROBE), arguments);
    // A run that has not finished within 60 seconds gives the single line "did not end".
    if (!program.waitForFinished(60000))
        return {"did not end"};
    std::vector<std::string> lines;
    for (const QByteArray& line : program.readAllStandardOutput().split('\n'))
        if (!line.isEmpty())
            lines.push_back(line.toStdString());
    // A crash or a nonzero exit code adds an "exit code" line, so it shows up as a difference from
    // the plain run.
    if (program.exitStatus() != QProcess::NormalExit || program.exitCode() != 0)
        lines.push_back("exit code " + std::to_string(program.exitCode()));
    return lines;
}

// The first lines where a run's report differs from the plain one.
std::string Differences(const std::vector<std::string>& got, const std::vector<std::string>& plain)
{
    // Compares position by position, filling the shorter report with "(nothing)", and stops after
    // six differences; an empty result means the reports match. For example, {"a", "b"} against
    // {"a", "c", "d"} gives two lines.
    std::string out;
    int shown = 0;
    for (size_t i = 0; i < std::max(got.size(), plain.size()) && shown < 6; ++i) {
        const std::string a = i < got.size() ? got[i] : "(nothing)";
        const std::string b = i < plain.size() ? plain[i] : "(nothing)";
        if (a != b) {
            out += "\n  got \"" + a + "\", without options \"" + b + "\"";
            ++shown;
        }
    }
    return out;
}

// Qt's own command-line options (-reverse, -style, -stylesheet, -platform)
// change nothing: the main window looks as without them, while the
// environment (QT_QPA_PLATFORM) still chooses the platform.
TEST(StartupArgumentsTest, CommandLineOptionsChangeNothing)
{
    const std::vector<std::string> plain = StartProgram({});
    // If the plain run failed, its last line, which may be the exit code or "did not end", is
    // printed.
    ASSERT_GT(plain.size(), 10u) << (plain.empty() ? "" : plain.back());
    EXPECT_EQ(plain[0], "platform offscreen");
    EXPECT_EQ(plain[1], "application-direction left-to-right");

    // The temporary directory holds the style sheet and is removed when it goes out of scope.
    QTemporaryDir dir;
    const QString sheet = dir.filePath("red.qss");
    // If this sheet were applied, every widget's background would turn red and the probe's report
    // would differ.
    std::ofstream(sheet.toStdString()) << "QWidget { background: red; }\n";
    const QStringList cases[] = {
        {"-reverse"},
        {"-style", "windows"},
        {"-stylesheet", sheet},
        {"-platform", "minimal"},
        {"--ignored-option", "-reverse", "-style=windows"},
    };
    for (const QStringList& arguments : cases) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        const std::string differences = Differences(StartProgram(arguments), plain);
        EXPECT_TRUE(differences.empty()) << differences;
    }
}

} // namespace
