#pragma once
// Windows: the frame every window class of the program builds on.
//
// A window class gives Layout (window settings), CreateControls (its named
// controls, each registered under its name) and its event handlers. Windows are
// reached through SharedInstance<W>(): the open window of that class, found by
// its qualified name, or a new one, built, opened and visible.
#include "platform/ui/Control.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace platform {

class RectControl;
class WindowWidget;

class Window {
public:
    explicit Window(std::string qualifiedName);
    virtual ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& QualifiedName() const { return qualifiedName_; }

    // Builds the window: settings, controls, menu handlers, Open event, shown.
    void Build();

    // --- settings applied by Layout --------------------------------------
    void SetDesignSize(int64_t width, int64_t height);
    void SetSizeLimits(int64_t minWidth, int64_t minHeight, int64_t maxWidth, int64_t maxHeight);
    void SetFrame(int64_t typeCode, bool closeButton, bool minimizeButton, bool maximizeButton, bool resizeable);
    void SetBackgroundColor(uint32_t rgb);
    void SetMenuBarVisible(bool visible);

    // --- position, size, title --------------------------------------------
    // Top and Left: the window's position on screen. Width and Height: the
    // content area in which the controls stand.
    int64_t Top() const;
    int64_t Left() const;
    int64_t Width() const;
    int64_t Height() const;
    void Top(int64_t v);
    void Left(int64_t v);
    void Width(int64_t v);
    void Height(int64_t v);
    int64_t MinimumWidth() const;
    int64_t MinimumHeight() const;
    std::string Title() const;
    void Title(const std::string& title);

    void Show();
    void Close();
    bool IsOpen() const { return open_; }
    bool IsVisible() const;

    // --- controls ------------------------------------------------------------
    // Creates a control, registers it under its name and returns it.
    template <class C, class... Args> C* AddControl(const std::string& name, Args&&... args)
    {
        auto control = std::make_unique<C>(*this, name, std::forward<Args>(args)...);
        C* raw = control.get();
        Register(std::move(control));
        return raw;
    }
    // The control registered under this name, as its class; nullptr when none.
    template <class C> C* ControlNamed(const std::string& name) const
    {
        return dynamic_cast<C*>(Find(name));
    }
    Control* Find(const std::string& name) const;
    // Keyboard focus moves through these controls with the Tab key, in this order.
    void SetTabOrder(const std::vector<RectControl*>& order);

    // --- menus ---------------------------------------------------------------
    void _AddMenuHandler(const std::string& itemName, std::function<bool()> handler);
    bool HasMenuHandler(const std::string& itemName) const;
    // Runs the handler bound to the item (true when it handled the command).
    bool HandleMenuItem(const std::string& itemName);

    // Whether the class handles the named event.
    virtual bool IsEventImplemented(const std::string& eventName) const;

    // --- the open windows ----------------------------------------------------
    static Window* FindOpen(const std::string& qualifiedName);
    static std::vector<Window*> OpenWindows();
    // For testing only: close every open window and free it at once.
    static void CloseAllForTesting();

    // The content widget in which the controls stand (runtime use).
    QWidget* ContentWidget() const;
    QWidget* NativeWindow() const;

protected:
    virtual void Layout() = 0;
    virtual void CreateControls() = 0;
    virtual void AddMenuHandlers() {}
    // Raised once the controls exist, before the window first shows.
    virtual void RaiseOpen();
    virtual void Event_Open() {}
    virtual void Event_Close() {}

private:
    friend class WindowWidget;
    void Register(std::unique_ptr<Control> control);
    void ClosedByFrame();
    // Whether the window may close now: a close request from outside the
    // program (the window manager's Alt+F4, a taskbar's Close) is honoured
    // only by a window with a close button.
    bool MayClose() const { return hasCloseButton_ || closingByProgram_; }
    void RelayoutControls();
    int64_t MenuBarHeight() const;

    std::string qualifiedName_;
    std::unique_ptr<WindowWidget> widget_;
    std::vector<std::unique_ptr<Control>> controls_;
    std::map<std::string, Control*> byName_;
    std::map<std::string, std::function<bool()>> menuHandlers_;
    int64_t designWidth_ = 100, designHeight_ = 100;
    int64_t menuBarHeight_ = 0;
    bool open_ = false;
    bool closing_ = false;
    bool hasCloseButton_ = true;
    bool closingByProgram_ = false;
};

// The newer window class: raises Opening instead of Open.
class DesktopWindow : public Window {
public:
    using Window::Window;
    void Show(Window* parent = nullptr);

protected:
    void RaiseOpen() override;
    virtual void Event_Opening() {}
};

// The one shared instance of a window class.
template <class W> W* SharedInstance()
{
    if (Window* open = Window::FindOpen(W::kQualifiedName))
        return static_cast<W*>(open);
    std::unique_ptr<W> w(new W());
    w->Build();
    // From here on the list of open windows owns it, until it closes.
    return w.release();
}

// Window classes known by qualified name, so that a layer can reach a window
// class it does not include: the open window of that name, or a new one.
void RegisterWindowClass(const std::string& qualifiedName, std::function<Window*()> factory);
Window* SharedInstanceNamed(const std::string& qualifiedName);

// Centres a window on screen 0: Top first, then Left, each truncated toward zero.
void CentreOnMainScreen(Window& window);

} // namespace platform
