/*
 * Wraps Qt widgets as the runtime's controls. Each RectControl holds only a pointer to its widget,
 * and that widget belongs to its Qt parent: the window's content widget or a group box's widget.
 * Texts pass between the runtime's UTF-8 byte strings and QString through Q and S, and Label and
 * TextArea keep their own copy so reads return the bytes that were set. Positions are kept in
 * window coordinates and turned into parent-relative geometry in Place, and FollowWindow
 * recomputes them from the design bounds saved by SetBounds. Qt signals reach the Change and
 * Action handlers through Dispatch.
 */
#include "platform/ui/Controls.h"

#include "platform/app/Dispatch.h"
#include "platform/app/Exceptions.h"
#include "platform/app/UIThread.h"
#include "platform/ui/Window.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QScrollBar>
#include <QTextEdit>
#include <QTreeWidget>
#include <cmath>

namespace platform {
namespace {

QString Q(const std::string& s)
{
    // Passing the size keeps embedded zero bytes; Qt replaces bytes that are not valid UTF-8 when
    // decoding, so a round trip through Q and S can change such texts.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

std::string S(const QString& s)
{
    return s.toUtf8().toStdString();
}

QWidget* ParentWidget(Window& owner, RectControl* parent)
{
    CheckUIThread();
    // The chosen widget becomes the Qt parent, which both places the control and ties the widget's
    // lifetime to that parent.
    return parent ? parent->NativeWidget() : owner.ContentWidget();
}

} // namespace

// ---- RectControl -------------------------------------------------------------

RectControl::RectControl(Window& owner, std::string name, QWidget* widget, RectControl* parent)
    : Control(owner, std::move(name)), widget_(widget), parent_(parent)
{
    widget_->setObjectName(Q(Name()));
    // A child created after its parent is already shown stays hidden until shown explicitly, so
    // every control is shown at once; Visible(false) hides it afterwards.
    widget_->show();
}

// widget_ is not deleted here; the Qt parent given at construction owns it.
RectControl::~RectControl() = default;

void RectControl::SetBounds(int64_t left, int64_t top, int64_t width, int64_t height)
{
    CheckUIThread();
    // The design bounds are kept so FollowWindow can start from them rather than from the current,
    // already moved geometry.
    designLeft_ = left;
    designTop_ = top;
    designWidth_ = width;
    designHeight_ = height;
    Place(left, top, width, height);
}

void RectControl::Place(int64_t left, int64_t top, int64_t width, int64_t height)
{
    // Window coordinates, made relative to the group box that holds the control.
    const int64_t originX = parent_ ? parent_->Left() : 0;
    const int64_t originY = parent_ ? parent_->Top() : 0;
    // Example: a control set to (50, 60) inside a group box at window position (20, 30) gets
    // widget geometry (30, 30); nested group boxes work because the parent's Left and Top already
    // add their own parents' offsets.
    widget_->setGeometry(static_cast<int>(left - originX), static_cast<int>(top - originY), static_cast<int>(width),
                         static_cast<int>(height));
}

int64_t RectControl::Left() const
{
    CheckUIThread();
    // Inverse of Place: the widget's parent-relative x plus the parent's window position, summed
    // recursively up through nested group boxes.
    return widget_->x() + (parent_ ? parent_->Left() : 0);
}

int64_t RectControl::Top() const
{
    CheckUIThread();
    return widget_->y() + (parent_ ? parent_->Top() : 0);
}

int64_t RectControl::Width() const { CheckUIThread(); return widget_->width(); }
int64_t RectControl::Height() const { CheckUIThread(); return widget_->height(); }
bool RectControl::Enabled() const { CheckUIThread(); return widget_->isEnabled(); }
void RectControl::Enabled(bool v) { CheckUIThread(); widget_->setEnabled(v); }
bool RectControl::Visible() const { CheckUIThread(); return !widget_->isHidden(); }
void RectControl::Visible(bool v) { CheckUIThread(); widget_->setVisible(v); }
std::string RectControl::HelpTag() const { CheckUIThread(); return S(widget_->toolTip()); }
void RectControl::HelpTag(const std::string& v) { CheckUIThread(); widget_->setToolTip(Q(v)); }

void RectControl::SetFont(const std::string& family, int pointSize, bool bold)
{
    CheckUIThread();
    QFont font = widget_->font();
    // "System" and an empty family keep the widget's current family, and a size of 0 or less keeps
    // its current size; bold is always set.
    if (family != "System" && !family.empty())
        font.setFamily(Q(family));
    if (pointSize > 0)
        font.setPointSize(pointSize);
    font.setBold(bold);
    widget_->setFont(font);
}

void RectControl::SetFocusable(bool byTab, bool byClick)
{
    CheckUIThread();
    // StrongFocus takes focus by both Tab and click, so byClick matters only when byTab is false;
    // neither gives NoFocus.
    widget_->setFocusPolicy(byTab ? Qt::StrongFocus : (byClick ? Qt::ClickFocus : Qt::NoFocus));
}

void RectControl::SetLocks(bool left, bool top, bool right, bool bottom)
{
    // Only records the locks; nothing moves until FollowWindow is called. The defaults lock left
    // and top, so an untouched control stays where it was designed.
    lockLeft_ = left;
    lockTop_ = top;
    lockRight_ = right;
    lockBottom_ = bottom;
}

void RectControl::FollowWindow(int64_t dw, int64_t dh)
{
    // Example: design left 10, width 100, window grown by dw 40: locked left and right gives width
    // 140; locked right only gives left 50 with width 100; not locked right leaves both. Top and
    // height follow dh the same way.
    int64_t left = designLeft_, top = designTop_, width = designWidth_, height = designHeight_;
    if (lockRight_) {
        if (lockLeft_) width += dw;
        else left += dw;
    }
    if (lockBottom_) {
        if (lockTop_) height += dh;
        else top += dh;
    }
    // Place leaves the design bounds untouched, so repeated calls with different growths do not
    // accumulate.
    Place(left, top, width, height);
}

// ---- GroupBox ------------------------------------------------------------------

GroupBox::GroupBox(Window& owner, std::string name, RectControl* parent)
    : RectControl(owner, std::move(name), new QGroupBox(ParentWidget(owner, parent)), parent)
{
}

void GroupBox::Caption(const std::string& v)
{
    CheckUIThread();
    // The cast holds because the constructor always creates a QGroupBox for this control.
    static_cast<QGroupBox*>(NativeWidget())->setTitle(Q(v));
}

std::string GroupBox::Caption() const
{
    CheckUIThread();
    return S(static_cast<QGroupBox*>(NativeWidget())->title());
}

// ---- Label --------------------------------------------------------------------

Label::Label(Window& owner, std::string name, RectControl* parent)
    : RectControl(owner, std::move(name), new QLabel(ParentWidget(owner, parent)), parent)
    , label_(static_cast<QLabel*>(NativeWidget()))
{
    // Plain text keeps characters such as '<' from being read as rich-text markup.
    label_->setTextFormat(Qt::PlainText);
    label_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
}

std::string Label::Text() const
{
    CheckUIThread();
    // Returns the stored bytes rather than reading the widget, so a text that is not valid UTF-8
    // comes back unchanged.
    return text_;
}

void Label::Text(const std::string& v)
{
    CheckUIThread();
    text_ = v;
    label_->setText(Q(v));
}

void Label::Alignment(int64_t code)
{
    CheckUIThread();
    // The vertical part follows word wrap so Alignment and Multiline agree: wrapped text starts at
    // the top, a single line is centred vertically. Any code other than 2 or 3 gives left
    // alignment.
    const Qt::Alignment vertical = label_->wordWrap() ? Qt::AlignTop : Qt::AlignVCenter;
    Qt::Alignment horizontal = Qt::AlignLeft;
    if (code == 2) horizontal = Qt::AlignHCenter;
    if (code == 3) horizontal = Qt::AlignRight;
    label_->setAlignment(horizontal | vertical);
}

void Label::Multiline(bool v)
{
    CheckUIThread();
    label_->setWordWrap(v);
    // Keeps the horizontal bits set by Alignment and replaces only the vertical ones.
    label_->setAlignment((label_->alignment() & Qt::AlignHorizontal_Mask) | (v ? Qt::AlignTop : Qt::AlignVCenter));
}

// ---- TextField ------------------------------------------------------------------

TextField::TextField(Window& owner, std::string name, RectControl* parent)
    : RectControl(owner, std::move(name), new QLineEdit(ParentWidget(owner, parent)), parent)
    , edit_(static_cast<QLineEdit*>(NativeWidget()))
{
}

std::string TextField::Text() const
{
    CheckUIThread();
    // Unlike Label, the field is read back from the widget, since the user can edit it.
    return S(edit_->text());
}

void TextField::Text(const std::string& v)
{
    CheckUIThread();
    edit_->setText(Q(v));
}

void TextField::Password(bool masked)
{
    CheckUIThread();
    edit_->setEchoMode(masked ? QLineEdit::Password : QLineEdit::Normal);
}

bool TextField::Password() const
{
    CheckUIThread();
    return edit_->echoMode() == QLineEdit::Password;
}

void TextField::Mask(const std::string& mask)
{
    CheckUIThread();
    QString pattern;
    // Each mask character becomes an optional item: '#' an optional digit, anything else an
    // optional literal. Example: "##-##" gives [0-9]?[0-9]?\-?[0-9]?[0-9]?, which the validator
    // matches against the whole input, so "12-34" is accepted and "1a" is not.
    for (char c : mask)
        pattern += (c == '#') ? QStringLiteral("[0-9]?") : QRegularExpression::escape(QString(QChar(c))) + "?";
    // An empty mask removes the validator; a new validator has edit_ as its QObject parent, which
    // owns it.
    edit_->setValidator(mask.empty() ? nullptr
                                     : new QRegularExpressionValidator(QRegularExpression(pattern), edit_));
}

bool TextField::ReadOnly() const
{
    CheckUIThread();
    return edit_->isReadOnly();
}

// ---- PopupMenu ------------------------------------------------------------------

PopupMenu::PopupMenu(Window& owner, std::string name, RectControl* parent)
    : RectControl(owner, std::move(name), new QComboBox(ParentWidget(owner, parent)), parent)
    , combo_(static_cast<QComboBox*>(NativeWidget()))
{
    // Using combo_ as the context object ends the connection when the widget is destroyed. Change
    // is looked up when the signal fires, so it can be set after construction. The signal also
    // fires for index changes made by code, such as the first AddRow or a ListIndex call.
    QObject::connect(combo_, &QComboBox::currentIndexChanged, combo_, [this](int) {
        if (Change)
            Dispatch([this] { Change(*this); });
    });
}

void PopupMenu::AddRow(const std::string& text)
{
    CheckUIThread();
    // items_ mirrors the combo's rows one to one; Text and ListCount read it instead of the
    // widget, so texts come back byte for byte as added.
    items_.push_back(text);
    combo_->addItem(Q(text));
}

int64_t PopupMenu::ListCount() const { CheckUIThread(); return static_cast<int64_t>(items_.size()); }
int64_t PopupMenu::ListIndex() const { CheckUIThread(); return combo_->currentIndex(); }

void PopupMenu::ListIndex(int64_t index)
{
    CheckUIThread();
    combo_->setCurrentIndex(static_cast<int>(index));
}

std::string PopupMenu::Text() const
{
    CheckUIThread();
    const int i = combo_->currentIndex();
    // currentIndex is -1 when nothing is selected, including an empty menu, which gives an empty
    // text.
    return i >= 0 ? items_.at(static_cast<size_t>(i)) : std::string();
}

// ---- BevelButton ---------------------------------------------------------------

BevelButton::BevelButton(Window& owner, std::string name, RectControl* parent)
    : RectControl(owner, std::move(name), new QPushButton(ParentWidget(owner, parent)), parent)
    , button_(static_cast<QPushButton*>(NativeWidget()))
{
    // Clicking this button does not take keyboard focus away from other controls.
    button_->setFocusPolicy(Qt::NoFocus);
    QObject::connect(button_, &QPushButton::clicked, button_, [this] {
        if (Action)
            Dispatch([this] { Action(*this); });
    });
}

void BevelButton::Caption(const std::string& v) { CheckUIThread(); button_->setText(Q(v)); }
std::string BevelButton::Caption() const { CheckUIThread(); return S(button_->text()); }

void BevelButton::Push()
{
    CheckUIThread();
    // click() emits clicked, so Action runs through the same path as a user's click, and only when
    // the button is enabled.
    button_->click();
}

// ---- Listbox ----------------------------------------------------------------------

Listbox::Listbox(Window& owner, std::string name, RectControl* parent)
    : RectControl(owner, std::move(name), new QTreeWidget(ParentWidget(owner, parent)), parent)
    , tree_(static_cast<QTreeWidget*>(NativeWidget()))
{
    // Set up as a flat, non-editable list with one whole row selectable at a time and columns
    // stretched to the width.
    tree_->setRootIsDecorated(false);
    tree_->setItemsExpandable(false);
    tree_->setUniformRowHeights(true);
    tree_->setSelectionMode(QAbstractItemView::SingleSelection);
    tree_->setSelectionBehavior(QAbstractItemView::SelectRows);
    tree_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tree_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    tree_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    tree_->setTextElideMode(Qt::ElideRight);
    tree_->header()->setSectionResizeMode(QHeaderView::Stretch);
    tree_->header()->setSectionsMovable(false);
    tree_->header()->setSectionsClickable(false);
    tree_->setFocusPolicy(Qt::ClickFocus);
    QObject::connect(tree_, &QTreeWidget::itemSelectionChanged, tree_, [this] {
        // suppressChange_ lets DeleteAllRows clear the tree without raising Change from inside the
        // clear.
        if (!suppressChange_)
            RaiseChange();
    });
}

void Listbox::RaiseChange()
{
    // Without a handler nothing happens; otherwise Change is handed to Dispatch instead of being
    // called from within the Qt signal.
    if (Change)
        Dispatch([this] { Change(*this); });
}

void Listbox::ColumnCount(int64_t n)
{
    CheckUIThread();
    tree_->setColumnCount(static_cast<int>(n));
}

int64_t Listbox::ColumnCount() const { CheckUIThread(); return tree_->columnCount(); }

void Listbox::Heading(int64_t column, const std::string& text)
{
    CheckUIThread();
    CheckColumn(column);
    tree_->headerItem()->setText(static_cast<int>(column), Q(text));
}

std::string Listbox::Heading(int64_t column) const
{
    CheckUIThread();
    CheckColumn(column);
    return S(tree_->headerItem()->text(static_cast<int>(column)));
}

void Listbox::AddRow(const std::string& text)
{
    CheckUIThread();
    // Creating the item with tree_ as parent appends it as a top-level row, so row indices match
    // positions in cells_ and pictures_, which grow in step.
    auto* item = new QTreeWidgetItem(tree_);
    item->setText(0, Q(text));
    // -1 (automatic) and 0 leave the size hint unset.
    if (rowHeight_ > 0)
        item->setSizeHint(0, QSize(0, static_cast<int>(rowHeight_)));
    cells_.push_back({text});
    pictures_.push_back(nullptr);
    lastIndex_ = static_cast<int64_t>(cells_.size()) - 1;
}

void Listbox::DeleteAllRows()
{
    CheckUIThread();
    // Read before clearing, because the selection is gone afterwards.
    const bool hadSelection = ListIndex() >= 0;
    suppressChange_ = true;
    tree_->clear();
    suppressChange_ = false;
    cells_.clear();
    pictures_.clear();
    lastIndex_ = -1;
    // One Change is raised, and only if a row had been selected, so clearing an unselected list
    // stays silent.
    if (hadSelection)
        RaiseChange();
}

int64_t Listbox::ListCount() const { CheckUIThread(); return static_cast<int64_t>(cells_.size()); }
int64_t Listbox::LastIndex() const { CheckUIThread(); return lastIndex_; }

void Listbox::CheckRow(int64_t row) const
{
    if (row < 0 || row >= static_cast<int64_t>(cells_.size()))
        throw RuntimeException("Listbox " + Name() + ": row " + std::to_string(row) + " does not exist");
}

void Listbox::CheckColumn(int64_t column) const
{
    // The limit of 64 does not depend on ColumnCount, so cells beyond the visible columns can be
    // stored and read.
    if (column < 0 || column >= 64)
        throw RuntimeException("Listbox " + Name() + ": column " + std::to_string(column) + " is out of range");
}

std::string Listbox::Cell(int64_t row, int64_t column) const
{
    CheckUIThread();
    CheckRow(row);
    CheckColumn(column);
    const auto& rowCells = cells_[static_cast<size_t>(row)];
    // A column in range but never set in this row reads as an empty text.
    return static_cast<size_t>(column) < rowCells.size() ? rowCells[static_cast<size_t>(column)] : std::string();
}

void Listbox::Cell(int64_t row, int64_t column, const std::string& text)
{
    CheckUIThread();
    CheckRow(row);
    CheckColumn(column);
    auto& rowCells = cells_[static_cast<size_t>(row)];
    // Growing the row fills the skipped columns with empty texts.
    if (rowCells.size() <= static_cast<size_t>(column))
        rowCells.resize(static_cast<size_t>(column) + 1);
    rowCells[static_cast<size_t>(column)] = text;
    // Cells past the visible columns are kept but not shown.
    if (column < tree_->columnCount())
        tree_->topLevelItem(static_cast<int>(row))->setText(static_cast<int>(column), Q(text));
}

int64_t Listbox::ListIndex() const
{
    CheckUIThread();
    const auto selected = tree_->selectedItems();
    // With single selection there is at most one selected item; -1 means none.
    return selected.isEmpty() ? -1 : tree_->indexOfTopLevelItem(selected.first());
}

void Listbox::ListIndex(int64_t row)
{
    CheckUIThread();
    if (row < 0) {
        // A negative row clears the selection instead of throwing; the selection signal then
        // raises Change if a row was selected.
        tree_->clearSelection();
        return;
    }
    CheckRow(row);
    // In single-selection mode setCurrentItem also selects the row, which raises Change.
    tree_->setCurrentItem(tree_->topLevelItem(static_cast<int>(row)));
}

bool Listbox::Selected(int64_t row) const
{
    CheckUIThread();
    // Out-of-range rows give false instead of throwing.
    if (row < 0 || row >= static_cast<int64_t>(cells_.size()))
        return false;
    return tree_->topLevelItem(static_cast<int>(row))->isSelected();
}

void Listbox::RowPicture(int64_t row, PicturePtr picture)
{
    CheckUIThread();
    CheckRow(row);
    // The PicturePtr is kept so the getter returns the picture that was set; the icon is shown in
    // the first column.
    pictures_[static_cast<size_t>(row)] = picture;
    tree_->topLevelItem(static_cast<int>(row))->setIcon(0, picture ? QIcon(picture->Pixmap()) : QIcon());
}

PicturePtr Listbox::RowPicture(int64_t row) const
{
    CheckUIThread();
    CheckRow(row);
    return pictures_[static_cast<size_t>(row)];
}

void Listbox::DefaultRowHeight(int64_t pixels)
{
    CheckUIThread();
    rowHeight_ = pixels;
    // Applies to rows already present; rows added later get the height in AddRow.
    for (int i = 0; i < tree_->topLevelItemCount(); ++i)
        tree_->topLevelItem(i)->setSizeHint(0, QSize(0, static_cast<int>(pixels)));
}

int64_t Listbox::DefaultRowHeight() const
{
    CheckUIThread();
    return rowHeight_;
}

// ---- Canvas -----------------------------------------------------------------------

Canvas::Canvas(Window& owner, std::string name, RectControl* parent)
    : RectControl(owner, std::move(name), new QLabel(ParentWidget(owner, parent)), parent)
    , label_(static_cast<QLabel*>(NativeWidget()))
{
    label_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    label_->setFocusPolicy(Qt::NoFocus);
}

void Canvas::Backdrop(PicturePtr picture)
{
    CheckUIThread();
    // Holding the PicturePtr keeps the picture for Backdrop(); the label shows its pixmap, and a
    // null picture clears it.
    backdrop_ = std::move(picture);
    label_->setPixmap(backdrop_ ? backdrop_->Pixmap() : QPixmap());
}

// ---- ProgressBar ----------------------------------------------------------------

ProgressBar::ProgressBar(Window& owner, std::string name, RectControl* parent)
    : RectControl(owner, std::move(name), new QProgressBar(ParentWidget(owner, parent)), parent)
    , bar_(static_cast<QProgressBar*>(NativeWidget()))
{
    bar_->setTextVisible(false);
    // Applies the defaults, maximum 100 and value 0, to the widget.
    Refresh();
}

int64_t ProgressBar::Maximum() const { CheckUIThread(); return maximum_; }

void ProgressBar::Maximum(int64_t v)
{
    CheckUIThread();
    maximum_ = v;
    Refresh();
}

double ProgressBar::Value() const { CheckUIThread(); return value_; }

void ProgressBar::Value(double v)
{
    CheckUIThread();
    value_ = v;
    Refresh();
}

void ProgressBar::Refresh()
{
    // A value above the maximum shows as a full bar.
    const int max = static_cast<int>(std::max<int64_t>(maximum_, 0));
    // A negative maximum counts as 0. Example: maximum 100 and value 150.7 floors to 150 and
    // clamps to 100, a full bar; value 42.9 shows 42; a negative value shows 0.
    bar_->setRange(0, max);
    bar_->setValue(static_cast<int>(std::clamp(std::floor(value_), 0.0, static_cast<double>(max))));
}

// ---- TextArea -----------------------------------------------------------------

TextArea::TextArea(Window& owner, std::string name, RectControl* parent)
    : RectControl(owner, std::move(name), new QTextEdit(ParentWidget(owner, parent)), parent)
    , edit_(static_cast<QTextEdit*>(NativeWidget()))
{
    // Only plain text is accepted when typing or pasting, and Tab moves focus instead of inserting
    // a tab character.
    edit_->setAcceptRichText(false);
    edit_->setTabChangesFocus(true);
    edit_->setLineWrapMode(QTextEdit::WidgetWidth);
    edit_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    edit_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

std::string TextArea::Text() const
{
    CheckUIThread();
    return text_;
}

void TextArea::Text(const std::string& v)
{
    CheckUIThread();
    text_ = v;
    // text_ keeps the bytes as set, including "\r\n"; the widget gets LF only. Example: "a\r\nb"
    // makes Text return "a\r\nb" and DisplayedText return "a\nb".
    QString shown = Q(v);
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    edit_->setPlainText(shown);
}

void TextArea::ReadOnly(bool v)
{
    CheckUIThread();
    edit_->setReadOnly(v);
}

bool TextArea::ReadOnly() const
{
    CheckUIThread();
    return edit_->isReadOnly();
}

std::string TextArea::DisplayedText() const
{
    CheckUIThread();
    // Reads the widget, so it reflects user edits and the line-break conversion, which Text does
    // not.
    return S(edit_->toPlainText());
}

bool TextArea::HasVerticalScrollBar() const
{
    // Reports the scroll-bar policy, not whether a bar is drawn now; the constructor sets it
    // always on vertically and always off horizontally.
    return edit_->verticalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
}

bool TextArea::HasHorizontalScrollBar() const
{
    return edit_->horizontalScrollBarPolicy() != Qt::ScrollBarAlwaysOff;
}

} // namespace platform
