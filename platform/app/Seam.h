#pragma once
// The one seam for everything modal or outward: message boxes, the
// three-button dialog, the open-file dialog, opening a URL, the system log,
// the alert sound and quitting. The default implementation goes to Qt; a test
// installs a recorder that answers dialogs and records what the user saw.
#include <optional>
#include <string>

namespace platform {

class MessageDialog;

// Which button closed a MessageDialog.
enum class DialogChoice { Action, Alternate, Cancel, Dismissed };

class Seam {
public:
    virtual ~Seam() = default;
    virtual void ShowMessage(const std::string& text) = 0;
    virtual DialogChoice ShowDialog(const MessageDialog& dialog) = 0;
    // The chosen file's path, or nothing when the user cancelled.
    virtual std::optional<std::string> ChooseFileToOpen(const std::string& filter) = 0;
    virtual void ShowURL(const std::string& url) = 0;
    virtual void SystemLog(int level, const std::string& text) = 0;
    virtual void Beep() = 0;
    virtual void Quit(int code) = 0;
};

// The seam in use. Never null: the Qt implementation unless a test installed another.
Seam& CurrentSeam();
// For testing only: install a seam (nullptr restores the Qt implementation).
void InstallSeamForTesting(Seam* seam);

// The outward operations the program calls.
void ShowURL(const std::string& url);
inline void GlobalShowURL(const std::string& url) { ShowURL(url); }
// True for an http or https address with a host, and nothing else: the system's
// handler opens any registered scheme (file:, a program's own, ...), so an address
// that came from a server is opened only when this says yes.
bool IsWebAddress(const std::string& url);
void SystemLogger(int level, const std::string& text);
void RuntimeBeep();
void QuitApplication(int code);

} // namespace platform
