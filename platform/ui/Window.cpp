/*
 * Implements windows on Qt: each Window owns a WindowWidget whose central widget holds the
 * controls, and it reports its size as the content area below the menu bar. Build fills the bar
 * from the application's MenuBar model, runs Layout, CreateControls, AddMenuHandlers and the open
 * event, and adds the window to a process-wide open list. Menu actions try this window, then other
 * open windows, then standard editing. A close goes from closeEvent to ClosedByFrame, which raises
 * Close, leaves the list and deletes the window later from the event loop.
 */
#include "platform/ui/Window.h"

#include "platform/app/Application.h"
#include "platform/app/Dispatch.h"
#include "platform/app/Exceptions.h"
#include "platform/app/Screen.h"
#include "platform/app/UIThread.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Menu.h"
#include "platform/ui/WindowWidget.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QKeySequence>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QTimer>
#include <algorithm>
#include <cmath>

namespace platform {
namespace {

// Built windows that have not closed, in the order Build added them; FindOpen and HandleMenuItem
// search it from the front.
std::vector<Window*>& OpenList()
{
    static std::vector<Window*> list;
    return list;
}

// Passing the byte length keeps embedded zero bytes instead of ending the string at the first one.
QString Q(const std::string& s)
{
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

// Standard editing for the Edit menu's entries that no window handles.
void StandardEdit(const std::string& name)
{
    // Acts only on a focused QLineEdit or QTextEdit; any other focus, or a name outside the five
    // edit commands, does nothing.
    QWidget* focus = QApplication::focusWidget();
    if (auto* line = qobject_cast<QLineEdit*>(focus)) {
        if (name == "EditCut") line->cut();
        else if (name == "EditCopy") line->copy();
        else if (name == "EditPaste") line->paste();
        else if (name == "EditClear") line->del();
        else if (name == "EditSelectAll") line->selectAll();
    } else if (auto* text = qobject_cast<QTextEdit*>(focus)) {
        if (name == "EditCut") text->cut();
        else if (name == "EditCopy") text->copy();
        else if (name == "EditPaste") text->paste();
        else if (name == "EditClear") text->textCursor().removeSelectedText();
        else if (name == "EditSelectAll") text->selectAll();
    }
}

// Adds visible children in order: "-" entries become separators, entries with children become
// submenus filled recursively, and the rest become actions whose object name is the entry's Name.
void FillMenu(QMenu* menu, const MenuItem& item, Window& window)
{
    for (size_t i = 0; i < item.Count(); ++i) {
        const MenuItem* entry = item.Item(i);
        if (!entry->Visible)
            continue;
        if (entry->IsSeparator()) {
            menu->addSeparator();
            continue;
        }
        if (entry->Count() > 0) {
            FillMenu(menu->addMenu(Q(entry->Text)), *entry, window);
            continue;
        }
        QAction* action = menu->addAction(Q(entry->Text));
        action->setObjectName(Q(entry->Name));
        if (!entry->Shortcut.empty())
            action->setShortcut(QKeySequence(Q(entry->Shortcut)));
        // The name is captured by value, so the connection keeps its own copy apart from the
        // MenuItem.
        const std::string name = entry->Name;
        // Standard editing runs only when no window handler reports the item handled.
        QObject::connect(action, &QAction::triggered, menu, [&window, name] {
            Dispatch([&] {
                if (!window.HandleMenuItem(name))
                    StandardEdit(name);
            });
        });
    }
}

} // namespace

WindowWidget::WindowWidget(Window& owner) : owner_(&owner)
{
    setCentralWidget(new QWidget(this));
}

void WindowWidget::closeEvent(QCloseEvent* event)
{
    // A refused close leaves the window open and skips ClosedByFrame; once the destructor has
    // detached owner_, the close is simply accepted.
    if (owner_ && !owner_->MayClose()) {
        event->ignore();
        return;
    }
    event->accept();
    if (owner_)
        owner_->ClosedByFrame();
}

void WindowWidget::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // Every resize, by the user or by a setter, lets the controls follow the new content size.
    if (owner_)
        owner_->RelayoutControls();
}

Window::Window(std::string qualifiedName) : qualifiedName_(std::move(qualifiedName))
{
    CheckUIThread();
    widget_ = std::make_unique<WindowWidget>(*this);
    // Qt must not delete the widget on close, because widget_ owns it and is freed with the
    // Window.
    widget_->setAttribute(Qt::WA_DeleteOnClose, false);
    widget_->centralWidget()->setAutoFillBackground(true);
}

Window::~Window()
{
    // After detaching, close or resize events that reach the widget during teardown no longer call
    // into this Window.
    if (widget_)
        widget_->Detach();
    auto& list = OpenList();
    // A window deleted without passing through ClosedByFrame is still removed here, so the list
    // keeps no pointer to it.
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    // Controls go before the widget that holds their Qt counterparts.
    byName_.clear();
    controls_.clear();
}

void Window::Build()
{
    // The application's menu bar, shown in every window; in place before the
    // settings so that the content area gets exactly the size they give.
    auto* bar = widget_->menuBar();
    if (auto* app = getAppObject(); app && app->GetMenuBar()) {
        const MenuBar& model = *app->GetMenuBar();
        for (size_t i = 0; i < model.Count(); ++i) {
            const MenuItem* top = model.Item(i);
            if (top->Visible)
                FillMenu(bar->addMenu(Q(top->Text)), *top, *this);
        }
    }
    // Measured before Layout so that SetDesignSize and SetSizeLimits can add it to the outer size;
    // a bar with no menus counts as 0.
    menuBarHeight_ = bar->actions().isEmpty() ? 0 : bar->sizeHint().height();
    Layout();
    CreateControls();
    AddMenuHandlers();
    // The open event runs once controls and menu handlers exist, but before the window joins the
    // open list and shows, so FindOpen does not yet return it.
    RaiseOpen();
    OpenList().push_back(this);
    open_ = true;
    widget_->show();
}

void Window::RaiseOpen()
{
    Event_Open();
}

void Window::SetDesignSize(int64_t width, int64_t height)
{
    designWidth_ = width;
    designHeight_ = height;
    // The frame includes the bar: a 400 by 300 design with a 22-pixel bar resizes the widget to
    // 400 by 322, which leaves 300 for the content.
    widget_->resize(static_cast<int>(width), static_cast<int>(height + MenuBarHeight()));
}

void Window::SetSizeLimits(int64_t minWidth, int64_t minHeight, int64_t maxWidth, int64_t maxHeight)
{
    const int64_t bar = MenuBarHeight();
    widget_->setMinimumSize(static_cast<int>(minWidth), static_cast<int>(minHeight + bar));
    widget_->setMaximumSize(static_cast<int>(maxWidth), static_cast<int>(maxHeight + bar));
}

void Window::SetFrame(int64_t typeCode, bool closeButton, bool minimizeButton, bool maximizeButton, bool resizeable)
{
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    // Type code 3 gives a tool-window frame; every other code gives a normal window.
    if (typeCode == 3)
        flags = Qt::Tool | Qt::CustomizeWindowHint | Qt::WindowTitleHint;
    // MayClose reads this flag to refuse close requests from outside the program.
    hasCloseButton_ = closeButton;
    if (closeButton) flags |= Qt::WindowCloseButtonHint;
    if (minimizeButton) flags |= Qt::WindowMinimizeButtonHint;
    if (maximizeButton) flags |= Qt::WindowMaximizeButtonHint;
    widget_->setWindowFlags(flags);
    // Locks the frame at whatever size the widget has at this call.
    if (!resizeable)
        widget_->setFixedSize(widget_->size());
}

void Window::SetBackgroundColor(uint32_t rgb)
{
    QWidget* content = widget_->centralWidget();
    QPalette pal = content->palette();
    pal.setColor(QPalette::Window, QColor::fromRgb(rgb));
    content->setPalette(pal);
}

void Window::SetMenuBarVisible(bool visible)
{
    // Hiding the bar gives its height to the content area.
    const int64_t width = Width(), height = Height();
    // Width and Height are read while MenuBarHeight still reflects the old visibility. The resize
    // then adds the new bar height, 0 when hidden, so the content area keeps its size and the
    // frame shrinks or grows.
    widget_->menuBar()->setVisible(visible);
    widget_->resize(static_cast<int>(width), static_cast<int>(height + MenuBarHeight()));
}

int64_t Window::MenuBarHeight() const
{
    auto* bar = widget_->menuWidget();
    // A hidden or missing bar counts as 0, so each size conversion follows SetMenuBarVisible
    // without measuring again.
    if (!bar || bar->isHidden())
        return 0;
    return menuBarHeight_;
}

int64_t Window::Top() const { CheckUIThread(); return widget_->y(); }
int64_t Window::Left() const { CheckUIThread(); return widget_->x(); }
int64_t Window::Width() const { CheckUIThread(); return widget_->width(); }
int64_t Window::Height() const { CheckUIThread(); return widget_->height() - MenuBarHeight(); }
int64_t Window::MinimumWidth() const { return widget_->minimumWidth(); }
int64_t Window::MinimumHeight() const { return widget_->minimumHeight() - MenuBarHeight(); }

void Window::Top(int64_t v)
{
    CheckUIThread();
    widget_->move(widget_->x(), static_cast<int>(v));
}

void Window::Left(int64_t v)
{
    CheckUIThread();
    widget_->move(static_cast<int>(v), widget_->y());
}

void Window::Width(int64_t v)
{
    CheckUIThread();
    widget_->resize(static_cast<int>(v), widget_->height());
}

void Window::Height(int64_t v)
{
    CheckUIThread();
    // The visible bar's height is added so that v is the content height, matching the getter.
    widget_->resize(widget_->width(), static_cast<int>(v + MenuBarHeight()));
}

std::string Window::Title() const
{
    CheckUIThread();
    return widget_->windowTitle().toStdString();
}

void Window::Title(const std::string& title)
{
    CheckUIThread();
    widget_->setWindowTitle(Q(title));
}

void Window::Show()
{
    CheckUIThread();
    // A minimised window comes back as the user left it before minimising it.
    if (widget_->isMinimized())
        widget_->setWindowState(widget_->windowState() & ~Qt::WindowMinimized);
    widget_->show();
    widget_->raise();
    widget_->activateWindow();
}

bool Window::IsVisible() const
{
    return widget_->isVisible();
}

void Window::Close()
{
    CheckUIThread();
    // Lets MayClose pass this close even without a close button; the flag clears after close
    // returns, whether or not the window closed.
    closingByProgram_ = true;
    widget_->close();
    closingByProgram_ = false;
}

void Window::ClosedByFrame()
{
    // The window stays alive until the deferred delete, so a second call must do nothing.
    if (closing_)
        return;
    closing_ = true;
    // Close is dispatched first; after it the window leaves the open list and is hidden.
    Dispatch([this] { Event_Close(); });
    open_ = false;
    auto& list = OpenList();
    list.erase(std::remove(list.begin(), list.end(), this), list.end());
    widget_->hide();
    // Freed once control is back in the event loop: a handler may be closing its own window.
    QTimer::singleShot(0, QCoreApplication::instance(), [this] { delete this; });
}

Control* Window::Find(const std::string& name) const
{
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

void Window::Register(std::unique_ptr<Control> control)
{
    // A second control of the same name replaces the first in byName_, but both stay in controls_
    // and both still follow the window.
    byName_[control->Name()] = control.get();
    controls_.push_back(std::move(control));
}

void Window::SetTabOrder(const std::vector<RectControl*>& order)
{
    // Links each neighbouring pair; the i + 1 test makes an empty or one-entry list do nothing.
    for (size_t i = 0; i + 1 < order.size(); ++i)
        QWidget::setTabOrder(order[i]->NativeWidget(), order[i + 1]->NativeWidget());
}

void Window::RelayoutControls()
{
    // Deltas from the design size: a 400 by 300 design now at 500 by 280 gives dw 100 and dh -20,
    // and every RectControl follows them.
    const int64_t dw = Width() - designWidth_;
    const int64_t dh = Height() - designHeight_;
    for (auto& c : controls_)
        if (auto* rc = dynamic_cast<RectControl*>(c.get()))
            rc->FollowWindow(dw, dh);
}

void Window::_AddMenuHandler(const std::string& itemName, std::function<bool()> handler)
{
    menuHandlers_[itemName] = std::move(handler);
}

bool Window::HasMenuHandler(const std::string& itemName) const
{
    return menuHandlers_.count(itemName) != 0;
}

bool Window::HandleMenuItem(const std::string& itemName)
{
    // This window's handler first, then that of any open window that has one.
    if (auto it = menuHandlers_.find(itemName); it != menuHandlers_.end())
        return it->second();
    // The first other open window in list order wins, and its result is returned as is; a false
    // result also ends the search and leads to standard editing.
    for (Window* w : OpenList())
        if (w != this && w->HasMenuHandler(itemName))
            return w->menuHandlers_[itemName]();
    return false;
}

bool Window::IsEventImplemented(const std::string&) const
{
    return false;
}

Window* Window::FindOpen(const std::string& qualifiedName)
{
    for (Window* w : OpenList())
        if (w->qualifiedName_ == qualifiedName)
            return w;
    return nullptr;
}

std::vector<Window*> Window::OpenWindows()
{
    // Returns a copy, so the caller may close windows while walking it.
    return OpenList();
}

void Window::CloseAllForTesting()
{
    // Walks a copy, because each delete runs the destructor, which erases that window from
    // OpenList.
    auto list = OpenList();
    for (Window* w : list) {
        w->closing_ = true;
        w->open_ = false;
        w->widget_->hide();
        // The window is freed at once, and Event_Close is not raised.
        delete w;
    }
    OpenList().clear();
    // Windows closed earlier and waiting for the event loop to free them.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

QWidget* Window::ContentWidget() const
{
    return widget_->centralWidget();
}

QWidget* Window::NativeWindow() const
{
    return widget_.get();
}

void DesktopWindow::Show(Window*)
{
    // The parent is ignored; the window shows as Window::Show does.
    Window::Show();
}

void DesktopWindow::RaiseOpen()
{
    // Opening takes Open's place, at the same point in Build.
    Event_Opening();
}

namespace {
std::map<std::string, std::function<Window*()>>& WindowClasses()
{
    static std::map<std::string, std::function<Window*()>> classes;
    return classes;
}
} // namespace

void RegisterWindowClass(const std::string& qualifiedName, std::function<Window*()> factory)
{
    // Registering a name again replaces its factory.
    WindowClasses()[qualifiedName] = std::move(factory);
}

Window* SharedInstanceNamed(const std::string& qualifiedName)
{
    // An open window of this name wins; the factory runs only when none is open, and a name with
    // no factory throws RuntimeException.
    if (Window* open = Window::FindOpen(qualifiedName))
        return open;
    auto it = WindowClasses().find(qualifiedName);
    if (it == WindowClasses().end())
        throw RuntimeException("No window class is registered as " + qualifiedName);
    return it->second();
}

void CentreOnMainScreen(Window& window)
{
    const Screen screen(0);
    // Uses screen 0's size and the content height: a 1920 by 1080 screen and a 500 by 301 window
    // give top 540 - 150.5 = 389.5, truncated to 389, and left 960 - 250 = 710.
    const double top = static_cast<double>(screen.Height()) * 0.5 - static_cast<double>(window.Height()) * 0.5;
    window.Top(static_cast<int64_t>(std::trunc(top)));
    const double left = static_cast<double>(screen.Width()) * 0.5 - static_cast<double>(window.Width()) * 0.5;
    window.Left(static_cast<int64_t>(std::trunc(left)));
}

} // namespace platform
