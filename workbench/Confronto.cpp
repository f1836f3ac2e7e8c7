// The comparison of database 1 against database 2: the table verdicts of Compare
// and the field notes of a selected result row.
#include "workbench/Connessioni.h"
#include "workbench/FinestraPrincipale.h"

#include "platform/app/MessageDialog.h"
#include "platform/app/Yield.h"
#include "platform/db/Variant.h"
#include "platform/text/Text.h"

#include <functional>
#include <vector>

using namespace platform;

namespace {

// A field of database 1 is present in database 2 when both comparisons call the names
// equal.
bool NomiUguali(const std::string& a, const std::string& b)
{
    return StringStrCompare(a, b, 1) == 0 && TextEquals(a, b);
}

// Type codes match when their text forms and their values are equal.
bool TipiUguali(const Variant& a, const Variant& b)
{
    return StringStrCompare(VariantToString(a), VariantToString(b), 1) == 0 && VariantCompare(a, b) == 0;
}

// A table name folded into its key (see TextKey), with a hash of the key so that
// most unequal pairs are told apart without reading the keys' bytes.
struct ChiaveNome {
    explicit ChiaveNome(const std::string& nome) : chiave(TextKey(nome)), hash(std::hash<std::string>{}(chiave)) {}
    bool operator==(const ChiaveNome& altra) const { return hash == altra.hash && chiave == altra.chiave; }

    std::string chiave;
    size_t hash;
};

} // namespace

FinestraPrincipale::CampiLetti FinestraPrincipale::LeggiCampi(const Pannello& p, const std::string& tabella,
                                                              bool chiudi)
{
    CampiLetti letti;
    if (!ImpostaPannello(p))
        return letti;
    letti.impostata = true;
    const std::shared_ptr<Database> db = p.connection;
    if (!db->Connect()) {
        MessageDialog::Show(db->ErrorMessage());
        letti.errore = db->ErrorMessage();
        return letti;
    }
    letti.connessa = true;
    letti.campi = db->FieldSchema(tabella);
    if (!letti.campi)
        letti.errore = db->ErrorMessage();
    if (chiudi)
        db->Close();
    return letti;
}

void FinestraPrincipale::BevelButton3_Action(BevelButton&)
{
    Listbox& risultati = *DiffTables();
    Listbox& tabelle1 = *DB1tables();
    Listbox& tabelle2 = *DB2tables();

    risultati.DeleteAllRows();
    risultati.DefaultRowHeight(17);
    const int64_t n = tabelle1.ListCount();
    const int64_t m = tabelle2.ListCount();
    if (n < 1 || m < 1) {
        MessageDialog::Show("You have to connect to both databases");
        return;
    }

    // Each name of database 2 is folded once into its key, whose byte equality is
    // TextEquals; every name of database 1 is still compared with every one of them.
    std::vector<ChiaveNome> chiavi2;
    chiavi2.reserve(static_cast<size_t>(m));
    for (int64_t j = 0; j < m; ++j)
        chiavi2.emplace_back(tabelle2.Cell(j, 0));

    for (int64_t i = 0; i < n; ++i) {
        const std::string nome = tabelle1.Cell(i, 0);
        const ChiaveNome chiave(nome);
        bool manca = true;
        for (const ChiaveNome& chiave2 : chiavi2) {
            if (chiave == chiave2)
                manca = false;
            RuntimeBackgroundTask();
        }
        risultati.AddRow(nome);
        if (manca) {
            risultati.Cell(risultati.LastIndex(), 1, "Table NOT ok");
            risultati.RowPicture(risultati.LastIndex(), Picture::Named("err.jpg"));
        } else {
            switch (PreControlloTabelle(i)) {
            case EsitoControllo::Fine:
                return; // the table's row keeps its name only
            case EsitoControllo::NonLetta:
                break; // the table's row keeps its name only; on to the next table
            case EsitoControllo::Differenze:
                risultati.Cell(risultati.LastIndex(), 1, "Fields not ok");
                risultati.RowPicture(risultati.LastIndex(), Picture::Named("alert.jpg"));
                break;
            case EsitoControllo::Uguali:
                risultati.Cell(risultati.LastIndex(), 1, "Table ok");
                risultati.RowPicture(risultati.LastIndex(), Picture::Named("ok.jpg"));
                break;
            }
        }
        RuntimeBackgroundTask();
    }
}

FinestraPrincipale::EsitoControllo FinestraPrincipale::PreControlloTabelle(int64_t row)
{
    const std::string nome = DiffTables()->Cell(row, 0);

    const CampiLetti letti1 = LeggiCampi(Pannello1(), nome, true);
    if (!letti1.impostata)
        return EsitoControllo::Fine;
    const CampiLetti letti2 = LeggiCampi(Pannello2(), nome, true);
    if (!letti2.impostata)
        return EsitoControllo::Fine;

    // A table whose fields could not be read on either side has not been checked: it
    // gets no verdict, and the reason is shown (a failed Connect has shown its message
    // already). A failed Connect would fail for every table, so it ends the
    // comparison; a field list that could not be read concerns this table only.
    if (!letti1.campi || !letti2.campi) {
        if (letti1.connessa && !letti1.campi)
            MessageDialog::Show(letti1.errore);
        if (letti2.connessa && !letti2.campi)
            MessageDialog::Show(letti2.errore);
        return letti1.connessa && letti2.connessa ? EsitoControllo::NonLetta : EsitoControllo::Fine;
    }

    RecordSet& campi1 = *letti1.campi;
    RecordSet& campi2 = *letti2.campi;
    // The field names folded once into keys, list 2's in its order: two keys are equal
    // exactly when both comparisons of NomiUguali call the names equal.
    std::vector<std::string> chiavi2;
    for (campi2.MoveFirst(); !campi2.Eof(); campi2.MoveNext())
        chiavi2.push_back(TextKey(campi2.IdxField(1).StringValue()));
    campi1.MoveFirst();
    while (!campi1.Eof()) {
        const std::string chiave1 = TextKey(campi1.IdxField(1).StringValue());
        campi2.MoveFirst();
        bool trovato = false;
        bool tipoUguale = false;
        for (size_t k = 0; !trovato && !campi2.Eof(); ++k) {
            if (chiave1 == chiavi2[k]) {
                trovato = true;
                tipoUguale = TipiUguali(campi1.IdxField(2).Value(), campi2.IdxField(2).Value());
            } else {
                tipoUguale = false;
            }
            campi2.MoveNext();
            RuntimeBackgroundTask();
        }
        if (!trovato || !tipoUguale)
            return EsitoControllo::Differenze;
        campi1.MoveNext();
        RuntimeBackgroundTask();
    }
    return EsitoControllo::Uguali;
}

void FinestraPrincipale::DiffTables_Change(Listbox&)
{
    ControlloTabelle();
}

void FinestraPrincipale::ControlloTabelle()
{
    Listbox& risultati = *DiffTables();
    Listbox& note = *DiffFields();

    const int64_t row = risultati.ListIndex();
    note.DeleteAllRows();
    if (!risultati.Selected(row))
        return;
    if (TextEquals(risultati.Cell(row, 1), "Table NOT ok")) {
        MessageDialog::Show("It is not possible to compare a 'not ok' table, sorry");
        return;
    }
    const std::string nome = risultati.Cell(row, 0);

    // Both connections stay open for the whole run and after it.
    const Pannello pannello2 = Pannello2();
    const CampiLetti lettiA = LeggiCampi(Pannello1(), nome, false);
    if (!lettiA.impostata)
        return;
    const CampiLetti lettiB = LeggiCampi(pannello2, nome, false);
    if (!lettiB.impostata)
        return;
    if (!lettiA.campi || !lettiB.campi) {
        note.AddRow(lettiA.campi ? "Selected table on DB2 has no fields" : "Selected table on DB1 has no fields");
        return;
    }

    const std::shared_ptr<Database> db2 = pannello2.connection;
    RecordSet& campiA = *lettiA.campi;
    while (!campiA.Eof()) {
        // Database 2's list is read afresh for every field, from its first row.
        const RecordSetPtr campiB = db2->FieldSchema(nome);
        if (!campiB) {
            // Without the list there is nothing to compare this field with: say why and
            // stop, rather than call a field missing that may well be there.
            MessageDialog::Show(db2->ErrorMessage());
            return;
        }
        bool trovato = false;
        bool tipoUguale = false;
        while (!trovato && !campiB->Eof()) {
            if (NomiUguali(campiA.IdxField(1).StringValue(), campiB->IdxField(1).StringValue())) {
                trovato = true;
                tipoUguale = VariantCompare(campiA.IdxField(2).Value(), campiB->IdxField(2).Value()) == 0;
            }
            campiB->MoveNext();
            RuntimeBackgroundTask();
        }
        const std::string testo = std::string(trovato ? "Field name OK " : "Field name NOT OK ")
            + (tipoUguale ? " - Field type OK" : " - Field type NOT OK");
        note.AddRow(campiA.IdxField(1).StringValue());
        note.Cell(note.LastIndex(), 1, testo);
        campiA.MoveNext();
        RuntimeBackgroundTask();
    }
}
