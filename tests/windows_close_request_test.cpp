// Close requests as a window manager sends them (Alt+F4, a taskbar's Close):
// the WM_DELETE_WINDOW message of the X protocol, on a real X display. Runs
// under xvfb-run (see tests/CMakeLists.txt).
#include "services/FinestraStatoInvioMail.h"
#include "shell/AboutWin.h"
#include "shell/FinestraHelp.h"
#include "shell/SplashWin.h"
#include "support/AppFixture.h"
#include "support/SmtpTestServer.h"
#include "workbench/FinestraPrincipale.h"

#include <QGuiApplication>
#include <QTest>
#include <QWidget>

#include <xcb/xcb.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace platform;
using testing_support::PumpUntil;

namespace {

// A second client of the display, as a window manager is.
class WindowManager {
public:
    WindowManager() : c_(xcb_connect(nullptr, nullptr))
    {
        protocols_ = Atom("WM_PROTOCOLS");
        deleteWindow_ = Atom("WM_DELETE_WINDOW");
    }
    ~WindowManager() { xcb_disconnect(c_); }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool Connected() const { return !xcb_connection_has_error(c_) && protocols_ && deleteWindow_; }

    // Asks the window to close, as the window manager does for Alt+F4.
    void RequestClose(xcb_window_t window)
    {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = protocols_;
        event.data.data32[0] = deleteWindow_;
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(c_, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
        xcb_flush(c_);
    }

private:
    xcb_atom_t Atom(const char* name)
    {
        auto cookie = xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::char_traits<char>::length(name)), name);
        std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(xcb_intern_atom_reply(c_, cookie, nullptr),
                                                                             &std::free);
        return reply ? reply->atom : 0;
    }

    xcb_connection_t* c_;
    xcb_atom_t protocols_ = 0;
    xcb_atom_t deleteWindow_ = 0;
};

class CloseRequestTest : public testing_support::AppFixture {};

TEST_F(CloseRequestTest, AWindowWithoutACloseButtonIgnoresCloseRequests)
{
    ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "needs an X display (xvfb-run)";
    WindowManager wm;
    ASSERT_TRUE(wm.Connected());

    struct Case {
        const char* qualifiedName;
        std::function<Window*()> open;
        bool closeButton;
    };
    // The requests go out in this order; the last goes to a window that
    // closes, so once it has closed every earlier request has been handled.
    const Case cases[] = {
        {SplashWin::kQualifiedName, [] { return SharedInstance<SplashWin>(); }, false},
        {FinestraStatoInvioMail::kQualifiedName, [] { return SharedInstance<FinestraStatoInvioMail>(); }, false},
        {FinestraHelp::kQualifiedName, [] { return SharedInstance<FinestraHelp>(); }, true},
        {AboutWin::kQualifiedName, [] { return SharedInstance<AboutWin>(); }, true},
    };
    std::vector<xcb_window_t> ids;
    for (const Case& c : cases) {
        Window* w = c.open();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w->NativeWindow())) << c.qualifiedName;
        ASSERT_EQ(static_cast<bool>(w->NativeWindow()->windowFlags() & Qt::WindowCloseButtonHint), c.closeButton);
        ids.push_back(static_cast<xcb_window_t>(w->NativeWindow()->winId()));
    }
    for (xcb_window_t id : ids)
        wm.RequestClose(id);

    auto openCount = [&] {
        size_t open = 0;
        for (const Case& c : cases)
            open += Window::FindOpen(c.qualifiedName) != nullptr;
        return open;
    };
    ASSERT_TRUE(PumpUntil([&] { return Window::FindOpen(AboutWin::kQualifiedName) == nullptr; }, 10000));
    testing_support::Drain(200);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.qualifiedName);
        Window* w = Window::FindOpen(c.qualifiedName);
        EXPECT_EQ(w != nullptr, !c.closeButton);
        if (w) {
            EXPECT_TRUE(w->IsVisible());
        }
    }
    EXPECT_EQ(openCount(), 2u);

    // The splash window's timer still counts, and its end still hands over
    // to the main window.
    auto* splash = static_cast<SplashWin*>(Window::FindOpen(SplashWin::kQualifiedName));
    ASSERT_NE(splash, nullptr);
    EXPECT_EQ(splash->Timer1()->Mode(), 1);
    ASSERT_TRUE(splash->Timer1()->_CallAction());
    EXPECT_EQ(Window::FindOpen(SplashWin::kQualifiedName), nullptr);
    Window* main = Window::FindOpen(FinestraPrincipale::kQualifiedName);
    ASSERT_NE(main, nullptr);
    EXPECT_TRUE(main->IsVisible());

    // The program itself still closes a window without a close button.
    auto* stato = static_cast<FinestraStatoInvioMail*>(Window::FindOpen(FinestraStatoInvioMail::kQualifiedName));
    ASSERT_NE(stato, nullptr);
    stato->Close();
    EXPECT_EQ(Window::FindOpen(FinestraStatoInvioMail::kQualifiedName), nullptr);
}

} // namespace
