/*
 * Implements the seam on Qt. Message boxes and the three-button dialog go through QMessageBox,
 * file choice through QFileDialog, and URLs through the desktop services. Logging goes to syslog,
 * and the beep and quitting go through the application. CurrentSeam gives an installed test seam
 * when there is one, else a Qt seam made on first use. The outward functions forward to whichever
 * seam is current, so one install intercepts them; IsWebAddress is a plain check that uses no
 * seam.
 */
#include "platform/app/Seam.h"

#include "platform/app/MessageDialog.h"
#include "platform/app/UIThread.h"

#include <QApplication>
#include <QDesktopServices>
#include <QFileDialog>
#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <syslog.h>

namespace platform {
namespace {

QString FromUtf8(const std::string& s)
{
    // The length is passed along, so bytes after an embedded NUL are kept and no terminator is
    // needed.
    return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size()));
}

class QtSeam final : public Seam {
public:
    void ShowMessage(const std::string& text) override
    {
        // Parented to the active window so it shows over it; exec blocks in a local event loop
        // until the box closes.
        QMessageBox box(QApplication::activeWindow());
        box.setText(FromUtf8(text));
        box.setStandardButtons(QMessageBox::Ok);
        box.exec();
    }

    DialogChoice ShowDialog(const MessageDialog& d) override
    {
        QMessageBox box(QApplication::activeWindow());
        box.setIcon(IconFor(d.Icon));
        box.setText(FromUtf8(d.Message));
        box.setInformativeText(FromUtf8(d.Explanation));
        // The roles decide where Qt places each button. The action button is always added, the
        // other two only when they are visible.
        QPushButton* action = box.addButton(FromUtf8(d.ActionButton.Caption), QMessageBox::AcceptRole);
        QPushButton* alternate = nullptr;
        QPushButton* cancel = nullptr;
        if (d.AlternateActionButton.Visible)
            alternate = box.addButton(FromUtf8(d.AlternateActionButton.Caption), QMessageBox::DestructiveRole);
        if (d.CancelButton.Visible)
            cancel = box.addButton(FromUtf8(d.CancelButton.Caption), QMessageBox::RejectRole);
        // Escape and the window's close request are the cancel gesture: they
        // press the Cancel button when it shows, else an unseen one that
        // stands for no button at all. Without it Qt would ignore both, or,
        // when only one button shows, press that one.
        QAbstractButton* escape = cancel;
        if (!escape) {
            escape = box.addButton(QMessageBox::Cancel);
            escape->hide();
        }
        box.setEscapeButton(escape);
        box.setDefaultButton(action);
        box.exec();
        // The clicked button is matched against the pointers kept when the buttons were added, not
        // by role. The hidden escape button matches none of them, so it ends up as Dismissed.
        auto* clicked = box.clickedButton();
        if (clicked == action)
            return DialogChoice::Action;
        if (alternate && clicked == alternate)
            return DialogChoice::Alternate;
        if (cancel && clicked == cancel)
            return DialogChoice::Cancel;
        return DialogChoice::Dismissed;
    }

    std::optional<std::string> ChooseFileToOpen(const std::string& filter) override
    {
        const QString path = QFileDialog::getOpenFileName(QApplication::activeWindow(), QString(), QString(),
                                                          FromUtf8(filter));
        // Qt gives an empty path when the user cancels, which becomes nullopt.
        if (path.isEmpty())
            return std::nullopt;
        // toStdString converts to UTF-8.
        return path.toStdString();
    }

    void ShowURL(const std::string& url) override { QDesktopServices::openUrl(QUrl(FromUtf8(url))); }

    void SystemLog(int level, const std::string& text) override
    {
        // Level codes of the program map onto syslog priorities; unknown codes are informational.
        int priority = LOG_INFO;
        // Codes 1000 to 1007 become syslog priorities 0 to 7, so 1003 logs as 3, LOG_ERR. Any
        // other code, including 0 to 7 themselves, logs as LOG_INFO.
        if (level >= 1000 && level <= 1007)
            priority = level - 1000;
        // The text goes in as the argument of a %s format, so percent signs in it are printed as
        // they are.
        syslog(LOG_USER | priority, "%s", text.c_str());
    }

    void Beep() override { QApplication::beep(); }

    // Ends the event loop, whose exec call then returns the code.
    void Quit(int code) override { QCoreApplication::exit(code); }

private:
    // Icon codes 0 to 3 map to Qt's four standard icons; any other code shows no icon.
    static QMessageBox::Icon IconFor(int64_t code)
    {
        switch (code) {
        case 0: return QMessageBox::Information;
        case 1: return QMessageBox::Warning;
        case 2: return QMessageBox::Critical;
        case 3: return QMessageBox::Question;
        default: return QMessageBox::NoIcon;
        }
    }
};

Seam* g_installed = nullptr;

} // namespace

Seam& CurrentSeam()
{
    // Made once, on the first call, and kept for the program's life. An installed seam takes
    // precedence without replacing it, so installing nullptr later brings it back.
    static QtSeam qtSeam;
    return g_installed ? *g_installed : qtSeam;
}

void InstallSeamForTesting(Seam* seam)
{
    g_installed = seam;
}

void ShowURL(const std::string& url)
{
    CurrentSeam().ShowURL(url);
}

bool IsWebAddress(const std::string& url)
{
    // No control characters (line breaks, NUL), which have no place in an address.
    for (const char c : url)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return false;
    const QUrl parsed(FromUtf8(url));
    if (!parsed.isValid() || parsed.host().isEmpty())
        return false;
    const QString scheme = parsed.scheme().toLower();
    return scheme == QLatin1String("https") || scheme == QLatin1String("http");
}

void SystemLogger(int level, const std::string& text)
{
    CurrentSeam().SystemLog(level, text);
}

void RuntimeBeep()
{
    CurrentSeam().Beep();
}

void QuitApplication(int code)
{
    CurrentSeam().Quit(code);
}

} // namespace platform
