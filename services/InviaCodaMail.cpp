#include "services/InviaCodaMail.h"

#include "platform/app/UIThread.h"
#include "platform/app/Yield.h"
#include "platform/ui/Timer.h"
#include "platform/ui/Window.h"
#include "services/InvioMailS.h"
#include "services/StatoMail.h"

#include <memory>
#include <mutex>
#include <utility>

namespace AccountSMTP {
namespace {

struct ServerPerTest {
    std::mutex lock;
    std::string host;
    int port = 0;
};

ServerPerTest& PerTest()
{
    static ServerPerTest server;
    return server;
}

// The host and port the next socket connects to.
std::pair<std::string, int> Destinazione()
{
    auto& t = PerTest();
    std::lock_guard guard(t.lock);
    if (t.host.empty())
        return {kServer, kPorta};
    return {t.host, t.port};
}

} // namespace

void ImpostaServerPerTest(const std::string& host, int port)
{
    auto& t = PerTest();
    std::lock_guard guard(t.lock);
    t.host = host;
    t.port = port;
}

} // namespace AccountSMTP

namespace {

constexpr const char* kFinestraPrincipale = "FinestraPrincipale.FinestraPrincipale";

// Switches the main window's status timer. The mail thread must not look
// through the open windows (the UI thread changes that list), so the switch
// is handed to the UI thread, which finds the main window there. When the
// main window has closed in the meantime there is no timer left to switch.
void ModoTimerFinestraInvioMail(int64_t mode)
{
    platform::RunOnUIThread([mode] {
        if (platform::Window* main = platform::Window::FindOpen(kFinestraPrincipale))
            if (auto* timer = main->ControlNamed<platform::Timer>("TimerFinestraInvioMail"))
                timer->Mode(mode);
    });
}

} // namespace

void InviaCodaMail()
{
    // Empty MailInInvio; then either settle an empty queue, or move the whole
    // queue into MailInInvio, empty it and mark the send as in progress. One
    // step: a socket handler on the UI thread that refills the queue can come
    // before it or after it, never between the copy and the emptying, so no
    // message is lost or sent twice.
    const StatoMail::ListaMail daInviare = StatoMail::Passo([](StatoMail::Stato& s) {
        s.MailInInvio.clear();
        if (s.CodaMail.empty()) {
            s.InvioInCorso = false;
            return StatoMail::ListaMail{};
        }
        for (const auto& email : s.CodaMail)
            s.MailInInvio.push_back(email);
        s.CodaMail.clear();
        s.InvioInCorso = true;
        return s.MailInInvio;
    });

    if (daInviare.empty()) {
        ModoTimerFinestraInvioMail(0);
        return;
    }

    ModoTimerFinestraInvioMail(2);

    auto socket = std::make_shared<InvioMailS>();
    const auto [host, port] = AccountSMTP::Destinazione();
    socket->Address(host);
    socket->Port(port);
    socket->SMTPConnectionType(AccountSMTP::kTipoConnessioneSMTP);
    socket->ConnectionType(AccountSMTP::kTipoConnessione);
    socket->Username(AccountSMTP::kUtente);
    socket->Password(AccountSMTP::kPassword);

    // The messages of MailInInvio, in their order. Nothing but this routine
    // writes MailInInvio, and no other run of it can overlap this one, so the
    // copy taken above is what MailInInvio holds.
    for (const auto& email : daInviare) {
        socket->Messages().push_back(email);
        platform::RuntimeBackgroundTask();
    }

    // Returns at once; the socket keeps itself alive until its send has ended.
    socket->SendMail();
}
