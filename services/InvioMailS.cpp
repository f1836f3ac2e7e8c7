#include "services/InvioMailS.h"

#include "platform/app/MessageDialog.h"
#include "platform/app/Seam.h"
#include "platform/text/Text.h"
#include "platform/ui/Window.h"
#include "services/FinestraStatoInvioMail.h"
#include "services/StatoMail.h"

using platform::SharedInstance;

namespace {
FinestraStatoInvioMail* FinestraStato() { return SharedInstance<FinestraStatoInvioMail>(); }
} // namespace

std::string TestoUTF8(const std::string& text)
{
    if (text.empty())
        return {};
    return platform::StringSetEncoding(text, platform::Encoding::UTF8);
}

void InvioMailS::Event_ConnectionEstablished(const std::string&) {}

void InvioMailS::Event_MessageSent(std::shared_ptr<platform::EmailMessage>)
{
    platform::ProgressBar* barra = FinestraStato()->BarraProgresso();
    barra->Value(barra->Value() + 1);
}

void InvioMailS::Event_MailSent()
{
    platform::RuntimeBeep();
    StatoMail::InvioInCorso(false);
    FinestraStato()->Close();
}

void InvioMailS::Event_ServerError(int64_t, const std::string& text, std::shared_ptr<platform::EmailMessage>)
{
    FinestraStato()->TestoErrore()->Visible(true);
    FinestraStato()->TestoErrore()->HelpTag(TestoUTF8(text));
    FinestraStato()->BottoneAnnullaInvio()->Visible(true);
    platform::MessageDialog::Show(TestoUTF8(text) + platform::EndOfLine + "Invio annullato");
    Disconnect();
    StatoMail::InvioInCorso(false);
    FinestraStato()->Close();
}

void InvioMailS::Event_Error(const platform::RuntimeException&)
{
    // 0: no failure; 102: the server closed the connection after the exchange
    // had ended. Neither ends the send.
    if (CodiceErrore() == 0)
        return;
    if (CodiceErrore() == kErrorClosedAfterExchange)
        return;

    FinestraStato()->TestoErrore()->Visible(true);
    FinestraStato()->TestoErrore()->HelpTag("Errore " + platform::StringStrInt64(CodiceErrore()));
    FinestraStato()->BottoneAnnullaInvio()->Visible(true);

    // A temporary refusal by the server (failure 110: mailbox busy, no space
    // for now, try later) comes here too, not to Event_ServerError: cancelling
    // the send would drop messages that the server itself asks to be sent
    // again later. Like those of a lost connection, they go back into the
    // queue for the next tick.

    // Disconnect may drop the socket's hold on itself; keep it for the re-queue.
    const auto self = weak_from_this().lock();
    Disconnect();

    // The queue becomes the socket's unsent messages, in sending order, and
    // only then is the send over: the sender never starts from a half-filled queue.
    StatoMail::Passo([this](StatoMail::Stato& s) {
        s.CodaMail.clear();
        for (const auto& email : Messages())
            s.CodaMail.push_back(email);
        s.InvioInCorso = false;
    });
}
