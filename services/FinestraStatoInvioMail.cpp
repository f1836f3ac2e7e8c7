/*
 * Builds the sending-status window. It has a progress bar from 0 to 100, a hidden cancel button, a
 * hidden error label and a timer with a 60000 ms period. The timer reveals the cancel button. The
 * button clears the in-progress flag in StatoMail and closes the window. The sending socket's
 * events reach these controls only through the accessors, which find each control again by the
 * name given in _CreateControls0, so a name changed there must also change in its accessor.
 */
#include "services/FinestraStatoInvioMail.h"

#include "services/StatoMail.h"

using namespace platform;

FinestraStatoInvioMail::FinestraStatoInvioMail() : DesktopWindow(kQualifiedName) {}

void FinestraStatoInvioMail::Layout()
{
    // The window keeps the platform's default background: it has no colour of its own.
    Title("Invio email in corso, attendere...");
    SetDesignSize(422, 102);
    SetSizeLimits(64, 64, 32000, 32000);
    SetMenuBarVisible(true);
    SetFrame(3, false, false, false, false);
}

void FinestraStatoInvioMail::CreateControls()
{
    _CreateControls0();
}

void FinestraStatoInvioMail::_CreateControls0()
{
    // Starts at 0, and each message the server accepts adds one to the value.
    auto* barra = AddControl<ProgressBar>("BarraProgresso");
    barra->SetBounds(20, 41, 382, 20);
    barra->Maximum(100);
    barra->Value(0);
    barra->SetLocks(true, true, true, false);

    auto* annulla = AddControl<BevelButton>("BottoneAnnullaInvio");
    annulla->SetBounds(318, 73, 84, 20);
    annulla->Caption("Annulla invio");
    annulla->SetFont("Arial", 10, false);
    annulla->SetFocusable(false, false);
    // Hidden until Timer1 fires or the socket reports a failure.
    annulla->Visible(false);
    annulla->SetLocks(true, true, false, false);
    annulla->Action = [this](BevelButton& b) { BottoneAnnullaInvio_Action(b); };

    auto* timer = AddControl<Timer>("Timer1");
    // 60000 ms: the cancel button is offered one minute after the timer starts.
    timer->Period(60000);
    timer->Enabled(true);
    timer->RunMode(1);
    timer->Action = [this](Timer& t) { Timer1_Action(t); };

    auto* errore = AddControl<Label>("TestoErrore");
    errore->SetBounds(208, 9, 194, 20);
    errore->Text("Errore invio. Riento connessione.");
    errore->SetFont("System", 10, true);
    errore->Alignment(3);
    errore->Multiline(false);
    // Made visible only by the socket's error events, which also set the failure text as its help
    // tag.
    errore->Visible(false);
    errore->SetLocks(false, false, true, true);
}

ProgressBar* FinestraStatoInvioMail::BarraProgresso() const { return ControlNamed<ProgressBar>("BarraProgresso"); }
BevelButton* FinestraStatoInvioMail::BottoneAnnullaInvio() const
{
    return ControlNamed<BevelButton>("BottoneAnnullaInvio");
}
Timer* FinestraStatoInvioMail::Timer1() const { return ControlNamed<Timer>("Timer1"); }
Label* FinestraStatoInvioMail::TestoErrore() const { return ControlNamed<Label>("TestoErrore"); }

void FinestraStatoInvioMail::Event_Opening()
{
    Window* principale = SharedInstanceNamed("FinestraPrincipale.FinestraPrincipale");
    // Top = main top + main height − own height, so the two bottom edges line up. For example,
    // with the main window at top 100 and 600 high and this window 102 high, the top is 598. Left
    // is the main window's left edge plus 5.
    const int64_t altezzaPrincipale = principale->Height();
    const int64_t altezza = Height();
    Top(SharedInstanceNamed("FinestraPrincipale.FinestraPrincipale")->Top() + altezzaPrincipale - altezza);
    Left(SharedInstanceNamed("FinestraPrincipale.FinestraPrincipale")->Left() + 5);
}

void FinestraStatoInvioMail::Timer1_Action(Timer&)
{
    BottoneAnnullaInvio()->Visible(true);
}

void FinestraStatoInvioMail::BottoneAnnullaInvio_Action(BevelButton&)
{
    // Only the flag changes: MailInInvio and the socket are left as they are.
    StatoMail::InvioInCorso(false);
    Close();
}

bool FinestraStatoInvioMail::IsEventImplemented(const std::string& eventName) const
{
    return eventName == "Opening";
}
