// The About command and the Help button: windows of the shell, reached by class name.
#include "workbench/FinestraPrincipale.h"

bool FinestraPrincipale::_ArchivioAboutBrelvo_Action()
{
    // The open About window, or a new one; moved back to the centre even when the user moved it.
    platform::Window* about = platform::SharedInstanceNamed("AboutWin.AboutWin");
    platform::CentreOnMainScreen(*about);
    about->Show();
    return true;
}

void FinestraPrincipale::BevelButton6_Action(platform::BevelButton&)
{
    // The open help window as the user left it, or a new one at the default place.
    platform::SharedInstanceNamed("FinestraHelp.FinestraHelp")->Show();
}
