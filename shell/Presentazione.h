#pragma once
// What the splash and About windows share: the maker's logo above a centred
// text, and the lines of that text.
#include "platform/ui/Window.h"
#include "shell/Produttore.h"

#include <cstdint>
#include <string>

namespace Presentazione {

inline const std::string Sviluppatore = "Brelvo is developed an distribuited by Korvath";
inline const std::string Scopo =
    "This app allows you to compare two different databases structures and find any difference.";
inline const std::string TipiDatabase = "Databases type allowed are: Mysql, SQLite and CubeSQLServer.";
inline const std::string Contatto =
    "You can send us feedback and new function request at " + Produttore::EmailContatto;

// Creates Canvas1 (the logo, 600 x 158) and StaticText1 (the text, 560 wide and
// `altezzaTesto` high, below the logo).
void CreaLogoETesto(platform::Window& finestra, int64_t altezzaTesto);

} // namespace Presentazione
