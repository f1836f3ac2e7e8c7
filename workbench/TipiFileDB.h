#pragma once
// The database file types, built and registered once at start-up.
#include "platform/ui/FileType.h"

#include <vector>

namespace TipiFileDB {

platform::FileTypePtr SDB();
platform::FileTypePtr SpecialAny();
platform::FileTypePtr SQlite();
platform::FileTypePtr Db();
platform::FileTypePtr Db3();
// The five types in creation order.
const std::vector<platform::FileTypePtr>& Elenco();

// Start values: no types, an empty list.
void ValoriIniziali();

} // namespace TipiFileDB

// Builds and registers the five types.
void CreaTipiFileDB();
