// The connection panels: what choosing a database kind does.
#include "workbench/Connessioni.h"
#include "workbench/FinestraPrincipale.h"

#include "platform/app/Seam.h"
#include "platform/text/Text.h"

using namespace platform;

FinestraPrincipale::Pannello FinestraPrincipale::Pannello1()
{
    return Pannello{DB1server(), DB1database(), DB1user(), DB1pass(), DB1port(), DB1tables(), DB1fields(),
                    DB1Type(), DB1FolderItem, DB1Connection, &ImpostaConnessioneDB1, false};
}

FinestraPrincipale::Pannello FinestraPrincipale::Pannello2()
{
    // Panel 2 differs in one point: choosing "SQLite" also empties its texts.
    return Pannello{DB2server(), DB2database(), DB2user(), DB2pass(), DB2port(), DB2tables(), DB2fields(),
                    DB2Type(), DB2FolderItem, DB2Connection, &ImpostaConnessioneDB2, true};
}

// The port text is not read here; the panel's imposta function gets the four texts, the kind and
// the file, and its result is returned as is.
bool FinestraPrincipale::ImpostaPannello(const Pannello& p)
{
    const std::string server = p.server->Text();
    const std::string database = p.database->Text();
    const std::string user = p.user->Text();
    const std::string password = p.pass->Text();
    const std::string kind = p.kind->Text();
    return p.imposta(server, database, user, password, kind, p.file);
}

void FinestraPrincipale::CambioTipo(const Pannello& p, const std::string& kind)
{
    // Any kind other than SQLite enables every field and drops the chosen file; the port becomes
    // 4430 for RealServer or CubeSQLserver and 3306 for Mysql.
    if (!TextEquals(kind, "SQLite")) {
        p.server->Enabled(true);
        p.database->Enabled(true);
        p.pass->Enabled(true);
        p.user->Enabled(true);
        p.file.reset();
        p.port->Enabled(true);
        if (TextEquals(kind, "RealServer") || TextEquals(kind, "CubeSQLserver"))
            p.port->Text("4430");
        else if (TextEquals(kind, "Mysql"))
            p.port->Text("3306");
        // "-" keeps the port text it has.
        return;
    }

    // For SQLite the port text is always emptied, but the other four texts are emptied only when
    // svuotaTestiPerSQLite is set, which is panel 2.
    p.server->Enabled(false);
    p.database->Enabled(false);
    p.pass->Enabled(false);
    p.user->Enabled(false);
    p.port->Enabled(false);
    if (p.svuotaTestiPerSQLite) {
        p.server->Text("");
        p.database->Text("");
        p.pass->Text("");
        p.user->Text("");
    }
    p.port->Text("");

    // Every type of file is offered.
    const std::optional<std::string> chosen = CurrentSeam().ChooseFileToOpen("");
    // A cancelled dialog leaves the file null and keeps the database text as it was.
    p.file = chosen ? std::make_shared<FolderItem>(*chosen) : nullptr;
    if (p.file)
        p.database->Text(p.file->Name());
}

void FinestraPrincipale::DB1Type_Change(PopupMenu& sender)
{
    CambioTipo(Pannello1(), sender.Text());
}

void FinestraPrincipale::DB2Type_Change(PopupMenu& sender)
{
    CambioTipo(Pannello2(), sender.Text());
}
