#pragma once
// A fixture for the outgoing-mail service, driven through the main window's mail
// timers as the running program does, with a clean mail state around each test.
#include "platform/net/EmailMessage.h"
#include "services/FinestraStatoInvioMail.h"
#include "services/InviaCodaMail.h"
#include "services/StatoMail.h"
#include "support/AppFixture.h"
#include "workbench/FinestraPrincipale.h"

#include <memory>
#include <string>

namespace testing_support {

// A plain-text message from the program's sender to one recipient.
inline std::shared_ptr<platform::EmailMessage> Mail(const std::string& subject)
{
    auto email = std::make_shared<platform::EmailMessage>();
    email->FromAddress("noreply@korvath.example");
    email->AddRecipient("dest@korvath.example");
    email->Subject(subject);
    email->BodyPlainText("Testo di " + subject);
    return email;
}

// The sending-status window when it is open, else nullptr.
inline FinestraStatoInvioMail* StatoAperto()
{
    return static_cast<FinestraStatoInvioMail*>(platform::Window::FindOpen(FinestraStatoInvioMail::kQualifiedName));
}

class MailFixture : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        StatoMail::ValoriIniziali();
        principale = IstanzaFinestraPrincipale();
    }

    void TearDown() override
    {
        WaitForMailThread();
        StatoMail::ValoriIniziali();
        AccountSMTP::ImpostaServerPerTest("", 0);
        AppFixture::TearDown();
    }

    // Waits for a run of the mail thread still going (while the main window is open).
    void WaitForMailThread()
    {
        if (platform::Window::FindOpen(FinestraPrincipale::kQualifiedName))
            principale->ThreadInvioMail()->Wait();
    }

    // One tick of the sender's timer, and the run it starts, to its end.
    void Tick()
    {
        principale->TimerInvioMail()->_CallAction();
        principale->ThreadInvioMail()->Wait();
        Pump(); // the status timer's switch, handed to the UI thread
    }

    FinestraPrincipale* principale = nullptr;
};

} // namespace testing_support
