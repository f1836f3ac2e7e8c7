// The main window's members of the outgoing-mail service.
#include "services/FinestraStatoInvioMail.h"
#include "services/InviaCodaMail.h"
#include "services/StatoMail.h"
#include "workbench/FinestraPrincipale.h"

#include <cstddef>

void FinestraPrincipale::TimerInvioMail_Action(platform::Timer&)
{
    // A start while the previous run is still going is ignored by the thread,
    // so two runs of the sender never overlap.
    if (!StatoMail::InvioInCorso())
        ThreadInvioMail()->Run();
}

void FinestraPrincipale::ThreadInvioMail_Run(platform::Thread&)
{
    InviaCodaMail();
}

void FinestraPrincipale::TimerFinestraInvioMail_Action(platform::Timer& sender)
{
    struct Lettura {
        bool inCorso;
        std::size_t messaggi;
    };
    const Lettura stato = StatoMail::Passo([](StatoMail::Stato& s) {
        return Lettura{s.InvioInCorso, s.MailInInvio.size()};
    });
    if (!stato.inCorso)
        return;

    FinestraStatoInvioMail* finestra = platform::SharedInstance<FinestraStatoInvioMail>();
    finestra->Show();
    finestra->BarraProgresso()->Maximum(static_cast<int64_t>(stato.messaggi));
    finestra->BarraProgresso()->Value(0);
    sender.Mode(0);
}
