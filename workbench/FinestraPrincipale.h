#pragma once
// The workbench: two connection panels, their table and field lists, and the
// structure comparison of database 1 against database 2.
#include "platform/app/FolderItem.h"
#include "platform/db/RecordSet.h"
#include "platform/ui/UI.h"
#include "services/TimerVersione.h"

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
    // Examines the table named in row `row` of DiffTables. True: database 2 lacks a
    // field of database 1 or types it differently. Nothing: a panel's set-up failed,
    // and the comparison ends.
    std::optional<bool> PreControlloTabelle(int64_t row);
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
};

#undef BRELVO_CONTROL

// The main window's one shared instance.
FinestraPrincipale* IstanzaFinestraPrincipale();
