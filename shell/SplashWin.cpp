#include "shell/SplashWin.h"

#include "platform/text/Text.h"
#include "shell/Produttore.h"
#include "workbench/FinestraPrincipale.h"

using namespace platform;

SplashWin::SplashWin() : Window(kQualifiedName) {}

void SplashWin::Layout()
{
    Title("About");
    SetDesignSize(600, 271);
    SetSizeLimits(64, 64, 32000, 32000);
    SetBackgroundColor(0xFFFFFF);
    SetMenuBarVisible(true);
    SetFrame(2, false, false, false, false);
}

void SplashWin::CreateControls()
{
    _CreateControls0();
}

void SplashWin::_CreateControls0()
{
    auto* canvas = AddControl<Canvas>("Canvas1");
    canvas->Backdrop(Picture::Named("logo_korvath.jpg"));
    canvas->SetBounds(0, 0, 600, 158);
    canvas->SetFocusable(false, false);

    auto* text = AddControl<Label>("StaticText1");
    text->SetBounds(20, 170, 560, 101);
    text->SetFont("System", 10);
    text->Multiline(true);
    text->Alignment(2);

    auto* timer = AddControl<Timer>("Timer1");
    timer->Period(3000);
    timer->Enabled(true);
    timer->RunMode(1);
    timer->Action = [this](Timer& t) { Timer1_Action(t); };
}

Canvas* SplashWin::Canvas1() const { return ControlNamed<Canvas>("Canvas1"); }
Label* SplashWin::StaticText1() const { return ControlNamed<Label>("StaticText1"); }
Timer* SplashWin::Timer1() const { return ControlNamed<Timer>("Timer1"); }

void SplashWin::Event_Open()
{
    CentreOnMainScreen(*this);
    StaticText1()->Text("Brelvo is developed an distribuited by Korvath" + EndOfLine +
                        "This app allows you to compare two different databases structures and find any difference." +
                        EndOfLine + "Databases type allowed are: Mysql, SQLite and CubeSQLServer." + EndOfLine +
                        EndOfLine + "You can send us feedback and new function request at " +
                        Produttore::EmailContatto);
}

void SplashWin::Timer1_Action(Timer&)
{
    FinestraPrincipale* main = IstanzaFinestraPrincipale();
    main->Show();
    Close();
}

bool SplashWin::IsEventImplemented(const std::string& eventName) const
{
    return eventName == "Open";
}
