#pragma once
// The visual controls. Every operation checks that it runs on the UI thread.
#include "platform/ui/Control.h"
#include "platform/ui/Picture.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;
class QLabel;
class QLineEdit;
class QComboBox;
class QPushButton;
class QGroupBox;
class QTreeWidget;
class QProgressBar;
class QTextEdit;

namespace platform {

// A control with a place on its window. Positions are in window coordinates,
// also for controls inside a group box.
class RectControl : public Control {
public:
    RectControl(Window& owner, std::string name, QWidget* widget, RectControl* parent);
    ~RectControl() override;

    void SetBounds(int64_t left, int64_t top, int64_t width, int64_t height);
    int64_t Left() const;
    int64_t Top() const;
    int64_t Width() const;
    int64_t Height() const;

    bool Enabled() const;
    void Enabled(bool v);
    bool Visible() const;
    void Visible(bool v);
    std::string HelpTag() const;
    void HelpTag(const std::string& v);
    void SetFont(const std::string& family, int pointSize, bool bold = false);
    // Whether the Tab key stops here / the control takes keyboard focus at all.
    void SetFocusable(bool byTab, bool byClick);

    // Locks to the window's edges: locked to both opposite edges stretches,
    // locked only to the right or bottom edge moves.
    void SetLocks(bool left, bool top, bool right, bool bottom);
    // Runtime use: follow a window grown by dw, dh from its design size.
    void FollowWindow(int64_t dw, int64_t dh);

    QWidget* NativeWidget() const { return widget_; }

protected:
    RectControl* ParentControl() const { return parent_; }

private:
    void Place(int64_t left, int64_t top, int64_t width, int64_t height);

    QWidget* widget_;
    RectControl* parent_;
    int64_t designLeft_ = 0, designTop_ = 0, designWidth_ = 0, designHeight_ = 0;
    bool lockLeft_ = true, lockTop_ = true, lockRight_ = false, lockBottom_ = false;
};

class GroupBox : public RectControl {
public:
    GroupBox(Window& owner, std::string name, RectControl* parent = nullptr);
    void Caption(const std::string& v);
    std::string Caption() const;
};

class Label : public RectControl {
public:
    Label(Window& owner, std::string name, RectControl* parent = nullptr);
    std::string Text() const;
    void Text(const std::string& v);
    // 0 default, 1 left, 2 centre, 3 right.
    void Alignment(int64_t code);
    void Multiline(bool v);

private:
    QLabel* label_;
    std::string text_;
};

class TextField : public RectControl {
public:
    TextField(Window& owner, std::string name, RectControl* parent = nullptr);
    std::string Text() const;
    void Text(const std::string& v);
    void Password(bool masked);
    bool Password() const;
    // A mask of '#' places takes digits only, at most one per place.
    void Mask(const std::string& mask);
    bool ReadOnly() const;

private:
    QLineEdit* edit_;
};

class PopupMenu : public RectControl {
public:
    PopupMenu(Window& owner, std::string name, RectControl* parent = nullptr);
    void AddRow(const std::string& text);
    int64_t ListCount() const;
    int64_t ListIndex() const;
    void ListIndex(int64_t index);
    // The text of the selected item.
    std::string Text() const;

    std::function<void(PopupMenu&)> Change;

private:
    QComboBox* combo_;
    std::vector<std::string> items_;
};

class BevelButton : public RectControl {
public:
    BevelButton(Window& owner, std::string name, RectControl* parent = nullptr);
    void Caption(const std::string& v);
    std::string Caption() const;
    // Clicks the button as the user would.
    void Push();

    std::function<void(BevelButton&)> Action;

private:
    QPushButton* button_;
};

class Listbox : public RectControl {
public:
    Listbox(Window& owner, std::string name, RectControl* parent = nullptr);
    void ColumnCount(int64_t n);
    int64_t ColumnCount() const;
    void Heading(int64_t column, const std::string& text);
    std::string Heading(int64_t column) const;

    void AddRow(const std::string& text);
    void DeleteAllRows();
    int64_t ListCount() const;
    int64_t LastIndex() const;
    // Texts are kept byte for byte as set; they are shown read as UTF-8.
    std::string Cell(int64_t row, int64_t column) const;
    void Cell(int64_t row, int64_t column, const std::string& text);
    int64_t ListIndex() const;
    void ListIndex(int64_t row);
    bool Selected(int64_t row) const;
    void RowPicture(int64_t row, PicturePtr picture);
    PicturePtr RowPicture(int64_t row) const;
    // Row height in pixels; -1 means automatic.
    void DefaultRowHeight(int64_t pixels);
    int64_t DefaultRowHeight() const;

    // Raised when the selection changes.
    std::function<void(Listbox&)> Change;

private:
    void CheckRow(int64_t row) const;
    void CheckColumn(int64_t column) const;
    void RaiseChange();

    QTreeWidget* tree_;
    std::vector<std::vector<std::string>> cells_;
    std::vector<PicturePtr> pictures_;
    int64_t lastIndex_ = -1;
    int64_t rowHeight_ = -1;
    bool suppressChange_ = false;
};

class Canvas : public RectControl {
public:
    Canvas(Window& owner, std::string name, RectControl* parent = nullptr);
    void Backdrop(PicturePtr picture);
    PicturePtr Backdrop() const { return backdrop_; }

private:
    QLabel* label_;
    PicturePtr backdrop_;
};

class ProgressBar : public RectControl {
public:
    ProgressBar(Window& owner, std::string name, RectControl* parent = nullptr);
    int64_t Maximum() const;
    void Maximum(int64_t v);
    double Value() const;
    void Value(double v);

private:
    void Refresh();
    QProgressBar* bar_;
    int64_t maximum_ = 100;
    double value_ = 0;
};

class TextArea : public RectControl {
public:
    TextArea(Window& owner, std::string name, RectControl* parent = nullptr);
    // The text as set, byte for byte (line breaks included).
    std::string Text() const;
    void Text(const std::string& v);
    void ReadOnly(bool v);
    bool ReadOnly() const;
    // The text as the user sees it in the area.
    std::string DisplayedText() const;
    bool HasVerticalScrollBar() const;
    bool HasHorizontalScrollBar() const;

private:
    QTextEdit* edit_;
    std::string text_;
};

} // namespace platform
