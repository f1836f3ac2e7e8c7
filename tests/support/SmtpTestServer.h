#pragma once
// The mail tests' local SMTP server (scripts/smtp_test_server.py) with its
// self-signed certificate, and the event-loop waits the mail tests share.
#include <QByteArray>
#include <QJsonObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// Runs the event loop until done() holds or the time is up.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 30000);

// Lets whatever is already queued be delivered.
void Drain(int ms = 150);

// A self-signed certificate for 127.0.0.1 / localhost, made once per run.
// `problem` says why there is none.
struct TestCertificate {
    QTemporaryDir dir;
    QString cert;
    QString key;
    QString problem;

    TestCertificate();

    static const TestCertificate& Get();
};

// One run of the test server, killed when the object goes. Port() is 0 when it
// did not start.
class SmtpTestServer {
public:
    struct Options {
        std::string mode = "accept"; // one of the script's modes
        bool tls = true;             // STARTTLS with TestCertificate
        int delayMs = 0;             // wait before the reply at delayAt
        std::string delayAt = "end"; // "mail", "rcpt", "data" or "end" (the end of the data)
        std::string refuseAt = {};   // the same stages; empty: refuse nothing there
        std::string refuseReply = {};// the refusal, e.g. "550 5.1.1 No such user"
        int refuseTimes = 0;         // refuse the first N transactions; 0: all
        // More waits, each before the reply at its stage: the stages above,
        // "greeting", "ehlo" (each EHLO), "starttls" or "auth" (the first
        // reply of a login); in milliseconds.
        std::vector<std::pair<std::string, int>> delays = {};
    };

    explicit SmtpTestServer(const Options& options);
    ~SmtpTestServer();

    SmtpTestServer(const SmtpTestServer&) = delete;
    SmtpTestServer& operator=(const SmtpTestServer&) = delete;

    int Port() const { return port_; }

    // Connections the server has seen end.
    int ClosedConnections();

    // The log entries of one kind ("message" or "auth"), in order.
    std::vector<QJsonObject> Log(const QString& kind) const;

    // Subjects of the accepted messages, in arrival order.
    std::vector<std::string> LoggedSubjects() const;

    // Logins, each with whether it came over TLS ("name tls" / "name plain").
    std::vector<std::string> Logins() const;

private:
    void ReadOutput();

    QTemporaryDir dir_;
    QString logPath_;
    QProcess process_;
    QByteArray output_;
    int port_ = 0;
    int closed_ = 0;
};

} // namespace testing_support
