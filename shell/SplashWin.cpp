/*
 * Splash window that shows the maker's logo and text, then gives way to the main window.
 * CreateControls builds the logo, label and a 3000 ms timer, Event_Open centres the window and
 * fills the label, and Timer1_Action shows the main window and closes this one.
 */
#include "shell/SplashWin.h"

#include "platform/text/Text.h"
#include "shell/Presentazione.h"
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
    // A text height of 101 starting at 170 ends at 271, the window's design height.
    Presentazione::CreaLogoETesto(*this, 101);

    auto* timer = AddControl<Timer>("Timer1");
    timer->Period(3000);
    timer->Enabled(true);
    timer->RunMode(1);
    timer->Action = [this](Timer& t) { Timer1_Action(t); };
}

// Each accessor finds its control by the name given when it was added, so these names must match
// those used in _CreateControls0 and CreaLogoETesto.
Canvas* SplashWin::Canvas1() const { return ControlNamed<Canvas>("Canvas1"); }
Label* SplashWin::StaticText1() const { return ControlNamed<Label>("StaticText1"); }
Timer* SplashWin::Timer1() const { return ControlNamed<Timer>("Timer1"); }

void SplashWin::Event_Open()
{
    CentreOnMainScreen(*this);
    using namespace Presentazione;
    StaticText1()->Text(Sviluppatore + EndOfLine + Scopo + EndOfLine + TipiDatabase + EndOfLine + EndOfLine +
                        Contatto);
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
