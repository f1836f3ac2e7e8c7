/*
 * Builds the About window: white, fixed in size, with the logo and text from Presentazione and two
 * bevel buttons along the bottom edge. On Open the label gets the Presentazione texts joined by
 * line ends. The buttons hand the maker's web address and a mailto address to ShowURL.
 */
#include "shell/AboutWin.h"

#include "platform/app/Seam.h"
#include "platform/text/Text.h"
#include "shell/Presentazione.h"

using namespace platform;

AboutWin::AboutWin() : Window(kQualifiedName) {}

void AboutWin::Layout()
{
    Title("About");
    SetDesignSize(600, 316);
    SetSizeLimits(64, 64, 32000, 32000);
    SetBackgroundColor(0xFFFFFF);
    SetMenuBarVisible(true);
    // Last: a window that cannot be resized keeps the size it has now.
    SetFrame(0, true, false, false, false);
}

void AboutWin::CreateControls()
{
    _CreateControls0();
}

void AboutWin::_CreateControls0()
{
    Presentazione::CreaLogoETesto(*this, 126);

    // The buttons stand on the bottom edge, one pixel lower than the window is high.
    auto* website = AddControl<BevelButton>("BevelButton1");
    // The left button is at x 0 and the right one at x 426. Since 426 + 174 = 600, the window's
    // width, each button sits flush with one side.
    website->SetBounds(0, 295, 174, 22);
    website->SetFont("System", 10);
    website->Caption("Visit website");
    website->Action = [this](BevelButton& b) { BevelButton1_Action(b); };

    auto* feedback = AddControl<BevelButton>("BevelButton3");
    feedback->SetBounds(426, 295, 174, 22);
    feedback->SetFont("System", 10);
    feedback->Caption("Email us your feedback");
    feedback->Action = [this](BevelButton& b) { BevelButton3_Action(b); };
}

Canvas* AboutWin::Canvas1() const { return ControlNamed<Canvas>("Canvas1"); }
Label* AboutWin::StaticText1() const { return ControlNamed<Label>("StaticText1"); }
BevelButton* AboutWin::BevelButton1() const { return ControlNamed<BevelButton>("BevelButton1"); }
BevelButton* AboutWin::BevelButton3() const { return ControlNamed<BevelButton>("BevelButton3"); }

void AboutWin::Event_Open()
{
    using namespace Presentazione;
    // Four Presentazione texts, one per line, then a closing line of thanks.
    StaticText1()->Text(Sviluppatore + EndOfLine + Scopo + EndOfLine + TipiDatabase + EndOfLine + Contatto +
                        EndOfLine + "Thanks for buy!");
}

void AboutWin::BevelButton1_Action(BevelButton&)
{
    // Appends a fixed query to the maker's site address before opening it.
    ShowURL(Produttore::SitoWeb + "/index.php?l=2");
}

void AboutWin::BevelButton3_Action(BevelButton&)
{
    // The contact address needs no percent-encoding; no subject, no body.
    ShowURL("mailto:" + Produttore::EmailContatto);
}

bool AboutWin::IsEventImplemented(const std::string& eventName) const
{
    return eventName == "Open";
}
