#pragma once
// The application's one menu bar: the Edit menu.
#include "platform/ui/Menu.h"

class MenuBar1 : public platform::MenuBar {
public:
    MenuBar1();
    void Untitled0();
};

// The one MenuBar1, created on first use and kept for the whole run.
MenuBar1* IstanzaMenuBar1();
