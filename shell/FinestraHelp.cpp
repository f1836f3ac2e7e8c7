/*
 * Builds the help window: a resizable window holding one read-only text area with a fixed help
 * text. The area is locked to all four edges, so it follows the window as it is resized. The
 * window handles none of its events.
 */
#include "shell/FinestraHelp.h"

using namespace platform;

namespace {

// Lines are separated by CR LF; there is no break after the last one.
const char* const kTestoHelp =
    "Brelvo allows you to make comparison between two different databases.\r\n"
    "Database type allowed are:\r\n"
    "- Mysql\r\n"
    "- RealServer\r\n"
    "- CubeSQL server\r\n"
    "- SQLite\r\n"
    "\r\n"
    "For Mysql, RealServer and CubeSQL databases you need to fill the field request (server, database, user, pass). "
    "For SQLite you have to select the file on your drive.\r\n"
    "\r\n"
    "The comparison can be made between two databases of the same type \r\n"
    "or a different type.\r\n"
    "\r\n"
    "The response you'll have are:\r\n"
    "- tables match\r\n"
    "- tables does not match\r\n"
    "\t- table not exists in one of two databases\r\n"
    "\t- table has more or less fields in one of two databases\r\n"
    "\t- one or more field type is different in one table\r\n"
    "\r\n"
    "Brelvo will helps you to develop your database structure, to keep it synchronized, to find errors and much "
    "more.";

} // namespace

FinestraHelp::FinestraHelp() : Window(kQualifiedName) {}

void FinestraHelp::Layout()
{
    Title("Help");
    SetDesignSize(410, 400);
    SetSizeLimits(64, 64, 32000, 32000);
    SetMenuBarVisible(true);
    SetFrame(3, true, true, false, true);
}

void FinestraHelp::CreateControls()
{
    _CreateControls0();
}

void FinestraHelp::_CreateControls0()
{
    auto* area = AddControl<TextArea>("TextArea1");
    // 410 × 400 is the window's design size, so the area starts out filling the window exactly.
    area->SetBounds(0, 0, 410, 400);
    area->SetLocks(true, true, true, true);
    area->ReadOnly(true);
    area->SetFont("System", 0);
    // Set after ReadOnly, so the text is already protected from the user's edits when it appears.
    area->Text(kTestoHelp);
}

TextArea* FinestraHelp::TextArea1() const { return ControlNamed<TextArea>("TextArea1"); }

bool FinestraHelp::IsEventImplemented(const std::string&) const
{
    return false;
}
