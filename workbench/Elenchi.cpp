// Listing: the Connect buttons and the table selections of both panels.
#include "workbench/FinestraPrincipale.h"

void FinestraPrincipale::BevelButton1_Action(platform::BevelButton&) {}
void FinestraPrincipale::BevelButton2_Action(platform::BevelButton&) {}
void FinestraPrincipale::DB1tables_Change(platform::Listbox&) {}
void FinestraPrincipale::DB2tables_Change(platform::Listbox&) {}
void FinestraPrincipale::popolalistaLOC(platform::RecordSet&, platform::Listbox&) {}
