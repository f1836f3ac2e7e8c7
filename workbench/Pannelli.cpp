// The connection panels: what choosing a database kind does.
#include "workbench/FinestraPrincipale.h"

void FinestraPrincipale::DB1Type_Change(platform::PopupMenu&) {}
void FinestraPrincipale::DB2Type_Change(platform::PopupMenu&) {}
