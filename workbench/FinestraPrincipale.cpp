// The main window: settings, controls and their wiring, Open and Close.
#include "workbench/FinestraPrincipale.h"

#include "platform/app/Seam.h"
#include "platform/text/Text.h"
#include "platform/app/Application.h"
#include "platform/app/Exceptions.h"

using namespace platform;

namespace {

// Window edges a control is locked to.
enum Lock : unsigned { None = 0, L = 1, T = 2, R = 4, B = 8 };

// A control's place and size, and the Lock bits of the window edges it is locked to.
struct Geometry {
    int64_t left, top, width, height;
    unsigned locks;
};

void Place(RectControl* c, const Geometry& g)
{
    c->SetBounds(g.left, g.top, g.width, g.height);
    // Each edge is locked when its bit is set in locks; L | T | B, for instance, leaves only the
    // right edge free.
    c->SetLocks(g.locks & L, g.locks & T, g.locks & R, g.locks & B);
}

// The kind menu's rows in this order, with row 0 chosen at start. The texts are those
// ImpostaConnessione tells apart, and "-" keeps the connection object already held.
const char* const kKinds[] = {"Mysql", "RealServer", "CubeSQLserver", "-", "SQLite"};


} // namespace

FinestraPrincipale::FinestraPrincipale() : Window(kQualifiedName) {}

FinestraPrincipale::~FinestraPrincipale()
{
    // The folder items held for both panels are let go with the window.
    DB1FolderItem.reset();
    DB2FolderItem.reset();
}

FinestraPrincipale* IstanzaFinestraPrincipale()
{
    return SharedInstance<FinestraPrincipale>();
}

void FinestraPrincipale::Layout()
{
    // This title stands until Event_Open adds the version to it.
    Title("Korvath Brelvo");
    SetDesignSize(800, 600);
    // Limits run from 800 by 600, the design size, up to 32000 by 32000.
    SetSizeLimits(800, 600, 32000, 32000);
    SetFrame(0, true, true, true, true);
    SetBackgroundColor(0xFFFFFF);
    SetMenuBarVisible(true);
}

void FinestraPrincipale::CreateControls()
{
    _CreateControls0();
    _CreateControls1();
    // Set after both halves have run, since DB2port is only made in _CreateControls1. The order
    // goes down panel 1's fields, then panel 2's.
    SetTabOrder({DB1server(), DB1database(), DB1user(), DB1pass(), DB1Type(), DB1port(), DB2server(),
                 DB2database(), DB2user(), DB2pass(), DB2Type(), DB2port()});
}

namespace {

Label* MakeLabel(Window& w, const char* name, RectControl* parent, const Geometry& g, const char* text)
{
    auto* label = w.AddControl<Label>(name, parent);
    Place(label, g);
    label->Text(text);
    return label;
}

TextField* MakeField(Window& w, const char* name, RectControl* parent, const Geometry& g)
{
    auto* field = w.AddControl<TextField>(name, parent);
    Place(field, g);
    field->SetFocusable(true, true);
    return field;
}

// The list gets one column per heading, with headings numbered from 0 in the order given.
Listbox* MakeList(Window& w, const char* name, const Geometry& g, std::initializer_list<const char*> headings)
{
    auto* list = w.AddControl<Listbox>(name);
    Place(list, g);
    list->ColumnCount(static_cast<int64_t>(headings.size()));
    int64_t column = 0;
    for (const char* h : headings)
        list->Heading(column++, h);
    list->SetFont("System", 10);
    list->SetFocusable(false, true);
    return list;
}

PopupMenu* MakeKindMenu(Window& w, const char* name, RectControl* parent, const Geometry& g)
{
    auto* menu = w.AddControl<PopupMenu>(name, parent);
    Place(menu, g);
    for (const char* kind : kKinds)
        menu->AddRow(kind);
    // Row 0, so a new menu shows Mysql.
    menu->ListIndex(0);
    menu->SetFocusable(true, true);
    return menu;
}

BevelButton* MakeButton(Window& w, const char* name, RectControl* parent, const Geometry& g, const char* caption)
{
    auto* button = w.AddControl<BevelButton>(name, parent);
    Place(button, g);
    button->Caption(caption);
    button->SetFocusable(false, false);
    return button;
}

TextField* MakePort(Window& w, const char* name, RectControl* parent, const Geometry& g)
{
    auto* port = MakeField(w, name, parent, g);
    // Up to eight digits are accepted; 3306 is the starting text.
    port->Mask("########");
    port->Text("3306");
    return port;
}

} // namespace

// Panel 1, the four lists and most of panel 2. Panel 2 repeats panel 1's positions 192 lower
// (group top 206 against 14, labels 232 against 40), and the DB2 lists sit 192 below the DB1 ones
// (226 against 34).
void FinestraPrincipale::_CreateControls0()
{
    // Panel 1.
    auto* group1 = AddControl<GroupBox>("GroupBox1");
    Place(group1, {20, 14, 226, 180, L | T});
    group1->Caption("DB 1");
    MakeLabel(*this, "StaticText1", group1, {31, 40, 56, 20, None}, "Server:");
    MakeLabel(*this, "StaticText2", group1, {31, 64, 56, 20, None}, "DB:");
    MakeLabel(*this, "StaticText3", group1, {31, 89, 56, 20, None}, "User:");
    MakeLabel(*this, "StaticText4", group1, {31, 114, 56, 20, None}, "Pass:");
    MakeField(*this, "DB1server", group1, {87, 39, 147, 22, None});
    MakeField(*this, "DB1database", group1, {87, 63, 147, 22, None});
    MakeField(*this, "DB1user", group1, {87, 88, 147, 22, None});
    MakeField(*this, "DB1pass", group1, {87, 113, 147, 22, None})->Password(true);
    // Each handler lambda captures this and forwards the control to the member that handles it.
    MakeButton(*this, "BevelButton1", group1, {167, 166, 67, 22, None}, "Connect")->Action =
        [this](BevelButton& b) { BevelButton1_Action(b); };
    MakeKindMenu(*this, "DB1Type", group1, {87, 138, 147, 20, None})->Change =
        [this](PopupMenu& p) { DB1Type_Change(p); };
    MakeLabel(*this, "StaticText9", group1, {31, 139, 56, 20, None}, "Type");
    MakeLabel(*this, "StaticText91", group1, {31, 166, 56, 20, None}, "Port:");
    MakePort(*this, "DB1port", group1, {87, 166, 68, 22, None});

    // The lists of both panels.
    MakeList(*this, "DB1tables", {258, 34, 147, 154, L | T}, {"Tables"})->Change =
        [this](Listbox& l) { DB1tables_Change(l); };
    // The field lists also lock to the right edge, so they widen with the window while the table
    // lists keep their width.
    MakeList(*this, "DB1fields", {417, 34, 363, 154, L | T | R}, {"Fields", "Type"});
    MakeList(*this, "DB2fields", {417, 226, 363, 154, L | T | R}, {"Fields", "Type"});
    MakeList(*this, "DB2tables", {258, 226, 147, 154, L | T}, {"Tables"})->Change =
        [this](Listbox& l) { DB2tables_Change(l); };

    // Panel 2.
    auto* group2 = AddControl<GroupBox>("GroupBox2");
    Place(group2, {20, 206, 226, 180, L | T});
    group2->Caption("DB 2");
    MakeLabel(*this, "StaticText5", group2, {31, 232, 56, 20, None}, "Server:");
    MakeLabel(*this, "StaticText6", group2, {31, 256, 56, 20, None}, "DB:");
    MakeLabel(*this, "StaticText7", group2, {31, 281, 56, 20, None}, "User:");
    MakeLabel(*this, "StaticText8", group2, {31, 306, 56, 20, None}, "Pass:");
    MakeField(*this, "DB2server", group2, {87, 231, 147, 22, None});
    MakeField(*this, "DB2database", group2, {87, 255, 147, 22, None});
    MakeField(*this, "DB2user", group2, {87, 280, 147, 22, None});
    MakeField(*this, "DB2pass", group2, {87, 305, 147, 22, None})->Password(true);
    MakeButton(*this, "BevelButton2", group2, {167, 358, 67, 22, None}, "Connect")->Action =
        [this](BevelButton& b) { BevelButton2_Action(b); };
    MakeKindMenu(*this, "DB2Type", group2, {87, 331, 147, 20, None})->Change =
        [this](PopupMenu& p) { DB2Type_Change(p); };
    MakeLabel(*this, "StaticText10", group2, {31, 331, 56, 20, None}, "Type");
}

void FinestraPrincipale::_CreateControls1()
{
    // GroupBox2 was made by _CreateControls0, so this half must run after it.
    auto* group2 = GroupBox2();
    MakeLabel(*this, "StaticText911", group2, {31, 360, 56, 20, None}, "Port:");
    MakePort(*this, "DB2port", group2, {87, 358, 68, 22, None});

    // DiffTables and DiffFields also lock to the bottom edge, so the results grow with the
    // window's height.
    auto* diffTables = MakeList(*this, "DiffTables", {20, 398, 226, 154, L | T | B}, {"Table", "Note"});
    diffTables->HelpTag("Click on a row to verify each table");
    diffTables->Change = [this](Listbox& l) { DiffTables_Change(l); };
    // Compare and Help have no parent group and lock left and bottom, so they follow the bottom
    // edge.
    MakeButton(*this, "BevelButton3", nullptr, {20, 564, 226, 22, L | B}, "Compare")->Action =
        [this](BevelButton& b) { BevelButton3_Action(b); };
    MakeList(*this, "DiffFields", {258, 398, 522, 154, L | T | R | B}, {"Field", "Note"});
    // Empty until Event_Open writes the version; locked top and right, it stays in the top right
    // corner.
    auto* version = MakeLabel(*this, "TestoVersione", nullptr, {680, 2, 100, 20, T | R}, "");
    version->Alignment(3);
    version->SetFont("System", 10);
    MakeButton(*this, "BevelButton6", nullptr, {258, 564, 67, 22, L | B}, "Help")->Action =
        [this](BevelButton& b) { BevelButton6_Action(b); };

    // Non-visual members.
    auto* mailTimer = AddControl<Timer>("TimerInvioMail");
    // Every timer gets a period of 5000 and starts enabled; they differ in their run mode.
    mailTimer->Period(5000);
    mailTimer->Enabled(true);
    mailTimer->RunMode(2);
    mailTimer->Action = [this](Timer& t) { TimerInvioMail_Action(t); };

    auto* mailThread = AddControl<Thread>("ThreadInvioMail");
    mailThread->Priority = 5;
    mailThread->StackSize = 0;
    mailThread->RunHandler = [this](Thread& t) { ThreadInvioMail_Run(t); };

    auto* statusTimer = AddControl<Timer>("TimerFinestraInvioMail");
    statusTimer->Period(5000);
    statusTimer->Enabled(true);
    statusTimer->RunMode(0);
    statusTimer->Action = [this](Timer& t) { TimerFinestraInvioMail_Action(t); };

    // TimerVersione1 is of its own timer type and gets no Action here.
    auto* versionTimer = AddControl<TimerVersione>("TimerVersione1");
    versionTimer->Period(5000);
    versionTimer->Enabled(true);
    versionTimer->RunMode(1);
}

void FinestraPrincipale::AddMenuHandlers()
{
    // The About item of the menu is routed to _ArchivioAboutBrelvo_Action.
    _AddMenuHandler("ArchivioAboutBrelvo", [this] { return _ArchivioAboutBrelvo_Action(); });
}

void FinestraPrincipale::Event_Open()
{
    // The application object is the shell's; its version data is read through the runtime.
    const Application* app = getAppObject();
    // Without the application object there is no version to show, so Open stops with
    // NilObjectException.
    if (!app)
        throw NilObjectException("The application object does not exist");
    // Major, minor and bug versions are joined with dots: 2, 1 and 0 give 2.1.0, shown in the
    // title after " v" and in the label as v2.1.0.
    const std::string version = StringStrInt64(app->MajorVersion()) + "." + StringStrInt64(app->MinorVersion()) +
                                "." + StringStrInt64(app->BugVersion());
    Title("Korvath Brelvo v" + version);
    TestoVersione()->Text("v" + version);
    // Centred on the main screen each time the window opens.
    CentreOnMainScreen(*this);
}

void FinestraPrincipale::Event_Close()
{
    // Closing the main window quits the application with code 0.
    QuitApplication(0);
}

bool FinestraPrincipale::IsEventImplemented(const std::string& eventName) const
{
    // Only Open and Close count as implemented; every other event name gives false.
    return eventName == "Open" || eventName == "Close";
}
