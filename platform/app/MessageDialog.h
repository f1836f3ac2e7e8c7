#pragma once
// Modal message boxes: the one-button box and the configurable three-button dialog.
#include <cstdint>
#include <string>

namespace platform {

class MessageDialogButton {
public:
    std::string Caption;
    bool Visible = true;
};

class MessageDialog {
public:
    MessageDialog();

    // A modal message box with the text and one OK button.
    static void Show(const std::string& text);

    int64_t Icon = 0;
    std::string Message;
    std::string Explanation;
    MessageDialogButton ActionButton;
    MessageDialogButton AlternateActionButton;
    MessageDialogButton CancelButton;

    // Shows the dialog, waits, and returns the button that closed it; nullptr
    // when the dialog was closed without any of its buttons.
    MessageDialogButton* ShowModal();
};

} // namespace platform
