// The main window's members of the outgoing-mail service.
#include "workbench/FinestraPrincipale.h"

void FinestraPrincipale::TimerInvioMail_Action(platform::Timer&) {}
void FinestraPrincipale::ThreadInvioMail_Run(platform::Thread&) {}
void FinestraPrincipale::TimerFinestraInvioMail_Action(platform::Timer&) {}
