// The outgoing-mail service against a real SMTP server on loopback
// (scripts/smtp_test_server.py, STARTTLS with a self-signed certificate),
// driven through the main window's mail timers as the running program does.
#include "platform/net/EmailMessage.h"
#include "platform/net/SMTPSecureSocket.h"
#include "platform/text/Text.h"
#include "services/FinestraStatoInvioMail.h"
#include "services/InviaCodaMail.h"
#include "services/StatoMail.h"
#include "support/MailFixture.h"
#include "support/SmtpTestServer.h"
#include "workbench/FinestraPrincipale.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QProgressBar>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace platform;
using StatoMail::ListaMail;
using testing_support::Drain;
using testing_support::Mail;
using testing_support::PumpUntil;
using testing_support::SmtpTestServer;
using testing_support::StatoAperto;
using testing_support::TestCertificate;

namespace {

const std::string kRifiuto = "5.7.1 Message refused by test server";

// A loopback port on which nothing listens.
int PortaLibera()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

// What the status window showed at a moment the user would notice.
struct Istantanea {
    bool aperta = false;
    double valore = 0;
    int64_t massimo = 0;
    bool errore = false, annulla = false;
    std::string tooltip;

    static Istantanea Ora()
    {
        Istantanea i;
        if (FinestraStatoInvioMail* f = StatoAperto()) {
            i.aperta = true;
            i.valore = f->BarraProgresso()->Value();
            i.massimo = f->BarraProgresso()->Maximum();
            i.errore = f->TestoErrore()->Visible();
            i.annulla = f->BottoneAnnullaInvio()->Visible();
            i.tooltip = f->TestoErrore()->HelpTag();
        }
        return i;
    }
};

// Passes everything to the recorder and notes the status window at the alert
// sound and at each message box.
class Osservatore : public Seam {
public:
    explicit Osservatore(testing_support::Recorder& r) : r_(r) { InstallSeamForTesting(this); }
    ~Osservatore() override { InstallSeamForTesting(&r_); }

    std::optional<Istantanea> alSuono, alMessaggio;

    void ShowMessage(const std::string& text) override
    {
        alMessaggio = Istantanea::Ora();
        r_.ShowMessage(text);
    }
    void Beep() override
    {
        alSuono = Istantanea::Ora();
        r_.Beep();
    }
    DialogChoice ShowDialog(const MessageDialog& d) override { return r_.ShowDialog(d); }
    std::optional<std::string> ChooseFileToOpen(const std::string& f) override { return r_.ChooseFileToOpen(f); }
    void ShowURL(const std::string& url) override { r_.ShowURL(url); }
    void SystemLog(int level, const std::string& text) override { r_.SystemLog(level, text); }
    void Quit(int code) override { r_.Quit(code); }

private:
    testing_support::Recorder& r_;
};

class MailSMTPTest : public testing_support::MailFixture {
protected:
    void SetUp() override
    {
        MailFixture::SetUp();
        ASSERT_TRUE(TestCertificate::Get().problem.isEmpty()) << TestCertificate::Get().problem.toStdString();
        SMTPSecureSocket::SetCAFileForTesting(TestCertificate::Get().cert.toStdString());
        osservatore.emplace(recorder);
    }

    void TearDown() override
    {
        WaitForMailThread();
        Drain(50);
        osservatore.reset();
        SMTPSecureSocket::SetCAFileForTesting("");
        SMTPSecureSocket::SetTimeLimitsForTesting(SMTPSecureSocket::kDefaultTimeLimits);
        // Nothing the program ran went to the runtime's report of uncaught errors.
        for (const auto& [level, text] : recorder.log)
            ADD_FAILURE() << "system log " << level << ": " << text;
        MailFixture::TearDown();
    }

    void Accoda(const ListaMail& mail)
    {
        StatoMail::Passo([&](StatoMail::Stato& s) {
            for (const auto& m : mail)
                s.CodaMail.push_back(m);
        });
    }

    static std::vector<std::string> Oggetti(const ListaMail& mail)
    {
        std::vector<std::string> out;
        for (const auto& m : mail)
            out.push_back(m->Subject());
        return out;
    }

    std::optional<Osservatore> osservatore;
};

TEST_F(MailSMTPTest, ThreeMessagesAreSentInOrderWithTheProgressFollowing)
{
    // The server takes its time over each message, so that the status
    // window is up before the first one is accepted.
    SmtpTestServer server({.mode = "accept", .delayMs = 400});
    ASSERT_NE(server.Port(), 0);
    AccountSMTP::ImpostaServerPerTest("127.0.0.1", server.Port());
    const auto a = Mail("A"), b = Mail("B"), c = Mail("C");
    Accoda({a, b, c});

    Tick();
    EXPECT_TRUE(StatoMail::CodaMail().empty());
    EXPECT_EQ(StatoMail::MailInInvio(), (ListaMail{a, b, c}));
    EXPECT_TRUE(StatoMail::InvioInCorso());
    EXPECT_EQ(principale->TimerFinestraInvioMail()->Mode(), 2);

    // Five seconds on, the send is still going: the status window shows.
    ASSERT_TRUE(principale->TimerFinestraInvioMail()->_CallAction());
    ASSERT_NE(StatoAperto(), nullptr);
    EXPECT_EQ(StatoAperto()->BarraProgresso()->Maximum(), 3);
    EXPECT_EQ(StatoAperto()->BarraProgresso()->Value(), 0.0);
    EXPECT_EQ(principale->TimerFinestraInvioMail()->Mode(), 0);

    // Ticks during the send start nothing.
    principale->TimerInvioMail()->_CallAction();
    EXPECT_FALSE(principale->ThreadInvioMail()->IsRunning());

    // Every value the bar takes, as it takes it: looking between events could
    // miss one while the test's thread is held up longer than a message takes.
    platform::ProgressBar* barra = StatoAperto()->BarraProgresso();
    std::vector<double> valori{barra->Value()};
    auto* nativa = static_cast<QProgressBar*>(barra->NativeWidget());
    QObject::connect(nativa, &QProgressBar::valueChanged, nativa, [&](int) { valori.push_back(barra->Value()); });
    ASSERT_TRUE(PumpUntil([&] { return recorder.beeps > 0; }));
    Drain(100);

    EXPECT_EQ(valori, (std::vector<double>{0, 1, 2, 3}));
    ASSERT_TRUE(osservatore->alSuono);
    EXPECT_TRUE(osservatore->alSuono->aperta);
    EXPECT_EQ(osservatore->alSuono->valore, 3.0);
    EXPECT_EQ(recorder.beeps, 1);
    EXPECT_FALSE(StatoMail::InvioInCorso());
    EXPECT_EQ(StatoAperto(), nullptr);
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_EQ(server.LoggedSubjects(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(server.Logins(), std::vector<std::string>{"noreply@korvath.example tls"});

    // The next tick finds the queue empty and settles.
    principale->TimerFinestraInvioMail()->Mode(2);
    Tick();
    EXPECT_TRUE(StatoMail::MailInInvio().empty());
    EXPECT_EQ(principale->TimerFinestraInvioMail()->Mode(), 0);
}

TEST_F(MailSMTPTest, ARefusedMessageCancelsTheSendAndDropsItsMessages)
{
    SmtpTestServer server({"refuse-second"});
    ASSERT_NE(server.Port(), 0);
    AccountSMTP::ImpostaServerPerTest("127.0.0.1", server.Port());
    Accoda({Mail("A"), Mail("B"), Mail("C")});

    Tick();
    ASSERT_TRUE(PumpUntil([&] { return !recorder.messages.empty(); }));
    Drain(100);

    EXPECT_EQ(recorder.messages, std::vector<std::string>{kRifiuto + "\nInvio annullato"});
    ASSERT_TRUE(osservatore->alMessaggio);
    EXPECT_TRUE(osservatore->alMessaggio->errore);
    EXPECT_EQ(osservatore->alMessaggio->tooltip, kRifiuto);
    EXPECT_TRUE(osservatore->alMessaggio->annulla);
    EXPECT_EQ(osservatore->alMessaggio->valore, 1.0); // A went through first
    EXPECT_FALSE(StatoMail::InvioInCorso());
    EXPECT_EQ(StatoAperto(), nullptr);
    EXPECT_TRUE(StatoMail::CodaMail().empty());
    EXPECT_EQ(recorder.beeps, 0);

    // B and C are never tried again.
    ASSERT_TRUE(PumpUntil([&] { return server.ClosedConnections() >= 1; }));
    Tick();
    Drain(300);
    EXPECT_EQ(server.ClosedConnections(), 1);
    EXPECT_EQ(server.LoggedSubjects(), std::vector<std::string>{"A"});
    EXPECT_TRUE(StatoMail::MailInInvio().empty());
}

// A refusal of MAIL FROM, RCPT TO, DATA or of the message data, for the first
// message of a queue A, B, C. A permanent one (5xx) is shown with the server's
// text and cancels the send: nothing is tried again. A temporary one (4xx)
// loses nothing: the three messages go out with the next tick.
TEST_F(MailSMTPTest, ARefusalCancelsTheSendWhenPermanentAndWaitsForTheNextTickWhenTemporary)
{
    struct Case {
        const char* fase;
        const char* risposta;
        const char* testo; // what the user reads before "Invio annullato"; nullptr: temporary
    };
    const Case cases[] = {
        {"mail", "550 5.1.0 Sender rejected", "5.1.0 Sender rejected"},
        {"mail", "451 4.3.0 Try again later", nullptr},
        {"rcpt", "550 5.1.1 No such user", "5.1.1 No such user"},
        {"rcpt", "452 4.2.2 Mailbox full", nullptr},
        {"data", "554 5.5.1 No valid recipients", "5.5.1 No valid recipients"},
        {"data", "451 4.3.0 Local error", nullptr},
        {"end", "552 5.3.4 Message too big", "5.3.4 Message too big"},
        {"end", "450 4.2.0 Try again later", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.fase) + " " + c.risposta);
        StatoMail::ValoriIniziali();
        recorder.messages.clear();
        recorder.beeps = 0;
        // The server refuses the first transaction only, as a server whose
        // trouble has passed would.
        SmtpTestServer server(
            {.mode = "accept", .refuseAt = c.fase, .refuseReply = c.risposta, .refuseTimes = 1});
        ASSERT_NE(server.Port(), 0);
        AccountSMTP::ImpostaServerPerTest("127.0.0.1", server.Port());
        Accoda({Mail("A"), Mail("B"), Mail("C")});

        Tick();
        ASSERT_TRUE(PumpUntil([&] { return !StatoMail::InvioInCorso(); }));
        ASSERT_TRUE(PumpUntil([&] { return server.ClosedConnections() >= 1; }));
        Drain(100);
        EXPECT_TRUE(server.LoggedSubjects().empty());

        if (c.testo) {
            EXPECT_EQ(recorder.messages, std::vector<std::string>{std::string(c.testo) + "\nInvio annullato"});
            EXPECT_EQ(osservatore->alMessaggio ? osservatore->alMessaggio->tooltip : "(no message box)", c.testo);
            EXPECT_EQ(StatoAperto(), nullptr);
            EXPECT_TRUE(StatoMail::CodaMail().empty());

            // Cancelled: the next tick sends nothing, and nothing is tried again.
            Tick();
            Drain(300);
            EXPECT_FALSE(StatoMail::InvioInCorso());
            EXPECT_TRUE(StatoMail::MailInInvio().empty());
            EXPECT_EQ(server.ClosedConnections(), 1);
            EXPECT_TRUE(server.LoggedSubjects().empty());
        } else {
            EXPECT_TRUE(recorder.messages.empty());
            EXPECT_EQ(Oggetti(StatoMail::CodaMail()), (std::vector<std::string>{"A", "B", "C"}));
            const Istantanea finestra = Istantanea::Ora();
            EXPECT_TRUE(finestra.aperta && finestra.errore);
            EXPECT_EQ(finestra.tooltip, "Errore " + std::to_string(SMTPSecureSocket::kErrorTemporaryRefusal));

            // The next tick sends all three, each once.
            Tick();
            ASSERT_TRUE(PumpUntil([&] { return recorder.beeps > 0; }));
            ASSERT_TRUE(PumpUntil([&] { return server.ClosedConnections() >= 2; }));
            Drain(100);
            EXPECT_EQ(server.LoggedSubjects(), (std::vector<std::string>{"A", "B", "C"}));
            EXPECT_TRUE(StatoMail::CodaMail().empty());
            EXPECT_FALSE(StatoMail::InvioInCorso());
            EXPECT_TRUE(recorder.messages.empty());
        }
        osservatore->alMessaggio.reset();
    }
}

// A refusal worded at great length reaches the dialog and the status window
// capped: a few KiB at most, with the cut mark, however much the server wrote.
TEST_F(MailSMTPTest, ALongRefusalIsShownCapped)
{
    const std::string riga = "5.1.1 " + std::string(2000, 'x');
    std::string risposta, testo;
    for (int i = 0; i < 5; ++i) {
        risposta += (i > 0 ? "\r\n550" : "550") + std::string(i < 4 ? "-" : " ") + riga;
        testo += (i > 0 ? "\n" : "") + riga;
    }
    SmtpTestServer server({.mode = "accept", .refuseAt = "rcpt", .refuseReply = risposta});
    ASSERT_NE(server.Port(), 0);
    AccountSMTP::ImpostaServerPerTest("127.0.0.1", server.Port());
    Accoda({Mail("A")});

    Tick();
    ASSERT_TRUE(PumpUntil([&] { return !recorder.messages.empty(); }));
    Drain(100);

    const std::string mostrato = CapServerText(testo);
    ASSERT_LE(mostrato.size(), kServerTextLimit + std::string(kCutMark).size());
    EXPECT_EQ(recorder.messages, std::vector<std::string>{mostrato + "\nInvio annullato"});
    ASSERT_TRUE(osservatore->alMessaggio);
    EXPECT_EQ(osservatore->alMessaggio->tooltip, mostrato);
    EXPECT_FALSE(StatoMail::InvioInCorso());
    EXPECT_TRUE(StatoMail::CodaMail().empty());
}

// The server has taken the message but is slower to say so than any other
// reply may take: the client waits for the "250", and the message goes out once.
TEST_F(MailSMTPTest, ASlowReplyToTheEndOfTheDataIsAwaitedAndTheMessageGoesOutOnce)
{
    SMTPSecureSocket::SetTimeLimitsForTesting({.connectMs = 2000, .replyMs = 1000, .endOfDataMs = 8000});
    SmtpTestServer server({.mode = "accept", .delayMs = 3000});
    ASSERT_NE(server.Port(), 0);
    AccountSMTP::ImpostaServerPerTest("127.0.0.1", server.Port());
    Accoda({Mail("A")});

    Tick();
    ASSERT_TRUE(PumpUntil([&] { return !StatoMail::InvioInCorso(); }));
    Tick();
    ASSERT_TRUE(PumpUntil([&] { return server.ClosedConnections() >= 1; }));
    Drain(300);

    EXPECT_EQ(recorder.beeps, 1);
    EXPECT_EQ(StatoAperto(), nullptr);
    EXPECT_TRUE(StatoMail::CodaMail().empty());
    EXPECT_FALSE(StatoMail::InvioInCorso());
    EXPECT_EQ(server.ClosedConnections(), 1);
    EXPECT_EQ(server.LoggedSubjects(), std::vector<std::string>{"A"});
}

TEST_F(MailSMTPTest, WithoutStartTLSNothingIsSentAndThePasswordStaysHome)
{
    SmtpTestServer server({"no-starttls"});
    ASSERT_NE(server.Port(), 0);
    AccountSMTP::ImpostaServerPerTest("127.0.0.1", server.Port());
    Accoda({Mail("A")});

    Tick();
    ASSERT_TRUE(PumpUntil([&] { return !recorder.messages.empty(); }));

    EXPECT_EQ(recorder.messages,
              std::vector<std::string>{"A secure connection could not be established.\nInvio annullato"});
    EXPECT_FALSE(StatoMail::InvioInCorso());
    EXPECT_EQ(StatoAperto(), nullptr);
    EXPECT_TRUE(StatoMail::CodaMail().empty());
    EXPECT_TRUE(server.Logins().empty());
    EXPECT_TRUE(server.LoggedSubjects().empty());
}

// A connection error puts the unsent messages back, in order; the next tick
// sends them over a new socket (here to a server that accepts them).
TEST_F(MailSMTPTest, AfterAConnectionErrorTheUnsentMessagesGoOutWithTheNextTick)
{
    struct Case {
        const char* nome;
        const char* mode; // nullptr: nothing listens
        int64_t codice;
        std::vector<std::string> accettatiPrima, rimessiInCoda;
    };
    const Case cases[] = {
        {"nothing listening", nullptr, SMTPSecureSocket::kErrorCouldNotConnect, {}, {"A", "B", "C"}},
        {"cut off during the second message", "cutoff-after-first", SMTPSecureSocket::kErrorConnectionLost, {"A"},
         {"B", "C"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.nome);
        StatoMail::ValoriIniziali();
        recorder.beeps = 0;
        std::optional<SmtpTestServer> primo;
        int porta = PortaLibera();
        if (c.mode) {
            primo.emplace(SmtpTestServer::Options{c.mode});
            porta = primo->Port();
        }
        ASSERT_NE(porta, 0);
        AccountSMTP::ImpostaServerPerTest("127.0.0.1", porta);
        const ListaMail mail{Mail("A"), Mail("B"), Mail("C")};
        Accoda(mail);

        Tick();
        ASSERT_TRUE(PumpUntil([&] { return !StatoMail::InvioInCorso(); }));
        Drain(100);

        EXPECT_EQ(Oggetti(StatoMail::CodaMail()), c.rimessiInCoda);
        EXPECT_EQ(StatoMail::MailInInvio(), mail);
        FinestraStatoInvioMail* finestra = StatoAperto();
        ASSERT_NE(finestra, nullptr);
        EXPECT_TRUE(finestra->TestoErrore()->Visible());
        EXPECT_EQ(finestra->TestoErrore()->HelpTag(), "Errore " + std::to_string(c.codice));
        EXPECT_TRUE(finestra->BottoneAnnullaInvio()->Visible());
        EXPECT_TRUE(recorder.messages.empty());
        if (primo) {
            EXPECT_EQ(primo->LoggedSubjects(), c.accettatiPrima);
        }

        SmtpTestServer secondo({"accept"});
        ASSERT_NE(secondo.Port(), 0);
        AccountSMTP::ImpostaServerPerTest("127.0.0.1", secondo.Port());
        Tick();
        EXPECT_TRUE(StatoMail::InvioInCorso());
        EXPECT_TRUE(StatoMail::CodaMail().empty());
        EXPECT_EQ(Oggetti(StatoMail::MailInInvio()), c.rimessiInCoda);
        ASSERT_TRUE(PumpUntil([&] { return recorder.beeps > 0; }));
        Drain(100);

        EXPECT_EQ(secondo.LoggedSubjects(), c.rimessiInCoda);
        EXPECT_EQ(secondo.ClosedConnections(), 1);
        EXPECT_FALSE(StatoMail::InvioInCorso());
        EXPECT_EQ(StatoAperto(), nullptr);
        EXPECT_TRUE(StatoMail::CodaMail().empty());
    }
}

TEST_F(MailSMTPTest, CancelEndsTheWaitWhileTheSocketGoesOnSending)
{
    SmtpTestServer server({.mode = "accept", .delayMs = 500});
    ASSERT_NE(server.Port(), 0);
    AccountSMTP::ImpostaServerPerTest("127.0.0.1", server.Port());
    Accoda({Mail("A"), Mail("B")});

    Tick();
    ASSERT_TRUE(principale->TimerFinestraInvioMail()->_CallAction());
    FinestraStatoInvioMail* finestra = StatoAperto();
    ASSERT_NE(finestra, nullptr);
    ASSERT_TRUE(finestra->Timer1()->_CallAction()); // a minute has gone by
    ASSERT_TRUE(finestra->BottoneAnnullaInvio()->Visible());

    finestra->BottoneAnnullaInvio()->Push();
    EXPECT_FALSE(StatoMail::InvioInCorso());
    EXPECT_EQ(StatoAperto(), nullptr);

    // The sender is free again: with an empty queue its run only settles.
    principale->TimerFinestraInvioMail()->Mode(2);
    Tick();
    EXPECT_TRUE(StatoMail::MailInInvio().empty());
    EXPECT_EQ(principale->TimerFinestraInvioMail()->Mode(), 0);

    // The cancelled socket carries on; its events open a fresh window.
    ASSERT_TRUE(PumpUntil([&] { return recorder.beeps > 0; }));
    Drain(100);
    EXPECT_EQ(server.LoggedSubjects(), (std::vector<std::string>{"A", "B"}));
    ASSERT_TRUE(osservatore->alSuono);
    EXPECT_TRUE(osservatore->alSuono->aperta);
    EXPECT_EQ(osservatore->alSuono->valore, 2.0);
    EXPECT_EQ(osservatore->alSuono->massimo, 100);
    EXPECT_FALSE(osservatore->alSuono->annulla);
    EXPECT_EQ(StatoAperto(), nullptr);
    EXPECT_FALSE(StatoMail::InvioInCorso());
}

} // namespace
