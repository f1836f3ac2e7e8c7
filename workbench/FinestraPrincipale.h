#pragma once
// The workbench: two connection panels, their table and field lists, and the
// structure comparison of database 1 against database 2.
#include "platform/app/FolderItem.h"
#include "platform/db/Database.h"
#include "platform/db/RecordSet.h"
#include "platform/ui/UI.h"
#include "services/TimerVersione.h"

#include <functional>
#include <optional>

#define BRELVO_CONTROL(Type, Name) \
    Type* Name() const { return ControlNamed<Type>(#Name); }

class FinestraPrincipale : public platform::Window {
public:
    static constexpr const char* kQualifiedName = "FinestraPrincipale.FinestraPrincipale";
    FinestraPrincipale();
    ~FinestraPrincipale() override;

    // The SQLite database files chosen for panel 1 and panel 2 (nil until chosen).
    platform::FolderItemPtr DB1FolderItem;
    platform::FolderItemPtr DB2FolderItem;

    // --- controls ------------------------------------------------------------------
    BRELVO_CONTROL(platform::GroupBox, GroupBox1)
    BRELVO_CONTROL(platform::Label, StaticText1)
    BRELVO_CONTROL(platform::Label, StaticText2)
    BRELVO_CONTROL(platform::Label, StaticText3)
    BRELVO_CONTROL(platform::Label, StaticText4)
    BRELVO_CONTROL(platform::TextField, DB1server)
    BRELVO_CONTROL(platform::TextField, DB1database)
    BRELVO_CONTROL(platform::TextField, DB1user)
    BRELVO_CONTROL(platform::TextField, DB1pass)
    BRELVO_CONTROL(platform::BevelButton, BevelButton1)
    BRELVO_CONTROL(platform::PopupMenu, DB1Type)
    BRELVO_CONTROL(platform::Label, StaticText9)
    BRELVO_CONTROL(platform::Label, StaticText91)
    BRELVO_CONTROL(platform::TextField, DB1port)
    BRELVO_CONTROL(platform::Listbox, DB1tables)
    BRELVO_CONTROL(platform::Listbox, DB1fields)
    BRELVO_CONTROL(platform::Listbox, DB2fields)
    BRELVO_CONTROL(platform::Listbox, DB2tables)
    BRELVO_CONTROL(platform::GroupBox, GroupBox2)
    BRELVO_CONTROL(platform::Label, StaticText5)
    BRELVO_CONTROL(platform::Label, StaticText6)
    BRELVO_CONTROL(platform::Label, StaticText7)
    BRELVO_CONTROL(platform::Label, StaticText8)
    BRELVO_CONTROL(platform::TextField, DB2server)
    BRELVO_CONTROL(platform::TextField, DB2database)
    BRELVO_CONTROL(platform::TextField, DB2user)
    BRELVO_CONTROL(platform::TextField, DB2pass)
    BRELVO_CONTROL(platform::BevelButton, BevelButton2)
    BRELVO_CONTROL(platform::PopupMenu, DB2Type)
    BRELVO_CONTROL(platform::Label, StaticText10)
    BRELVO_CONTROL(platform::Label, StaticText911)
    BRELVO_CONTROL(platform::TextField, DB2port)
    BRELVO_CONTROL(platform::Listbox, DiffTables)
    BRELVO_CONTROL(platform::BevelButton, BevelButton3)
    BRELVO_CONTROL(platform::Listbox, DiffFields)
    BRELVO_CONTROL(platform::Label, TestoVersione)
    BRELVO_CONTROL(platform::BevelButton, BevelButton6)
    BRELVO_CONTROL(platform::Timer, TimerInvioMail)
    BRELVO_CONTROL(platform::Thread, ThreadInvioMail)
    BRELVO_CONTROL(platform::Timer, TimerFinestraInvioMail)
    BRELVO_CONTROL(TimerVersione, TimerVersione1)

    // --- handlers ------------------------------------------------------------------
    void BevelButton1_Action(platform::BevelButton& sender);
    void DB1Type_Change(platform::PopupMenu& sender);
    void DB1tables_Change(platform::Listbox& sender);
    void DB2tables_Change(platform::Listbox& sender);
    void BevelButton2_Action(platform::BevelButton& sender);
    void DB2Type_Change(platform::PopupMenu& sender);
    void DiffTables_Change(platform::Listbox& sender);
    void BevelButton3_Action(platform::BevelButton& sender);
    void BevelButton6_Action(platform::BevelButton& sender);
    void TimerInvioMail_Action(platform::Timer& sender);
    void ThreadInvioMail_Run(platform::Thread& sender);
    void TimerFinestraInvioMail_Action(platform::Timer& sender);
    bool _ArchivioAboutBrelvo_Action();

    // --- listing and comparison ----------------------------------------------------
    void popolalistaLOC(platform::RecordSet& rs, platform::Listbox& list);
    // What the field check of one table found.
    enum class EsitoControllo {
        Uguali,     // every field of database 1 is in database 2 with its type code
        Differenze, // database 2 lacks a field of database 1 or types it differently
        NonLetta,   // a field list could not be read (the user has been told why):
                    // no verdict for this table, the comparison goes on
        Fine,       // a panel's set-up or Connect failed (the user has been told),
                    // which would fail for every table: the comparison ends
    };
    // Examines the table named in row `row` of DiffTables.
    EsitoControllo PreControlloTabelle(int64_t row);
    void ControlloTabelle();

    bool IsEventImplemented(const std::string& eventName) const override;

protected:
    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void _CreateControls1();
    void AddMenuHandlers() override;
    void Event_Open() override;
    void Event_Close() override;

private:
    // One connection panel. Both panels run the same code on their own Pannello.
    struct Pannello {
        platform::TextField* server;
        platform::TextField* database;
        platform::TextField* user;
        platform::TextField* pass;
        platform::TextField* port;
        platform::Listbox* tables;
        platform::Listbox* fields;
        platform::PopupMenu* kind;
        platform::FolderItemPtr& file;
        std::shared_ptr<platform::Database>& connection;
        bool (*imposta)(const std::string&, const std::string&, const std::string&, const std::string&,
                        const std::string&, const platform::FolderItemPtr&);
        // Whether choosing "SQLite" also empties the server, database, user and password texts.
        bool svuotaTestiPerSQLite;
    };
    Pannello Pannello1();
    Pannello Pannello2();

    // The set-up of the panel's connection from its current texts, kind and file.
    bool ImpostaPannello(const Pannello& p);
    void CambioTipo(const Pannello& p, const std::string& kind);
    void Connetti(const Pannello& p);
    void SelezioneTabella(const Pannello& p, platform::Listbox& tables);
    // Sets the panel up, connects, reads one list through `leggi`, hands it to
    // `riempi` (or empties `lista` when it has no row) and closes again.
    void Elenca(const Pannello& p, platform::Listbox& lista,
                const std::function<platform::RecordSetPtr(platform::Database&)>& leggi,
                const std::function<void(platform::RecordSet&)>& riempi);

    // A table's field list read through one panel.
    struct CampiLetti {
        bool impostata = false; // the set-up succeeded
        bool connessa = false;  // Connect succeeded
        platform::RecordSetPtr campi; // nil when not obtained
        std::string errore;     // the database's message when the list was not obtained
    };
    // Sets the panel's connection up, connects it (showing the error when that fails)
    // and fetches the field list of `tabella`; closes the connection when `chiudi`.
    CampiLetti LeggiCampi(const Pannello& p, const std::string& tabella, bool chiudi);
};

#undef BRELVO_CONTROL

// The main window's one shared instance.
FinestraPrincipale* IstanzaFinestraPrincipale();
