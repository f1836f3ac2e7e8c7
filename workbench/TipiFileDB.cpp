/*
 * Keeps the five database file types in one shared Modulo, built on first use, whose slots the
 * accessors return and which stay null until CreaTipiFileDB fills them. CreaTipiFileDB creates
 * each type, stores it in its slot, appends it to elenco and converts it to text. ValoriIniziali
 * replaces the whole Modulo with an empty one.
 */
#include "workbench/TipiFileDB.h"

#include <memory>

using platform::FileType;
using platform::FileTypePtr;

namespace TipiFileDB {

struct Modulo {
    FileTypePtr sdb, specialAny, sqlite, db, db3;
    std::vector<FileTypePtr> elenco;
};

static Modulo& Dati()
{
    static Modulo m;
    return m;
}

FileTypePtr SDB() { return Dati().sdb; }
FileTypePtr SpecialAny() { return Dati().specialAny; }
FileTypePtr SQlite() { return Dati().sqlite; }
FileTypePtr Db() { return Dati().db; }
FileTypePtr Db3() { return Dati().db3; }
const std::vector<FileTypePtr>& Elenco() { return Dati().elenco; }

void ValoriIniziali()
{
    Dati() = Modulo{};
}

} // namespace TipiFileDB

void CreaTipiFileDB()
{
    struct Voce {
        FileTypePtr* slot;
        FileTypePtr (*accessor)();
        const char* name;
        const char* extensions;
        const char* code; // type and creator code
    };
    auto& m = TipiFileDB::Dati();
    // Only special/any carries a type and creator code and no extension; the other four have an
    // extension and empty codes.
    const Voce voci[] = {
        {&m.sdb, &TipiFileDB::SDB, "SDB", ".sdb", ""},
        {&m.specialAny, &TipiFileDB::SpecialAny, "special/any", "", "????"},
        {&m.sqlite, &TipiFileDB::SQlite, "SQlite", ".sqlite", ""},
        {&m.db, &TipiFileDB::Db, "db", ".db", ""},
        {&m.db3, &TipiFileDB::Db3, "db3", ".db3", ""},
    };
    // Every pass replaces a slot but appends to elenco, so a second call without ValoriIniziali
    // leaves ten entries, the first five pointing to the old types.
    for (const Voce& v : voci) {
        *v.slot = std::make_shared<FileType>();
        FileType& t = **v.slot;
        t.Name(v.name);
        t.Extensions(v.extensions);
        t.MacType(v.code);
        t.MacCreator(v.code);
        t.MimeType("");
        t.Imported(true);
        t.ConformsTo("");
        m.elenco.push_back(*v.slot);
        // Taking the text form registers the type with the runtime.
        (void)v.accessor()->Operator_Convert();
    }
}
