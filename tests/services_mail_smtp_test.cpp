// The outgoing-mail service against a real SMTP server on loopback
// (scripts/smtp_test_server.py, STARTTLS with a self-signed certificate),
// driven through the main window's mail timers as the running program does.
#include "platform/net/EmailMessage.h"
#include "platform/net/SMTPSecureSocket.h"
#include "services/FinestraStatoInvioMail.h"
#include "services/InviaCodaMail.h"
#include "services/StatoMail.h"
#include "support/AppFixture.h"
#include "workbench/FinestraPrincipale.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace platform;
using StatoMail::ListaMail;

namespace {

const QString kServerScript = QStringLiteral(BRELVO_SOURCE_DIR "/scripts/smtp_test_server.py");
const std::string kRifiuto = "5.7.1 Message refused by test server";

bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

void Drain(int ms)
{
    QElapsedTimer timer;
    timer.start();
    PumpUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

// A self-signed certificate for 127.0.0.1, made once per run.
struct Certificato {
    QTemporaryDir dir;
    QString cert, key, problema;

    Certificato()
    {
        const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
        if (openssl.isEmpty()) {
            problema = QStringLiteral("the openssl command is not installed");
            return;
        }
        cert = dir.filePath(QStringLiteral("cert.pem"));
        key = dir.filePath(QStringLiteral("key.pem"));
        QProcess p;
        p.start(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                          "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        if (!p.waitForFinished(60000) || p.exitCode() != 0)
            problema = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
    }

    static const Certificato& Get()
    {
        static Certificato c;
        return c;
    }
};

// One run of the test server, killed when the object goes.
class ServerSMTP {
public:
    explicit ServerSMTP(const std::string& mode, int delayMs = 0)
    {
        log_ = dir_.filePath(QStringLiteral("messages.jsonl"));
        QStringList args{kServerScript, "--port", "0", "--mode", QString::fromStdString(mode), "--log", log_,
                         "--tls-cert", Certificato::Get().cert, "--tls-key", Certificato::Get().key};
        if (delayMs > 0)
            args << "--delay-ms" << QString::number(delayMs);
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process_.start(QStringLiteral("/usr/bin/python3"), args);
        QElapsedTimer t;
        t.start();
        while (port_ == 0 && t.elapsed() < 15000 && process_.state() != QProcess::NotRunning) {
            process_.waitForReadyRead(200);
            Leggi();
        }
    }

    ~ServerSMTP()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }

    int Port() const { return port_; }

    int ConnessioniChiuse()
    {
        Leggi();
        return chiuse_;
    }

    // Subjects of the accepted messages, in arrival order.
    std::vector<std::string> Oggetti() const { return Campo("message", "subject"); }
    // Logins, each with whether it came over TLS.
    std::vector<std::string> Login() const
    {
        std::vector<std::string> out;
        for (const QJsonObject& o : Voci("auth"))
            out.push_back(o.value("login").toString().toStdString() + (o.value("tls").toBool() ? " tls" : " plain"));
        return out;
    }

private:
    std::vector<QJsonObject> Voci(const QString& kind) const
    {
        std::vector<QJsonObject> out;
        QFile f(log_);
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray& line : f.readAll().split('\n')) {
            const QJsonObject o = QJsonDocument::fromJson(line).object();
            if (o.value("kind").toString() == kind)
                out.push_back(o);
        }
        return out;
    }

    std::vector<std::string> Campo(const QString& kind, const QString& field) const
    {
        std::vector<std::string> out;
        for (const QJsonObject& o : Voci(kind))
            out.push_back(o.value(field).toString().toStdString());
        return out;
    }

    void Leggi()
    {
        while (process_.canReadLine()) {
            const QString line = QString::fromUtf8(process_.readLine()).trimmed();
            if (line.startsWith(QStringLiteral("READY ")))
                port_ = line.mid(6).toInt();
            else if (line == QStringLiteral("CLOSED"))
                ++chiuse_;
        }
    }

    QTemporaryDir dir_;
    QString log_;
    QProcess process_;
    int port_ = 0;
    int chiuse_ = 0;
};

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

std::shared_ptr<EmailMessage> Mail(const std::string& subject)
{
    auto email = std::make_shared<EmailMessage>();
    email->FromAddress("noreply@korvath.example");
    email->AddRecipient("dest@korvath.example");
    email->Subject(subject);
    email->BodyPlainText("Testo di " + subject);
    return email;
}

FinestraStatoInvioMail* StatoAperto()
{
    return static_cast<FinestraStatoInvioMail*>(Window::FindOpen(FinestraStatoInvioMail::kQualifiedName));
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

class MailSMTPTest : public testing_support::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        ASSERT_TRUE(Certificato::Get().problema.isEmpty()) << Certificato::Get().problema.toStdString();
        SMTPSecureSocket::SetCAFileForTesting(Certificato::Get().cert.toStdString());
        StatoMail::ValoriIniziali();
        principale = IstanzaFinestraPrincipale();
        osservatore.emplace(recorder);
    }

    void TearDown() override
    {
        if (Window::FindOpen(FinestraPrincipale::kQualifiedName))
            principale->ThreadInvioMail()->Wait();
        Drain(50);
        osservatore.reset();
        StatoMail::ValoriIniziali();
        AccountSMTP::ImpostaServerPerTest("", 0);
        SMTPSecureSocket::SetCAFileForTesting("");
        // Nothing the program ran went to the runtime's report of uncaught errors.
        for (const auto& [level, text] : recorder.log)
            ADD_FAILURE() << "system log " << level << ": " << text;
        AppFixture::TearDown();
    }

    void Accoda(const ListaMail& mail)
    {
        StatoMail::Passo([&](StatoMail::Stato& s) {
            for (const auto& m : mail)
                s.CodaMail.push_back(m);
        });
    }

    void Tick()
    {
        principale->TimerInvioMail()->_CallAction();
        principale->ThreadInvioMail()->Wait();
        Pump(); // the status timer's switch, handed to the UI thread
    }

    static std::vector<std::string> Oggetti(const ListaMail& mail)
    {
        std::vector<std::string> out;
        for (const auto& m : mail)
            out.push_back(m->Subject());
        return out;
    }

    FinestraPrincipale* principale = nullptr;
    std::optional<Osservatore> osservatore;
};

TEST_F(MailSMTPTest, ThreeMessagesAreSentInOrderWithTheProgressFollowing)
{
    // The server takes its time over each message, so that the status
    // window is up before the first one is accepted.
    ServerSMTP server("accept", 400);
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

    std::vector<double> valori;
    ASSERT_TRUE(PumpUntil([&] {
        if (FinestraStatoInvioMail* f = StatoAperto()) {
            const double v = f->BarraProgresso()->Value();
            if (valori.empty() || valori.back() != v)
                valori.push_back(v);
        }
        return recorder.beeps > 0;
    }));
    Drain(100);

    EXPECT_EQ(valori, (std::vector<double>{0, 1, 2}));
    ASSERT_TRUE(osservatore->alSuono);
    EXPECT_TRUE(osservatore->alSuono->aperta);
    EXPECT_EQ(osservatore->alSuono->valore, 3.0);
    EXPECT_EQ(recorder.beeps, 1);
    EXPECT_FALSE(StatoMail::InvioInCorso());
    EXPECT_EQ(StatoAperto(), nullptr);
    EXPECT_TRUE(recorder.messages.empty());
    EXPECT_EQ(server.Oggetti(), (std::vector<std::string>{"A", "B", "C"}));
    EXPECT_EQ(server.Login(), std::vector<std::string>{"noreply@korvath.example tls"});

    // The next tick finds the queue empty and settles.
    principale->TimerFinestraInvioMail()->Mode(2);
    Tick();
    EXPECT_TRUE(StatoMail::MailInInvio().empty());
    EXPECT_EQ(principale->TimerFinestraInvioMail()->Mode(), 0);
}

TEST_F(MailSMTPTest, ARefusedMessageCancelsTheSendAndDropsItsMessages)
{
    ServerSMTP server("refuse-second");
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
    ASSERT_TRUE(PumpUntil([&] { return server.ConnessioniChiuse() >= 1; }));
    Tick();
    Drain(300);
    EXPECT_EQ(server.ConnessioniChiuse(), 1);
    EXPECT_EQ(server.Oggetti(), std::vector<std::string>{"A"});
    EXPECT_TRUE(StatoMail::MailInInvio().empty());
}

TEST_F(MailSMTPTest, WithoutStartTLSNothingIsSentAndThePasswordStaysHome)
{
    ServerSMTP server("no-starttls");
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
    EXPECT_TRUE(server.Login().empty());
    EXPECT_TRUE(server.Oggetti().empty());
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
        std::optional<ServerSMTP> primo;
        int porta = PortaLibera();
        if (c.mode) {
            primo.emplace(c.mode);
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
            EXPECT_EQ(primo->Oggetti(), c.accettatiPrima);
        }

        ServerSMTP secondo("accept");
        ASSERT_NE(secondo.Port(), 0);
        AccountSMTP::ImpostaServerPerTest("127.0.0.1", secondo.Port());
        Tick();
        EXPECT_TRUE(StatoMail::InvioInCorso());
        EXPECT_TRUE(StatoMail::CodaMail().empty());
        EXPECT_EQ(Oggetti(StatoMail::MailInInvio()), c.rimessiInCoda);
        ASSERT_TRUE(PumpUntil([&] { return recorder.beeps > 0; }));
        Drain(100);

        EXPECT_EQ(secondo.Oggetti(), c.rimessiInCoda);
        EXPECT_EQ(secondo.ConnessioniChiuse(), 1);
        EXPECT_FALSE(StatoMail::InvioInCorso());
        EXPECT_EQ(StatoAperto(), nullptr);
        EXPECT_TRUE(StatoMail::CodaMail().empty());
    }
}

TEST_F(MailSMTPTest, CancelEndsTheWaitWhileTheSocketGoesOnSending)
{
    ServerSMTP server("accept", 500);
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
    EXPECT_EQ(server.Oggetti(), (std::vector<std::string>{"A", "B"}));
    ASSERT_TRUE(osservatore->alSuono);
    EXPECT_TRUE(osservatore->alSuono->aperta);
    EXPECT_EQ(osservatore->alSuono->valore, 2.0);
    EXPECT_EQ(osservatore->alSuono->massimo, 100);
    EXPECT_FALSE(osservatore->alSuono->annulla);
    EXPECT_EQ(StatoAperto(), nullptr);
    EXPECT_FALSE(StatoMail::InvioInCorso());
}

} // namespace
