// The comparison of database 1 against database 2.
#include "workbench/FinestraPrincipale.h"

void FinestraPrincipale::BevelButton3_Action(platform::BevelButton&) {}
std::optional<bool> FinestraPrincipale::PreControlloTabelle(int64_t) { return false; }
void FinestraPrincipale::DiffTables_Change(platform::Listbox&) {}
void FinestraPrincipale::ControlloTabelle() {}
