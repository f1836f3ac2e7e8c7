// The About command and the Help button: windows of the shell, reached by class name.
#include "workbench/FinestraPrincipale.h"

bool FinestraPrincipale::_ArchivioAboutBrelvo_Action() { return true; }
void FinestraPrincipale::BevelButton6_Action(platform::BevelButton&) {}
