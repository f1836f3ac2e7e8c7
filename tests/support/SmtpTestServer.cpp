/*
 * Runs a scripted Python SMTP server as a child process for tests, plus helpers that spin the Qt
 * event loop. The constructor builds the script's command line from Options, starts it, and reads
 * its standard output until a "READY <port>" line gives the port. ReadOutput also counts later
 * "CLOSED" lines, and ClosedConnections calls it. What the server received is read back from a
 * JSON-lines log file and filtered by each entry's "kind". TLS servers share one certificate that
 * openssl makes once per process.
 */
#include "support/SmtpTestServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>

namespace testing_support {

namespace {

const char* const kPython = "/usr/bin/python3";
const char* const kServerScript = BRELVO_SOURCE_DIR "/scripts/smtp_test_server.py";

} // namespace

// Checks done before the clock, so a condition already true returns true even with a timeout of 0;
// otherwise it alternates up to 20 ms of event processing with a 2 ms sleep.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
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
    // The extra 1000 ms means the wait ends because the elapsed time is reached, not because
    // PumpUntil times out.
    PumpUntil([&] { return timer.elapsed() >= ms; }, ms + 1000);
}

TestCertificate::TestCertificate()
{
    const QString openssl = QStandardPaths::findExecutable(QStringLiteral("openssl"));
    if (openssl.isEmpty()) {
        problem = QStringLiteral("the openssl command is not installed");
        return;
    }
    cert = dir.filePath(QStringLiteral("cert.pem"));
    key = dir.filePath(QStringLiteral("key.pem"));
    QProcess p;
    p.start(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days", "2",
                      "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    // On a timeout or a nonzero exit code, problem carries openssl's standard error text.
    if (!p.waitForFinished(60000) || p.exitCode() != 0)
        problem = QStringLiteral("openssl failed: ") + QString::fromLocal8Bit(p.readAllStandardError());
}

const TestCertificate& TestCertificate::Get()
{
    // A function-local static, built on the first call only, so every TLS server in the process
    // reuses the same cert and key files.
    static TestCertificate certificate;
    return certificate;
}

SmtpTestServer::SmtpTestServer(const Options& options)
{
    logPath_ = dir_.filePath(QStringLiteral("messages.jsonl"));
    // --exit-with-parent: the server goes when our end of its stdin closes, so a
    // test process that dies leaves no server behind.
    QStringList args{QString::fromUtf8(kServerScript), "--port", "0", "--mode", QString::fromStdString(options.mode),
                     "--log", logPath_, "--exit-with-parent"};
    if (options.tls) {
        const auto& certificate = TestCertificate::Get();
        args << "--tls-cert" << certificate.cert << "--tls-key" << certificate.key;
    }
    if (options.delayMs > 0)
        args << "--delay-ms" << QString::number(options.delayMs) << "--delay-at"
             << QString::fromStdString(options.delayAt);
    for (const auto& [stage, ms] : options.delays)
        args << "--delay" << QString::fromStdString(stage) + ":" + QString::number(ms);
    if (!options.refuseAt.empty()) {
        args << "--refuse-at" << QString::fromStdString(options.refuseAt) << "--refuse-times"
             << QString::number(options.refuseTimes);
        if (!options.refuseReply.empty())
            args << "--refuse-reply" << QString::fromStdString(options.refuseReply);
    }
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QString::fromLatin1(kPython), args);
    QElapsedTimer timer;
    timer.start();
    // Stops once the port is known, after 15 s, or when the process has exited; a port_ still at 0
    // afterwards means no READY line arrived.
    while (port_ == 0 && timer.elapsed() < 15000 && process_.state() != QProcess::NotRunning) {
        process_.waitForReadyRead(200);
        ReadOutput();
    }
}

SmtpTestServer::~SmtpTestServer()
{
    // Killed rather than asked to stop, then given up to 5 s to be reaped.
    process_.kill();
    process_.waitForFinished(5000);
}

int SmtpTestServer::ClosedConnections()
{
    ReadOutput();
    return closed_;
}

std::vector<QJsonObject> SmtpTestServer::Log(const QString& kind) const
{
    std::vector<QJsonObject> entries;
    QFile file(logPath_);
    if (!file.open(QIODevice::ReadOnly))
        return entries;
    for (const QByteArray& line : file.readAll().split('\n')) {
        if (line.trimmed().isEmpty())
            continue;
        // A line that is not a JSON object yields an empty object, whose kind reads as an empty
        // string.
        const QJsonObject entry = QJsonDocument::fromJson(line).object();
        if (entry.value(QStringLiteral("kind")).toString() == kind)
            entries.push_back(entry);
    }
    return entries;
}

std::vector<std::string> SmtpTestServer::LoggedSubjects() const
{
    std::vector<std::string> subjects;
    for (const auto& entry : Log(QStringLiteral("message")))
        subjects.push_back(entry.value(QStringLiteral("subject")).toString().toStdString());
    return subjects;
}

std::vector<std::string> SmtpTestServer::Logins() const
{
    std::vector<std::string> logins;
    for (const auto& entry : Log(QStringLiteral("auth")))
        logins.push_back(entry.value(QStringLiteral("login")).toString().toStdString()
                         + (entry.value(QStringLiteral("tls")).toBool() ? " tls" : " plain"));
    return logins;
}

void SmtpTestServer::ReadOutput()
{
    // output_ keeps a partial line until its newline arrives. For example, "READY 2525\n" sets
    // port_ to 2525, since mid(6) skips "READY ".
    output_ += process_.readAllStandardOutput();
    qsizetype newline;
    while ((newline = output_.indexOf('\n')) >= 0) {
        const QByteArray line = output_.left(newline).trimmed();
        output_.remove(0, newline + 1);
        if (line.startsWith("READY "))
            port_ = line.mid(6).toInt();
        else if (line == "CLOSED")
            ++closed_;
    }
}

} // namespace testing_support
