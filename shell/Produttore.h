#pragma once
// The maker's addresses, shown by the splash and About windows.
#include <string>

namespace Produttore {
inline const std::string SitoWeb = "https://www.korvath.example";
inline const std::string EmailContatto = "info@korvath.example";
} // namespace Produttore
