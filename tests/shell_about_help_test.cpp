// The About command and window, the Help button and window.
#include "shell/AboutWin.h"
#include "shell/FinestraHelp.h"
#include "shell/SplashWin.h"
#include "support/AppFixture.h"
#include "workbench/FinestraPrincipale.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAction>
#include <QDir>
#include <QMenuBar>
#include <QPixmap>
#include <QTest>
#include <QWidget>

#include <cstdlib>
#include <string>
#include <vector>

using namespace platform;
using testing_support::AppFixture;

namespace {

// Puts the separator only between entries, never before the first or after the last; for example
// {"a", "b"} with "\n" gives "a\nb", and an empty vector gives an empty string.
std::string Join(const std::vector<std::string>& lines, const std::string& separator)
{
    std::string out;
    for (size_t i = 0; i < lines.size(); ++i)
        out += (i ? separator : "") + lines[i];
    return out;
}

// The About window's text is compared character for character against these lines joined by "\n",
// so the wording here has to match the window's exactly.
const std::vector<std::string> kAboutLines = {
    "Brelvo is developed an distribuited by Korvath",
    "This app allows you to compare two different databases structures and find any difference.",
    "Databases type allowed are: Mysql, SQLite and CubeSQLServer.",
    "You can send us feedback and new function request at info@korvath.example",
    "Thanks for buy!",
};

// Each element is one displayed line: empty entries are blank lines, entries starting with a tab
// are sub-items, and the two entries split across adjacent string literals are still single
// elements. The tests join these with "\r\n" for the stored text and "\n" for what the text area
// shows.
const std::vector<std::string> kHelpLines = {
    "Brelvo allows you to make comparison between two different databases.",
    "Database type allowed are:",
    "- Mysql",
    "- RealServer",
    "- CubeSQL server",
    "- SQLite",
    "",
    "For Mysql, RealServer and CubeSQL databases you need to fill the field request (server, database, user, "
    "pass). For SQLite you have to select the file on your drive.",
    "",
    "The comparison can be made between two databases of the same type ",
    "or a different type.",
    "",
    "The response you'll have are:",
    "- tables match",
    "- tables does not match",
    "\t- table not exists in one of two databases",
    "\t- table has more or less fields in one of two databases",
    "\t- one or more field type is different in one table",
    "",
    "Brelvo will helps you to develop your database structure, to keep it synchronized, to find errors and much "
    "more.",
};

// Adds lookups by qualified name, menu access, closing as the user does, and optional screenshots
// on top of the application fixture the tests share.
class AboutHelpTest : public AppFixture {
protected:
    FinestraPrincipale* Main() { return IstanzaFinestraPrincipale(); }

    // Returns nullptr when no About window is open, which is how the tests check that a closed
    // window is gone; the cast relies on the lookup returning only windows with that qualified
    // name.
    static AboutWin* OpenAbout() { return static_cast<AboutWin*>(Window::FindOpen(AboutWin::kQualifiedName)); }
    static FinestraHelp* OpenHelp()
    {
        return static_cast<FinestraHelp*>(Window::FindOpen(FinestraHelp::kQualifiedName));
    }

    // Each comparison adds 0 or 1, so the result is the number of open windows with that name; the
    // tests use it to check that repeating a command never opens a second copy.
    static size_t CountOpen(const std::string& qualifiedName)
    {
        size_t n = 0;
        for (Window* w : Window::OpenWindows())
            n += w->QualifiedName() == qualifiedName;
        return n;
    }

    // The Edit menu's About entry as the user sees it in a window's menu bar.
    static QAction* AboutMenuEntry(Window& window)
    {
        auto* bar = window.NativeWindow()->findChild<QMenuBar*>();
        // The action is found by its object name, which equals the menu item's name; a window
        // without a menu bar yields nullptr.
        return bar ? bar->findChild<QAction*>("ArchivioAboutBrelvo") : nullptr;
    }

    // Closes a window as its close button does and lets the event loop free it.
    void CloseByUser(Window& window)
    {
        window.NativeWindow()->close();
        // Pumping the event loop lets the closed window actually be freed, so a following lookup
        // by name returns nullptr.
        Pump();
    }

    // With BRELVO_SCREENSHOT_DIR set, saves what the window shows as <name>.png there.
    static void Screenshot(Window& window, const char* name)
    {
        const char* dir = std::getenv("BRELVO_SCREENSHOT_DIR");
        // Without the variable, nothing is pumped or saved and the test is unaffected.
        if (!dir)
            return;
        // Pending layout and paint events are processed first so the grab shows the finished
        // window.
        Pump();
        QDir().mkpath(QString::fromUtf8(dir));
        const QString path = QString::fromUtf8(dir) + "/" + QString::fromUtf8(name) + ".png";
        // A failed save is reported with the path it tried.
        EXPECT_TRUE(window.NativeWindow()->grab().save(path)) << path.toStdString();
    }
};

// ---- About command ---------------------------------------------------------------

TEST_F(AboutHelpTest, AboutMenuEntryOpensOneWindowAndCentresItAgainAfterTheUserMovedIt)
{
    FinestraPrincipale* main = Main();
    QAction* entry = AboutMenuEntry(*main);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->text().toStdString(), "About Korvath Brelvo");

    // Triggering the action goes through the same path as a user's menu choice.
    entry->trigger();
    AboutWin* about = OpenAbout();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->IsVisible());
    EXPECT_EQ(about->Title(), "About");
    EXPECT_EQ(about->Width(), 600);
    EXPECT_EQ(about->Height(), 316);
    // (1080 - 316) / 2 and (1920 - 600) / 2.
    EXPECT_EQ(about->Top(), 382);
    EXPECT_EQ(about->Left(), 660);

    // The window is moved away from the centre so the second trigger can show that it is centred
    // again rather than left where the user put it.
    about->Left(15);
    about->Top(25);
    entry->trigger();
    // The second trigger reuses the open window instead of building another.
    EXPECT_EQ(OpenAbout(), about);
    EXPECT_EQ(CountOpen(AboutWin::kQualifiedName), 1u);
    EXPECT_EQ(about->Top(), 382);
    EXPECT_EQ(about->Left(), 660);
}

TEST_F(AboutHelpTest, AboutCommandReportsItselfHandledFromAnyWindowsMenu)
{
    FinestraPrincipale* main = Main();
    // A true result means the main window handled the command.
    EXPECT_TRUE(main->HandleMenuItem("ArchivioAboutBrelvo"));
    AboutWin* about = OpenAbout();
    ASSERT_NE(about, nullptr);
    EXPECT_TRUE(about->IsVisible());

    // The About window's own menu bar reaches the main window's handler.
    about->Left(0);
    QAction* entry = AboutMenuEntry(*about);
    ASSERT_NE(entry, nullptr);
    entry->trigger();
    EXPECT_EQ(about->Left(), 660);
    EXPECT_TRUE(about->HandleMenuItem("ArchivioAboutBrelvo"));
    EXPECT_EQ(CountOpen(AboutWin::kQualifiedName), 1u);
}

TEST_F(AboutHelpTest, AboutCommandIsNotHandledBeforeTheMainWindowExists)
{
    // Only the splash window exists here; the precondition below makes sure the main window has
    // not been opened.
    Window* splash = SharedInstance<SplashWin>();
    ASSERT_EQ(Window::FindOpen(FinestraPrincipale::kQualifiedName), nullptr);
    // With no main window open the command reports itself unhandled and opens nothing.
    EXPECT_FALSE(splash->HandleMenuItem("ArchivioAboutBrelvo"));
    EXPECT_EQ(OpenAbout(), nullptr);
}

// ---- About window ----------------------------------------------------------------

TEST_F(AboutHelpTest, AboutTextIsFiveLinesEndingWithThanksAndNoFinalBreak)
{
    Main()->HandleMenuItem("ArchivioAboutBrelvo");
    AboutWin* about = OpenAbout();
    ASSERT_NE(about, nullptr);
    EXPECT_EQ(about->StaticText1()->Text(), Join(kAboutLines, "\n"));
    EXPECT_EQ(about->BevelButton1()->Caption(), "Visit website");
    EXPECT_EQ(about->BevelButton3()->Caption(), "Email us your feedback");
    EXPECT_NE(about->Canvas1()->Backdrop(), nullptr);
    // Not resizable.
    EXPECT_EQ(about->MinimumWidth(), 600);
    EXPECT_EQ(about->MinimumHeight(), 316);
    Screenshot(*about, "about");
}

// After the user closes it, the next command builds a fresh window with the same text, centred
// again at 382 and 660.
TEST_F(AboutHelpTest, ClosedAboutWindowIsBuiltAnewWithTheSameText)
{
    FinestraPrincipale* main = Main();
    main->HandleMenuItem("ArchivioAboutBrelvo");
    ASSERT_NE(OpenAbout(), nullptr);
    CloseByUser(*OpenAbout());
    ASSERT_EQ(OpenAbout(), nullptr);

    EXPECT_TRUE(main->HandleMenuItem("ArchivioAboutBrelvo"));
    AboutWin* again = OpenAbout();
    ASSERT_NE(again, nullptr);
    EXPECT_TRUE(again->IsVisible());
    EXPECT_EQ(again->StaticText1()->Text(), Join(kAboutLines, "\n"));
    EXPECT_EQ(again->Top(), 382);
    EXPECT_EQ(again->Left(), 660);
}

TEST_F(AboutHelpTest, AboutButtonsHandTheirAddressToTheSystemAndLeaveTheWindowOpen)
{
    struct Case {
        const char* button;
        std::string url;
    };
    const Case cases[] = {
        {"BevelButton1", "https://www.korvath.example/index.php?l=2"},
        {"BevelButton3", "mailto:info@korvath.example"},
    };
    Main()->HandleMenuItem("ArchivioAboutBrelvo");
    AboutWin* about = OpenAbout();
    ASSERT_NE(about, nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.button);
        // The recorder collects addresses handed to the system instead of opening them; clearing
        // it before each push makes ElementsAre check that one push gives exactly one address.
        recorder.urls.clear();
        about->ControlNamed<BevelButton>(c.button)->Push();
        EXPECT_THAT(recorder.urls, testing::ElementsAre(c.url));
        // Pushing a button must not close or replace the About window.
        EXPECT_EQ(OpenAbout(), about);
        EXPECT_TRUE(about->IsVisible());
        EXPECT_EQ(about->StaticText1()->Text(), Join(kAboutLines, "\n"));
    }
    // No message box was shown for either button.
    EXPECT_TRUE(recorder.messages.empty());
}

// ---- Help button and window ----------------------------------------------------------

TEST_F(AboutHelpTest, HelpButtonShowsOneWindowAsTheUserLeftIt)
{
    FinestraPrincipale* main = Main();
    main->BevelButton6()->Push();
    FinestraHelp* help = OpenHelp();
    ASSERT_NE(help, nullptr);
    EXPECT_TRUE(help->IsVisible());
    EXPECT_EQ(help->Title(), "Help");
    EXPECT_EQ(help->Width(), 410);
    EXPECT_EQ(help->Height(), 400);

    // Unlike the About window, the Help window keeps the position and width the user gave it when
    // the button is pushed again.
    help->Left(31);
    help->Top(47);
    help->Width(500);
    // The geometry changes are applied before the second push so the test checks what the window
    // really holds.
    Pump();
    main->BevelButton6()->Push();
    EXPECT_EQ(OpenHelp(), help);
    EXPECT_EQ(CountOpen(FinestraHelp::kQualifiedName), 1u);
    EXPECT_EQ(help->Left(), 31);
    EXPECT_EQ(help->Top(), 47);
    EXPECT_EQ(help->Width(), 500);
}

TEST_F(AboutHelpTest, HelpButtonBringsBackAMinimisedWindow)
{
    FinestraPrincipale* main = Main();
    main->BevelButton6()->Push();
    FinestraHelp* help = OpenHelp();
    ASSERT_NE(help, nullptr);
    // The window is minimised through the native window, as the user would do, and pumped so the
    // state takes effect before the assertion.
    help->NativeWindow()->showMinimized();
    Pump();
    ASSERT_TRUE(help->NativeWindow()->isMinimized());

    main->BevelButton6()->Push();
    EXPECT_EQ(OpenHelp(), help);
    // Pushing the button again restores the same window rather than opening a new one.
    EXPECT_FALSE(help->NativeWindow()->isMinimized());
    EXPECT_TRUE(help->IsVisible());
}

TEST_F(AboutHelpTest, HelpTextIsTwentyLinesJoinedByCrLf)
{
    Main()->BevelButton6()->Push();
    FinestraHelp* help = OpenHelp();
    ASSERT_NE(help, nullptr);
    // Guards the table itself, so a dropped or added line fails here before the text comparison.
    ASSERT_EQ(kHelpLines.size(), 20u);
    EXPECT_EQ(help->TextArea1()->Text(), Join(kHelpLines, "\r\n"));
    // On screen each CR LF is one line break.
    EXPECT_EQ(help->TextArea1()->DisplayedText(), Join(kHelpLines, "\n"));
    Screenshot(*help, "help");
}

TEST_F(AboutHelpTest, ClosedHelpWindowIsBuiltAnewWithTheSameText)
{
    FinestraPrincipale* main = Main();
    main->BevelButton6()->Push();
    ASSERT_NE(OpenHelp(), nullptr);
    // The text is changed before closing so the next window can show that nothing carries over.
    OpenHelp()->TextArea1()->Text("changed");
    CloseByUser(*OpenHelp());
    ASSERT_EQ(OpenHelp(), nullptr);

    main->BevelButton6()->Push();
    ASSERT_NE(OpenHelp(), nullptr);
    // The rebuilt window has the original text, not the edited one.
    EXPECT_EQ(OpenHelp()->TextArea1()->Text(), Join(kHelpLines, "\r\n"));
}

TEST_F(AboutHelpTest, UserCannotEditTheHelpText)
{
    Main()->BevelButton6()->Push();
    FinestraHelp* help = OpenHelp();
    ASSERT_NE(help, nullptr);
    TextArea* area = help->TextArea1();
    EXPECT_TRUE(area->ReadOnly());
    EXPECT_TRUE(area->HasVerticalScrollBar());
    EXPECT_FALSE(area->HasHorizontalScrollBar());

    // Select all, delete, typing and Return would all change the text of an editable area; the
    // displayed text staying equal to the help lines shows that none of them got through.
    QWidget* widget = area->NativeWidget();
    widget->setFocus();
    QTest::keyClick(widget, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(widget, Qt::Key_Delete);
    QTest::keyClicks(widget, "typed");
    QTest::keyClick(widget, Qt::Key_Return);
    EXPECT_EQ(area->DisplayedText(), Join(kHelpLines, "\n"));
}

TEST_F(AboutHelpTest, HelpTextAreaFollowsTheWindowSizeDownToTheMinimum)
{
    struct Case {
        int64_t width, height;       // asked for
        int64_t expectW, expectH;    // what the window becomes
    };
    // The third case asks for less than the minimum and the window stops at 64 by 64; the last
    // case puts back the default 410 by 400.
    const Case cases[] = {
        {700, 650, 700, 650},
        {200, 150, 200, 150},
        {10, 20, 64, 64},
        {410, 400, 410, 400},
    };
    Main()->BevelButton6()->Push();
    FinestraHelp* help = OpenHelp();
    ASSERT_NE(help, nullptr);
    TextArea* area = help->TextArea1();
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        help->Width(c.width);
        help->Height(c.height);
        Pump();
        EXPECT_EQ(help->Width(), c.expectW);
        EXPECT_EQ(help->Height(), c.expectH);
        // In every case the text area sits at the window's origin and takes the window's full
        // width and height.
        EXPECT_EQ(area->Left(), 0);
        EXPECT_EQ(area->Top(), 0);
        EXPECT_EQ(area->Width(), c.expectW);
        EXPECT_EQ(area->Height(), c.expectH);
    }
}

} // namespace
