/*
 * Gives each dialog its default captions and visible buttons, and shows dialogs through the
 * current seam on the UI thread only. The seam's choice is then turned back into one of the
 * dialog's own buttons.
 */
#include "platform/app/MessageDialog.h"

#include "platform/app/Seam.h"
#include "platform/app/UIThread.h"

namespace platform {

MessageDialog::MessageDialog()
{
    ActionButton.Caption = "OK";
    AlternateActionButton.Caption = "Don't Save";
    AlternateActionButton.Visible = false;
    CancelButton.Caption = "Cancel";
    CancelButton.Visible = false;
}

void MessageDialog::Show(const std::string& text)
{
    CheckUIThread();
    CurrentSeam().ShowMessage(text);
}

MessageDialogButton* MessageDialog::ShowModal()
{
    CheckUIThread();
    switch (CurrentSeam().ShowDialog(*this)) {
    case DialogChoice::Action:
        return &ActionButton;
    case DialogChoice::Alternate:
        // A choice that names a hidden button gives nullptr, as a dismissal does, so the caller
        // only ever gets a button that was shown.
        return AlternateActionButton.Visible ? &AlternateActionButton : nullptr;
    case DialogChoice::Cancel:
        return CancelButton.Visible ? &CancelButton : nullptr;
    case DialogChoice::Dismissed:
        break;
    }
    return nullptr;
}

} // namespace platform
