// The main window: title, version label, centring, controls and how they follow
// the window, keyboard focus, the port boxes and the non-visual members.
#include "platform/app/Exceptions.h"
#include "support/AppFixture.h"
#include "workbench/FinestraPrincipale.h"

#include <QApplication>
#include <QLineEdit>
#include <QTest>
#include <thread>

using namespace platform;
using testing_support::AppFixture;

namespace {

// Tests of the window returned by IstanzaFinestraPrincipale.
class MainWindowTest : public AppFixture {
protected:
    // Repeated calls return the same window until it is closed, as OneSharedInstance checks.
    FinestraPrincipale* Open() { return IstanzaFinestraPrincipale(); }
};

// The title ends with the same version string that the version label shows.
TEST_F(MainWindowTest, TitleAndVersionLabelCarryTheVersion)
{
    FinestraPrincipale* w = Open();
    EXPECT_EQ(w->Title(), "Korvath Brelvo v2023.2.1");
    EXPECT_EQ(w->TestoVersione()->Text(), "v2023.2.1");
}

// The window is 800 x 600, so left = (screenWidth - 800) / 2 and top = (screenHeight - 600) / 2,
// with integer division truncating toward zero. For example, a height of 597 gives -3 / 2 = -1.5,
// which becomes -1 rather than -2.
TEST_F(MainWindowTest, CentresOnScreenZeroTruncatingTowardZero)
{
    struct Case {
        int64_t screenWidth, screenHeight, left, top;
    };
    const Case cases[] = {
        {900, 700, 50, 50},
        {901, 700, 50, 50},   // 50.5 truncated
        {900, 599, 50, 0},    // -0.5 truncated toward zero
        {900, 597, 50, -1},   // -1.5 truncated toward zero, not -2
        {799, 600, 0, 0},     // one pixel narrower than the window
        {797, 600, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.screenWidth) + "x" + std::to_string(c.screenHeight));
        // The screen size is set before Open so that the new window centres against it.
        Screen::SetMainScreenSizeForTesting(c.screenWidth, c.screenHeight);
        FinestraPrincipale* w = Open();
        EXPECT_EQ(w->Width(), 800);
        EXPECT_EQ(w->Height(), 600);
        EXPECT_EQ(w->Left(), c.left);
        EXPECT_EQ(w->Top(), c.top);
        // All windows are closed so that the next Open builds a new window instead of returning
        // the one already centred.
        Window::CloseAllForTesting();
    }
}

TEST_F(MainWindowTest, OneSharedInstance)
{
    FinestraPrincipale* first = Open();
    EXPECT_EQ(Open(), first);
    EXPECT_EQ(SharedInstanceNamed(FinestraPrincipale::kQualifiedName), first);
    // Only one window is open after the two calls.
    EXPECT_EQ(Window::OpenWindows().size(), 1u);
}

// A control's rectangle at the design size of 800 x 600.
struct Bounds {
    const char* name;
    int64_t left, top, width, height;
};

// Each control's place, and how it moves (dl, dt) and grows (dw, dh) when the
// window grows by 100 x 50.
struct Follow {
    // The expected rectangle before any resize.
    Bounds at;
    // Amounts added to left, top, width and height when the window grows by 100 x 50. A zero keeps
    // that edge fixed.
    int64_t dl, dt, dw, dh;
};

// Field lists widen by the full 100. DiffTables grows by the full 50 in height, and DiffFields
// grows in both directions. The buttons under them move down 50, and TestoVersione moves right 100
// so it stays at the right edge.
const Follow kControls[] = {
    {{"GroupBox1", 20, 14, 226, 180}, 0, 0, 0, 0},
    {{"DB1server", 87, 39, 147, 22}, 0, 0, 0, 0},
    {{"DB1pass", 87, 113, 147, 22}, 0, 0, 0, 0},
    {{"BevelButton1", 167, 166, 67, 22}, 0, 0, 0, 0},
    {{"DB1Type", 87, 138, 147, 20}, 0, 0, 0, 0},
    {{"DB1port", 87, 166, 68, 22}, 0, 0, 0, 0},
    {{"DB1tables", 258, 34, 147, 154}, 0, 0, 0, 0},
    {{"DB1fields", 417, 34, 363, 154}, 0, 0, 100, 0},
    {{"DB2fields", 417, 226, 363, 154}, 0, 0, 100, 0},
    {{"DB2tables", 258, 226, 147, 154}, 0, 0, 0, 0},
    {{"GroupBox2", 20, 206, 226, 180}, 0, 0, 0, 0},
    {{"StaticText5", 31, 232, 56, 20}, 0, 0, 0, 0},
    {{"DB2server", 87, 231, 147, 22}, 0, 0, 0, 0},
    {{"BevelButton2", 167, 358, 67, 22}, 0, 0, 0, 0},
    {{"DB2Type", 87, 331, 147, 20}, 0, 0, 0, 0},
    {{"StaticText911", 31, 360, 56, 20}, 0, 0, 0, 0},
    {{"DB2port", 87, 358, 68, 22}, 0, 0, 0, 0},
    {{"DiffTables", 20, 398, 226, 154}, 0, 0, 0, 50},
    {{"BevelButton3", 20, 564, 226, 22}, 0, 50, 0, 0},
    {{"DiffFields", 258, 398, 522, 154}, 0, 0, 100, 50},
    {{"TestoVersione", 680, 2, 100, 20}, 100, 0, 0, 0},
    {{"BevelButton6", 258, 564, 67, 22}, 0, 50, 0, 0},
};

// grow is 0 or 1, so the expected value is the design value plus either nothing or the whole
// delta. For example, DB1fields is 363 wide, or 463 once the window is 900 wide.
void ExpectBounds(const FinestraPrincipale& w, const Follow& f, int64_t grow)
{
    SCOPED_TRACE(f.at.name);
    auto* c = w.ControlNamed<RectControl>(f.at.name);
    // ASSERT_NE returns only from this helper, so the remaining controls are still checked.
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Left(), f.at.left + grow * f.dl);
    EXPECT_EQ(c->Top(), f.at.top + grow * f.dt);
    EXPECT_EQ(c->Width(), f.at.width + grow * f.dw);
    EXPECT_EQ(c->Height(), f.at.height + grow * f.dh);
}

TEST_F(MainWindowTest, ControlsStandWhereTheLayoutSaysAndFollowTheWindow)
{
    FinestraPrincipale* w = Open();
    for (const Follow& f : kControls)
        ExpectBounds(*w, f, 0);

    // 900 x 650 is exactly the 100 x 50 growth that the table's deltas describe.
    w->Width(900);
    w->Height(650);
    for (const Follow& f : kControls)
        ExpectBounds(*w, f, 1);

    // Back to the design size, everything returns.
    w->Width(800);
    w->Height(600);
    // Shrinking back must undo the growth exactly, with no drift.
    for (const Follow& f : kControls)
        ExpectBounds(*w, f, 0);
}

// A request below 800 x 600 is clamped to that minimum.
TEST_F(MainWindowTest, CannotBeMadeSmallerThan800By600)
{
    FinestraPrincipale* w = Open();
    w->Width(500);
    w->Height(300);
    EXPECT_EQ(w->Width(), 800);
    EXPECT_EQ(w->Height(), 600);
}

// Both kind popups start on "Mysql" with five entries and port 3306. All panel texts are enabled
// and only the password fields mask their input. Every list is empty and no file is held.
TEST_F(MainWindowTest, StartsWithMysqlPanelsAndEmptyLists)
{
    FinestraPrincipale* w = Open();
    for (PopupMenu* kind : {w->DB1Type(), w->DB2Type()}) {
        EXPECT_EQ(kind->Text(), "Mysql");
        ASSERT_EQ(kind->ListCount(), 5);
    }
    EXPECT_EQ(w->DB1port()->Text(), "3306");
    EXPECT_EQ(w->DB2port()->Text(), "3306");
    for (TextField* f : {w->DB1server(), w->DB1database(), w->DB1user(), w->DB1pass(), w->DB1port(), w->DB2server(),
                         w->DB2database(), w->DB2user(), w->DB2pass(), w->DB2port()}) {
        EXPECT_TRUE(f->Enabled()) << f->Name();
    }
    EXPECT_TRUE(w->DB1pass()->Password());
    EXPECT_TRUE(w->DB2pass()->Password());
    EXPECT_FALSE(w->DB1server()->Password());
    for (Listbox* l : {w->DB1tables(), w->DB1fields(), w->DB2tables(), w->DB2fields(), w->DiffTables(),
                       w->DiffFields()}) {
        EXPECT_EQ(l->ListCount(), 0) << l->Name();
    }
    EXPECT_EQ(w->DB1fields()->Heading(0), "Fields");
    EXPECT_EQ(w->DB1fields()->Heading(1), "Type");
    EXPECT_EQ(w->DiffTables()->Heading(1), "Note");
    EXPECT_EQ(w->DiffTables()->HelpTag(), "Click on a row to verify each table");
    EXPECT_EQ(w->DB1FolderItem, nullptr);
    EXPECT_EQ(w->DB2FolderItem, nullptr);
}

// keyClicks sends one key at a time. Non-digits are refused and input stops at eight digits, so
// "12a3-45 6789012" keeps the digits 1234567890 only up to "12345678".
TEST_F(MainWindowTest, PortBoxesTakeAtMostEightDigits)
{
    FinestraPrincipale* w = Open();
    auto* edit = static_cast<QLineEdit*>(w->DB1port()->NativeWidget());
    edit->clear();
    QTest::keyClicks(edit, "12a3-45 6789012");
    EXPECT_EQ(w->DB1port()->Text(), "12345678");
}

// Starting from DB1server, Tab visits the other eleven panel fields and then wraps back to
// DB1server. Lists and buttons are never visited.
TEST_F(MainWindowTest, TabMovesThroughTheTwelvePanelFieldsOnly)
{
    FinestraPrincipale* w = Open();
    QWidget* top = w->NativeWindow();
    // The window is made active so that focus and key events reach its widgets.
    QApplication::setActiveWindow(top);
    w->DB1server()->NativeWidget()->setFocus();
    const char* expected[] = {"DB1database", "DB1user", "DB1pass", "DB1Type", "DB1port", "DB2server",
                              "DB2database", "DB2user", "DB2pass", "DB2Type", "DB2port", "DB1server"};
    for (const char* name : expected) {
        // Each Tab goes to whichever widget has focus now, so the loop follows the focus chain.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        QWidget* focus = QApplication::focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_EQ(focus->objectName().toStdString(), name);
    }
}

// The configured modes, periods, priority and stack size of the timers and the thread.
TEST_F(MainWindowTest, NonVisualMembersHaveTheirSettings)
{
    FinestraPrincipale* w = Open();
    EXPECT_EQ(w->TimerInvioMail()->Mode(), 2);
    EXPECT_EQ(w->TimerInvioMail()->Period(), 5000);
    EXPECT_EQ(w->TimerFinestraInvioMail()->Mode(), 0);
    EXPECT_EQ(w->TimerFinestraInvioMail()->Period(), 5000);
    EXPECT_EQ(w->TimerVersione1()->Mode(), 1);
    EXPECT_EQ(w->TimerVersione1()->Period(), 5000);
    EXPECT_FALSE(w->TimerVersione1()->ObbligoQuit);
    EXPECT_EQ(w->ThreadInvioMail()->Priority, 5);
    EXPECT_EQ(w->ThreadInvioMail()->StackSize, 0);
}

// Closing the window records one quit with code 0 and leaves no open window under its name.
TEST_F(MainWindowTest, ClosingQuitsTheProgram)
{
    FinestraPrincipale* w = Open();
    w->Close();
    EXPECT_EQ(recorder.quits, std::vector<int>{0});
    EXPECT_EQ(Window::FindOpen(FinestraPrincipale::kQualifiedName), nullptr);
}

// A control written from another thread must throw ThreadAccessingUIException. The text staying
// empty shows the write never happened.
TEST_F(MainWindowTest, WindowOperationsRefuseOtherThreads)
{
    FinestraPrincipale* w = Open();
    bool threw = false;
    std::thread other([&] {
        try {
            w->DB1server()->Text("x");
        } catch (const ThreadAccessingUIException&) {
            threw = true;
        }
    });
    // join runs before threw is read, so the flag written in the other thread is seen here.
    other.join();
    EXPECT_TRUE(threw);
    EXPECT_EQ(w->DB1server()->Text(), "");
}

} // namespace
