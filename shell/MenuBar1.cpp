/*
 * Builds the program's one menu bar: a single Edit menu whose items come, in order, from a table
 * of name, kind, text and shortcut. IstanzaMenuBar1 creates the bar on its first call and returns
 * the same one after that; it is never deleted.
 */
#include "shell/MenuBar1.h"

#include <memory>

using platform::AppleMenuItem;
using platform::MenuItem;

namespace {

struct Entry {
    const char* name;
    bool apple;
    const char* text;
    const char* shortcut; // nullptr: not set (separators)
};

constexpr Entry kEditEntries[] = {
    {"ArchivioAboutBrelvo", true, "About Korvath Brelvo", ""},
    {"UntitledMenu1", false, "-", nullptr},
    {"EditCut", false, "Cu&t", "Ctrl+X"},
    {"EditCopy", false, "&Copy", "Ctrl+C"},
    {"EditPaste", false, "&Paste", "Ctrl+V"},
    {"EditClear", false, "&Delete", ""},
    {"UntitledMenu0", false, "-", nullptr},
    {"EditSelectAll", false, "Select &All", "Ctrl+A"},
};

} // namespace

MenuBar1::MenuBar1()
{
    Untitled0();
}

void MenuBar1::Untitled0()
{
    auto edit = std::make_shared<MenuItem>();
    edit->Name = "EditMenu";
    edit->AutoEnable = true;
    edit->Text = "&Edit";
    edit->Visible = true;
    edit->Shortcut = "";
    AddMenu(edit);

    for (const Entry& e : kEditEntries) {
        // Only the first table entry has apple set, so it alone becomes an AppleMenuItem.
        std::shared_ptr<MenuItem> item = e.apple ? std::make_shared<AppleMenuItem>() : std::make_shared<MenuItem>();
        item->Name = e.name;
        item->AutoEnable = true;
        item->Text = e.text;
        item->Visible = true;
        if (e.shortcut)
            item->Shortcut = e.shortcut;
        // Looked up by name on each pass; this works because the Edit menu was added above under
        // that name.
        MenuItem* menu = Child("EditMenu");
        menu->AddMenu(item);
    }
}

MenuBar1* IstanzaMenuBar1()
{
    static auto* bar = new MenuBar1();
    return bar;
}
