// Listing: the Connect buttons and the table selections of both panels, and the
// copying of table and field lists into the panels' list boxes.
#include "workbench/Connessioni.h"
#include "workbench/FinestraPrincipale.h"

#include "platform/app/MessageDialog.h"
#include "platform/app/Yield.h"
#include "platform/text/Text.h"

#include <array>

using namespace platform;

// Lists one panel's schema. The panel's set-up must succeed; then the connection opens, leggi
// reads the record set and riempi copies it into the list. A failed Connect shows its message and
// leaves the list and the connection as they were. A failed read shows the driver's message and
// leaves the list untouched.
void FinestraPrincipale::Elenca(const Pannello& p, Listbox& lista,
                                const std::function<RecordSetPtr(Database&)>& leggi,
                                const std::function<void(RecordSet&)>& riempi)
{
    if (!ImpostaPannello(p))
        return;
    // Held here, so the object stays alive whatever the handlers below do.
    const std::shared_ptr<Database> db = p.connection;
    if (!db->Connect()) {
        MessageDialog::Show(db->ErrorMessage());
        return;
    }
    const RecordSetPtr rs = leggi(*db);
    // An empty result clears the list here, because popolalista and popolalistaLOC return without
    // touching the list when the set is empty.
    if (!rs)
        MessageDialog::Show(db->ErrorMessage());
    else if (rs->Eof())
        lista.DeleteAllRows();
    else
        riempi(*rs);
    // Reached after a failed read too, so only a failed Connect skips Close.
    db->Close();
}

void FinestraPrincipale::Connetti(const Pannello& p)
{
    Elenca(
        p, *p.tables, [](Database& db) { return db.TableSchema(); },
        [&p](RecordSet& rs) { popolalista(rs, *p.tables); });
}

void FinestraPrincipale::SelezioneTabella(const Pannello& p, Listbox& tables)
{
    const int64_t row = tables.ListIndex();
    // With no row selected the field list is cleared and no connection is made.
    if (!tables.Selected(row)) {
        p.fields->DeleteAllRows();
        return;
    }
    // The lambdas capture tables and row by reference; Elenca calls them before it returns, so
    // both are still alive.
    Elenca(
        p, *p.fields, [&](Database& db) { return db.FieldSchema(tables.Cell(row, 0)); },
        [&](RecordSet& rs) { popolalistaLOC(rs, *p.fields); });
}

void FinestraPrincipale::BevelButton1_Action(BevelButton&)
{
    Connetti(Pannello1());
}

void FinestraPrincipale::BevelButton2_Action(BevelButton&)
{
    Connetti(Pannello2());
}

void FinestraPrincipale::DB1tables_Change(Listbox& sender)
{
    SelezioneTabella(Pannello1(), sender);
}

void FinestraPrincipale::DB2tables_Change(Listbox& sender)
{
    SelezioneTabella(Pannello2(), sender);
}

void popolalista(RecordSet& rs, Listbox& list)
{
    if (rs.Eof())
        return;
    list.DeleteAllRows();
    while (!rs.Eof()) {
        list.AddRow(StringSetEncoding(rs.IdxField(1).StringValue(), Encoding::UTF8));
        // Record columns are 1-based and list cells 0-based: with three columns, columns 2 and 3
        // go into cells 1 and 2.
        for (int64_t i = 2; i <= rs.FieldCount(); ++i) {
            list.Cell(list.LastIndex(), i - 1, StringSetEncoding(rs.IdxField(i).StringValue(), Encoding::UTF8));
            RuntimeBackgroundTask();
        }
        rs.MoveNext();
        RuntimeBackgroundTask();
    }
}

void FinestraPrincipale::popolalistaLOC(RecordSet& rs, Listbox& list)
{
    if (rs.Eof())
        return;
    list.DeleteAllRows();
    while (!rs.Eof()) {
        list.AddRow(StringSetEncoding(rs.IdxField(1).StringValue(), Encoding::UTF8));
        // The type cell shows the label of column 2's integer code: for example, 3 becomes
        // 3-Integer.
        list.Cell(list.LastIndex(), 1, DescrizioneTipoCampo(rs.IdxField(2).IntegerValue()));
        rs.MoveNext();
        RuntimeBackgroundTask();
    }
}

std::string DescrizioneTipoCampo(int64_t code)
{
    static const std::array<const char*, 20> kEtichette = {
        "0-Null",        "1-Byte",       "2-SmallInt",  "3-Integer",           "4-Char",
        "5-Text or VarChar",             "6-Float",     "7-Double",            "8-Date",
        "9-Time",        "10-TimeStamp", "11-Currency", "12-Boolean",          "13-Decimal",
        "14-Binary",     "15-Long Text (Blob)",         "16-Long VarBinary (Blob)",
        "17-MacPict",    "18-String",    "19-Int64"};
    // Every bit of the code counts: 5 + 2^32 is not 5.
    for (int64_t i = 0; i < static_cast<int64_t>(kEtichette.size()); ++i) {
        // The index equals the code, so 13 gives 13-Decimal, and any code below 0 or above 19 ends
        // as Unknown.
        if (code == i)
            return kEtichette[static_cast<size_t>(i)];
    }
    return "Unknown";
}
