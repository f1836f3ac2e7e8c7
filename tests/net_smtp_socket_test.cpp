// SMTPSecureSocket against the local test server (scripts/smtp_test_server.py).
#include <gtest/gtest.h>

#include "platform/net/EmailMessage.h"
#include "platform/net/SMTPSecureSocket.h"
#include "support/SmtpTestServer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>
#include <QThread>

#include "platform/text/Text.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

using platform::EmailMessage;
using platform::RuntimeException;
using platform::SMTPSecureSocket;
using testing_support::Drain;
using testing_support::PumpUntil;
using testing_support::SmtpTestServer;
using testing_support::TestCertificate;

namespace {

const std::string kRefusal = "5.7.1 Message refused by test server";
const std::string kNoSecureConnection = "A secure connection could not be established.";

std::vector<std::string> Subjects(const std::vector<std::shared_ptr<EmailMessage>>& list)
{
    std::vector<std::string> subjects;
    for (const auto& m : list)
        subjects.push_back(m ? m->Subject() : "null");
    return subjects;
}

// What a socket reported; outlives the socket.
struct Journal {
    std::vector<std::string> events;
    std::vector<std::vector<std::string>> listAtEvent; // Messages() when each event was raised
    std::vector<bool> onUIThread;
    std::vector<std::shared_ptr<EmailMessage>> emails; // the email argument of each event
    std::string greeting;
    std::string errorText;
    std::string serverErrorText; // the text of the last Event_ServerError
    bool ended = false;
    std::function<void(SMTPSecureSocket&, const std::string&)> onEvent;
};

class RecordingSocket : public SMTPSecureSocket {
public:
    explicit RecordingSocket(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}

protected:
    void Event_ConnectionEstablished(const std::string& greeting) override
    {
        journal_->greeting = greeting;
        Record("Connected", nullptr);
    }
    void Event_MessageSent(std::shared_ptr<EmailMessage> email) override
    {
        Record("Sent:" + email->Subject(), email);
    }
    void Event_MailSent() override
    {
        journal_->ended = true;
        Record("MailSent", nullptr);
    }
    void Event_ServerError(int64_t code, const std::string& text, std::shared_ptr<EmailMessage> email) override
    {
        journal_->ended = true;
        journal_->serverErrorText = text;
        Record("ServerError:" + std::to_string(code) + ":" + text + ":" + (email ? email->Subject() : "null"),
               email);
    }
    void Event_Error(const RuntimeException& err) override
    {
        journal_->ended = true;
        journal_->errorText = err.what();
        Record("Error:" + std::to_string(LastErrorCode()), nullptr);
    }

private:
    void Record(const std::string& event, std::shared_ptr<EmailMessage> email)
    {
        journal_->events.push_back(event);
        journal_->listAtEvent.push_back(Subjects(Messages()));
        journal_->onUIThread.push_back(QThread::currentThread() == QCoreApplication::instance()->thread());
        journal_->emails.push_back(std::move(email));
        if (journal_->onEvent)
            journal_->onEvent(*this, event);
    }

    std::shared_ptr<Journal> journal_;
};

std::shared_ptr<EmailMessage> MakeMessage(const std::string& subject)
{
    auto m = std::make_shared<EmailMessage>();
    m->FromAddress("mittente@example.com");
    m->AddRecipient("destinatario@example.com");
    m->Subject(subject);
    m->BodyPlainText("Messaggio di prova: " + subject + "\n");
    return m;
}

std::vector<std::shared_ptr<EmailMessage>> ThreeMessages()
{
    return {MakeMessage("Primo"), MakeMessage("Secondo"), MakeMessage("Terzo")};
}

struct SendOptions {
    std::string address = "127.0.0.1";
    int port = 0;
    std::string username = "utente";
    bool fromOtherThread = false;
};

class SmtpSocketTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto& certificate = TestCertificate::Get();
        ASSERT_TRUE(certificate.problem.isEmpty()) << certificate.problem.toStdString();
        SMTPSecureSocket::SetCAFileForTesting(certificate.cert.toStdString());
    }

    void TearDown() override { SMTPSecureSocket::SetCAFileForTesting(""); }

    // Starts a send the way the program does: make_shared, configure, append,
    // SendMail, and drop the reference.
    std::weak_ptr<SMTPSecureSocket> Send(const SendOptions& options,
                                         const std::vector<std::shared_ptr<EmailMessage>>& messages,
                                         const std::shared_ptr<Journal>& journal)
    {
        auto socket = std::make_shared<RecordingSocket>(journal);
        socket->Address(options.address);
        socket->Port(options.port);
        socket->SMTPConnectionType(0);
        socket->ConnectionType(1);
        socket->Username(options.username);
        socket->Password("segreta");
        for (const auto& m : messages)
            socket->Messages().push_back(m);
        if (options.fromOtherThread) {
            std::thread mailThread([socket] { socket->SendMail(); });
            mailThread.join();
        } else {
            socket->SendMail();
        }
        return socket;
    }

    // Waits for the end of the send: the last event, the server seeing the
    // connection closed (when a server runs), the socket released; then lets
    // anything still queued arrive.
    void WaitForEnd(const std::shared_ptr<Journal>& journal, const std::weak_ptr<SMTPSecureSocket>& socket,
                    SmtpTestServer* server)
    {
        ASSERT_TRUE(PumpUntil([&] { return journal->ended; })) << "no final event";
        if (server) {
            ASSERT_TRUE(PumpUntil([&] { return server->ClosedConnections() > 0; })) << "connection never closed";
        }
        ASSERT_TRUE(PumpUntil([&] { return socket.expired(); })) << "socket not released after its send";
        Drain();
    }
};

// ---- exchanges with the server in each of its modes ----

struct ModeCase {
    const char* name;
    SmtpTestServer::Options server;
    std::vector<std::string> events;
    std::vector<std::vector<std::string>> listAtEvent;
    std::vector<std::string> logged;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.name; }

class SmtpSocketModes : public SmtpSocketTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(SmtpSocketModes, EventsListAndServerAgree)
{
    const ModeCase& c = GetParam();
    SmtpTestServer server(c.server);
    ASSERT_GT(server.Port(), 0) << "test server did not start";
    auto journal = std::make_shared<Journal>();
    const auto messages = ThreeMessages();

    auto socket = Send({.port = server.Port()}, messages, journal);
    EXPECT_FALSE(socket.expired()) << "a sending socket must keep itself alive";
    WaitForEnd(journal, socket, &server);

    EXPECT_EQ(journal->events, c.events);
    EXPECT_EQ(journal->listAtEvent, c.listAtEvent);
    for (bool ui : journal->onUIThread)
        EXPECT_TRUE(ui) << "event raised outside the UI thread";
    // The events carry the very objects of the list.
    for (size_t i = 0; i < journal->events.size(); ++i) {
        const std::string& e = journal->events[i];
        if (e.rfind("Sent:", 0) == 0 || e.rfind("ServerError:", 0) == 0) {
            const std::string subject = e.substr(e.rfind(':') + 1);
            const auto it = std::find_if(messages.begin(), messages.end(),
                                         [&](const auto& m) { return m->Subject() == subject; });
            ASSERT_NE(it, messages.end());
            EXPECT_EQ(journal->emails[i], *it) << e;
        }
    }
    EXPECT_EQ(journal->greeting.rfind("220 smtp.test.local", 0), 0u) << journal->greeting;

    EXPECT_EQ(server.LoggedSubjects(), c.logged);
    for (const auto& entry : server.Log(QStringLiteral("message"))) {
        EXPECT_EQ(entry.value("mail_from").toString(), QStringLiteral("mittente@example.com"));
        EXPECT_EQ(entry.value("rcpt_tos").toVariant().toStringList(), QStringList{"destinatario@example.com"});
    }
    for (const auto& entry : server.Log(QStringLiteral("auth"))) {
        EXPECT_TRUE(entry.value("tls").toBool()) << "password sent without TLS";
        EXPECT_EQ(entry.value("login").toString(), QStringLiteral("utente"));
    }
}

const std::vector<std::string> kAll{"Primo", "Secondo", "Terzo"};
const std::vector<std::string> kLastTwo{"Secondo", "Terzo"};
const std::vector<std::string> kLast{"Terzo"};

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpSocketModes,
    ::testing::Values(
        ModeCase{"AllAccepted",
                 {"accept"},
                 {"Connected", "Sent:Primo", "Sent:Secondo", "Sent:Terzo", "MailSent"},
                 {kAll, kLastTwo, kLast, {}, {}},
                 kAll},
        ModeCase{"FirstRefused",
                 {"refuse"},
                 {"Connected", "ServerError:550:" + kRefusal + ":Primo"},
                 {kAll, kLastTwo},
                 {}},
        ModeCase{"SecondRefused",
                 {"refuse-second"},
                 {"Connected", "Sent:Primo", "ServerError:550:" + kRefusal + ":Secondo"},
                 {kAll, kLastTwo, kLast},
                 {"Primo"}},
        ModeCase{"CutOffDuringSecond",
                 {"cutoff-after-first"},
                 {"Connected", "Sent:Primo", "Error:" + std::to_string(SMTPSecureSocket::kErrorConnectionLost)},
                 {kAll, kLastTwo, kLastTwo},
                 {"Primo"}},
        // A refusal of a command is reported as the server worded it, not
        // hidden by the closing QUIT; a temporary one keeps the message.
        ModeCase{"RecipientRefused",
                 {.mode = "accept", .refuseAt = "rcpt", .refuseReply = "550-5.1.1 No such user\r\n550 5.1.1 Bye"},
                 {"Connected", "ServerError:550:5.1.1 No such user\n5.1.1 Bye:Primo"},
                 {kAll, kLastTwo},
                 {}},
        ModeCase{"SenderRefusedForNow",
                 {.mode = "accept", .refuseAt = "mail", .refuseReply = "451 4.3.0 Try again later"},
                 {"Connected", "Error:" + std::to_string(SMTPSecureSocket::kErrorTemporaryRefusal)},
                 {kAll, kAll},
                 {}}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return info.param.name; });

// ---- no server ----

struct UnreachableCase {
    const char* name;
    std::string address; // empty: 127.0.0.1 on a port nobody listens on
    int64_t code;
};

void PrintTo(const UnreachableCase& c, std::ostream* os) { *os << c.name; }

class SmtpSocketUnreachable : public SmtpSocketTest, public ::testing::WithParamInterface<UnreachableCase> {};

TEST_P(SmtpSocketUnreachable, ErrorKeepsEveryMessage)
{
    const UnreachableCase& c = GetParam();
    SendOptions options;
    if (c.address.empty()) {
        // A port that was free a moment ago: a server's, after it has gone.
        auto probe = std::make_unique<SmtpTestServer>(SmtpTestServer::Options{.tls = false});
        options.port = probe->Port();
        ASSERT_GT(options.port, 0);
        probe.reset();
    } else {
        options.address = c.address;
        options.port = 587;
    }
    auto journal = std::make_shared<Journal>();
    auto socket = Send(options, ThreeMessages(), journal);
    WaitForEnd(journal, socket, nullptr);

    ASSERT_EQ(journal->events, std::vector<std::string>{"Error:" + std::to_string(c.code)}) << journal->errorText;
    EXPECT_EQ(journal->listAtEvent.front(), kAll);
    EXPECT_NE(c.code, 0);
    EXPECT_NE(c.code, SMTPSecureSocket::kErrorClosedAfterExchange);
    EXPECT_FALSE(journal->errorText.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, SmtpSocketUnreachable,
                         ::testing::Values(UnreachableCase{"NothingListening", "", SMTPSecureSocket::kErrorCouldNotConnect},
                                           UnreachableCase{"UnknownHost", "nessuno.invalid",
                                                           SMTPSecureSocket::kErrorHostNotResolved}),
                         [](const ::testing::TestParamInfo<UnreachableCase>& info) { return info.param.name; });

// ---- time limits ----

// A loopback port where the system takes connections and nobody ever speaks.
// Full: its queue of connections not yet accepted is full from the start
// (one connection of its own), so the system does not answer a connection
// attempt at all and the client's connect never completes.
class SilentListener {
public:
    explicit SilentListener(bool full = false) : fd_(::socket(AF_INET, SOCK_STREAM, 0))
    {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, full ? 0 : 4) != 0
            || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        if (full) {
            filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::connect(filler_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
                return;
        }
        port_ = ntohs(addr.sin_port);
    }
    ~SilentListener()
    {
        if (filler_ >= 0)
            ::close(filler_);
        ::close(fd_);
    }
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int Port() const { return port_; }

private:
    int fd_;
    int filler_ = -1;
    int port_ = 0;
};

// The socket's time limits set to these for a test (connect, each reply, the end of
// the data) and put back after it.
template <int64_t ConnectMs, int64_t ReplyMs, int64_t EndOfDataMs>
class SmtpSocketWithLimits : public SmtpSocketTest {
protected:
    static constexpr SMTPSecureSocket::TimeLimits kLimits{ConnectMs, ReplyMs, EndOfDataMs};

    void SetUp() override
    {
        SmtpSocketTest::SetUp();
        SMTPSecureSocket::SetTimeLimitsForTesting(kLimits);
    }

    void TearDown() override
    {
        SMTPSecureSocket::SetTimeLimitsForTesting(SMTPSecureSocket::kDefaultTimeLimits);
        SmtpSocketTest::TearDown();
    }
};

// Short limits for these tests; the wait after the end of the data stays the longest.
class SmtpSocketTimeLimits : public SmtpSocketWithLimits<2000, 1000, 3000> {};

// A silent server is given up after the limit of what the client waits for:
// short before the end of the data, long after it.
TEST_F(SmtpSocketTimeLimits, EachWaitEndsAtItsOwnLimit)
{
    struct Case {
        const char* name;
        std::optional<SmtpTestServer::Options> server; // none: a listener that never greets
        int64_t limitMs;
        std::vector<std::string> events;
        bool listenerFull = false; // the listener does not even take the connection
    };
    const std::string timedOut = "Error:" + std::to_string(SMTPSecureSocket::kErrorTimedOut);
    const Case cases[] = {
        {"connection never made", std::nullopt, kLimits.connectMs, {timedOut}, true},
        {"no greeting", std::nullopt, kLimits.connectMs, {timedOut}},
        {"no reply to MAIL FROM", SmtpTestServer::Options{.delayMs = 20000, .delayAt = "mail"}, kLimits.replyMs,
         {"Connected", timedOut}},
        {"no reply to the end of the data", SmtpTestServer::Options{.delayMs = 20000}, kLimits.endOfDataMs,
         {"Connected", timedOut}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SilentListener listener(c.listenerFull);
        std::optional<SmtpTestServer> server;
        int port = listener.Port();
        if (c.server) {
            server.emplace(*c.server);
            port = server->Port();
        }
        ASSERT_GT(port, 0);
        auto journal = std::make_shared<Journal>();
        QElapsedTimer clock;
        clock.start();
        auto socket = Send({.port = port}, {MakeMessage("Primo")}, journal);
        ASSERT_TRUE(PumpUntil([&] { return journal->ended; }));
        const int64_t waited = clock.elapsed();
        ASSERT_TRUE(PumpUntil([&] { return socket.expired(); }));

        EXPECT_EQ(journal->events, c.events) << journal->errorText;
        EXPECT_EQ(journal->listAtEvent.back(), std::vector<std::string>{"Primo"});
        EXPECT_GE(waited, c.limitMs);
        EXPECT_LT(waited, c.limitMs + 5000);
    }
}

TEST(SmtpSocketTimeLimitSetting, TheWaitAfterTheEndOfTheDataIsTheLongest)
{
    constexpr auto kDefault = SMTPSecureSocket::kDefaultTimeLimits;
    EXPECT_GE(kDefault.endOfDataMs, 10 * 60 * 1000);
    EXPECT_THROW(SMTPSecureSocket::SetTimeLimitsForTesting({1000, 5000, 4000}), RuntimeException);
    EXPECT_THROW(SMTPSecureSocket::SetTimeLimitsForTesting({5000, 1000, 4000}), RuntimeException);
    EXPECT_THROW(SMTPSecureSocket::SetTimeLimitsForTesting({0, 1000, 4000}), RuntimeException);
    EXPECT_EQ(SMTPSecureSocket::CurrentTimeLimits().endOfDataMs, kDefault.endOfDataMs);
}

// ---- servers that keep talking, or say too much ----

// A plain SMTP server on a loopback port for the tests below. It answers like
// an ordinary server (no STARTTLS, so the client is used without a Username)
// until the stage chosen: the greeting, a command ("EHLO", "MAIL", "RCPT",
// "DATA") or "end", the end of the message data. There it runs the script,
// which sends whatever it likes; the connection closes when the script returns.
// With no stage it answers to the end. Delays make it wait before its replies,
// by stage: "greeting", a command in lower case ("ehlo", "mail", ...) or "end".
class ScriptedSmtpServer {
public:
    class Peer {
    public:
        Peer(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
        // False once the client has gone or the server is stopping.
        bool Send(const std::string& bytes)
        {
            size_t sent = 0;
            while (sent < bytes.size()) {
                pollfd p{fd_, POLLOUT, 0};
                if (stop_)
                    return false;
                if (::poll(&p, 1, 100) <= 0)
                    continue;
                const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (n <= 0)
                    return false;
                sent += static_cast<size_t>(n);
            }
            return true;
        }
        // Waits ms by the clock: on a loaded machine a sleep of 10 ms takes
        // longer, and adding up the sleeps would stretch the pause.
        bool Pause(int ms)
        {
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
            while (!stop_ && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return !stop_;
        }

    private:
        int fd_;
        const std::atomic<bool>& stop_;
    };
    using Script = std::function<void(Peer&)>;
    using Delays = std::map<std::string, int>;

    ScriptedSmtpServer(std::string stage, Script script, Delays delays = {})
        : stage_(std::move(stage)), script_(std::move(script)), delays_(std::move(delays))
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(listener_, 4) == 0
            && ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
            port_ = ntohs(addr.sin_port);
        if (port_ > 0)
            thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedSmtpServer()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    ScriptedSmtpServer(const ScriptedSmtpServer&) = delete;
    ScriptedSmtpServer& operator=(const ScriptedSmtpServer&) = delete;

    int Port() const { return port_; }
    int AcceptedMessages() const { return accepted_; }

private:
    void Run()
    {
        while (!stop_) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int fd = ::accept(listener_, nullptr, nullptr);
            if (fd < 0)
                continue;
            Serve(fd);
            ::close(fd);
        }
    }

    // The next line from the client, without its line end; nothing once the
    // client has gone or the server stops.
    std::optional<std::string> ReadLine(int fd)
    {
        for (;;) {
            const size_t eol = input_.find("\r\n");
            if (eol != std::string::npos) {
                std::string line = input_.substr(0, eol);
                input_.erase(0, eol + 2);
                return line;
            }
            pollfd p{fd, POLLIN, 0};
            if (stop_)
                return std::nullopt;
            if (::poll(&p, 1, 100) <= 0)
                continue;
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::nullopt;
            input_.append(buffer, static_cast<size_t>(n));
        }
    }

    // Waits before the reply at this stage; false when the server stops meanwhile.
    bool Delay(Peer& peer, const std::string& stage)
    {
        const auto it = delays_.find(stage);
        return it == delays_.end() || peer.Pause(it->second);
    }

    void Serve(int fd)
    {
        Peer peer(fd, stop_);
        input_.clear();
        if (stage_ == "greeting") {
            script_(peer);
            return;
        }
        if (!Delay(peer, "greeting"))
            return;
        peer.Send("220 fake.test ESMTP\r\n");
        bool inData = false;
        while (std::optional<std::string> line = ReadLine(fd)) {
            if (inData) {
                if (*line != ".")
                    continue;
                inData = false;
                if (stage_ == "end") {
                    script_(peer);
                    return;
                }
                if (!Delay(peer, "end"))
                    return;
                ++accepted_;
                peer.Send("250 2.0.0 Accepted\r\n");
                continue;
            }
            std::string verb = line->substr(0, line->find(' '));
            std::transform(verb.begin(), verb.end(), verb.begin(), [](unsigned char c) { return std::toupper(c); });
            if (verb == stage_) {
                script_(peer);
                return;
            }
            std::string stage = verb;
            std::transform(stage.begin(), stage.end(), stage.begin(), [](unsigned char c) { return std::tolower(c); });
            if (!Delay(peer, stage))
                return;
            if (verb == "EHLO" || verb == "HELO")
                peer.Send("250-fake.test\r\n250 8BITMIME\r\n");
            else if (verb == "DATA") {
                inData = true;
                peer.Send("354 Go ahead\r\n");
            } else if (verb == "QUIT") {
                peer.Send("221 Bye\r\n");
                return;
            } else
                peer.Send("250 OK\r\n");
        }
    }

    std::string stage_;
    Script script_;
    Delays delays_;
    int listener_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::string input_;
    std::thread thread_;
};

// Scripts: the same bytes over and over, as long as the client listens.
ScriptedSmtpServer::Script Repeat(std::string bytes, int pauseMs)
{
    return [bytes = std::move(bytes), pauseMs](ScriptedSmtpServer::Peer& peer) {
        while (peer.Send(bytes) && peer.Pause(pauseMs)) {
        }
    };
}

ScriptedSmtpServer::Script OneByteAtATime(std::string bytes, int pauseMs)
{
    return [bytes = std::move(bytes), pauseMs](ScriptedSmtpServer::Peer& peer) {
        for (size_t i = 0;; i = (i + 1) % bytes.size()) {
            if (!peer.Send(bytes.substr(i, 1)) || !peer.Pause(pauseMs))
                return;
        }
    };
}

// Then the reply, once.
ScriptedSmtpServer::Script Say(std::string bytes)
{
    return [bytes = std::move(bytes)](ScriptedSmtpServer::Peer& peer) {
        peer.Send(bytes);
        peer.Pause(30000); // until the client hangs up, as a server waiting for the next command
    };
}

// Limits far apart, so that whichever wait ends a send shows in its time;
// libcurl's own limit is longer than all of them.
class SmtpSocketTalkativeServer : public SmtpSocketWithLimits<1500, 1000, 8000> {
protected:

    struct Outcome {
        std::shared_ptr<Journal> journal;
        int64_t elapsedMs = 0;
    };

    // One message to the server, without a login; waits for the end of the send.
    Outcome SendOne(const ScriptedSmtpServer& server)
    {
        Outcome outcome{std::make_shared<Journal>(), 0};
        QElapsedTimer clock;
        clock.start();
        auto socket = Send({.port = server.Port(), .username = ""}, {MakeMessage("Primo")}, outcome.journal);
        EXPECT_TRUE(PumpUntil([&] { return outcome.journal->ended; })) << "no final event";
        outcome.elapsedMs = clock.elapsed();
        EXPECT_TRUE(PumpUntil([&] { return socket.expired(); })) << "socket not released after its send";
        Drain();
        return outcome;
    }
};

// A server that keeps sending lines without ending its reply is given up at
// the limit of that reply, counted from when the wait began, however often
// it speaks.
TEST_F(SmtpSocketTalkativeServer, AReplyThatNeverEndsIsGivenUpAtItsLimit)
{
    struct Case {
        const char* name;
        const char* stage;
        ScriptedSmtpServer::Script script;
        int64_t limitMs;
        std::vector<std::string> events;
    };
    const std::string timedOut = "Error:" + std::to_string(SMTPSecureSocket::kErrorTimedOut);
    const Case cases[] = {
        {"greeting, a byte every 40 ms", "greeting", OneByteAtATime("220-slow\r\n", 40), kLimits.connectMs,
         {timedOut}},
        {"reply to MAIL FROM, a line every 300 ms", "MAIL", Repeat("250-still here\r\n", 300), kLimits.replyMs,
         {"Connected", timedOut}},
        {"reply to DATA, a line every 300 ms", "DATA", Repeat("354-still here\r\n", 300), kLimits.replyMs,
         {"Connected", timedOut}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.stage, c.script);
        ASSERT_GT(server.Port(), 0);
        const Outcome outcome = SendOne(server);

        EXPECT_EQ(outcome.journal->events, c.events) << outcome.journal->errorText;
        EXPECT_EQ(outcome.journal->listAtEvent.back(), std::vector<std::string>{"Primo"});
        EXPECT_GE(outcome.elapsedMs, c.limitMs);
        // Far below libcurl's own limit for a reply, which is the last resort.
        EXPECT_LT(outcome.elapsedMs, c.limitMs + 3000);
        EXPECT_EQ(server.AcceptedMessages(), 0);
    }
}

// A reply past the bounds (a line longer than 4 KiB, a reply longer than
// 64 KiB) is not understood: the session ends with failure 107 as soon as it
// shows, the message still in the list, and nothing of the reply is kept.
TEST_F(SmtpSocketTalkativeServer, AnOversizedReplyEndsTheSession)
{
    struct Case {
        const char* name;
        const char* stage;
        ScriptedSmtpServer::Script script;
        std::vector<std::string> events;
    };
    const std::string notUnderstood = "Error:" + std::to_string(SMTPSecureSocket::kErrorSessionRefused);
    const std::string hundredBytes = "250-" + std::string(94, 'x') + "\r\n";
    std::string manyLines;
    for (int i = 0; i < 160; ++i)
        manyLines += hundredBytes;
    const Case cases[] = {
        // libcurl hands such a line on whole...
        {"greeting line of 8 KiB", "greeting", Say("220 " + std::string(8 * 1024, 'a') + "\r\n"), {notUnderstood}},
        // ...and a longer one cut down to a short line, which must not pass for a greeting.
        {"greeting line of 100 KiB", "greeting", Say("220 " + std::string(100 * 1024, 'a') + "\r\n"),
         {notUnderstood}},
        {"greeting without a line end", "greeting", Repeat(std::string(16 * 1024, 'a'), 10), {notUnderstood}},
        {"endless reply to EHLO", "EHLO", Repeat(manyLines, 10), {"Connected", notUnderstood}},
        {"endless reply to the end of the data", "end", Repeat(manyLines, 10), {"Connected", notUnderstood}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.stage, c.script);
        ASSERT_GT(server.Port(), 0);
        const Outcome outcome = SendOne(server);

        EXPECT_EQ(outcome.journal->events, c.events) << outcome.journal->errorText;
        EXPECT_EQ(outcome.journal->listAtEvent.back(), std::vector<std::string>{"Primo"});
        EXPECT_NE(outcome.journal->errorText.find("too long"), std::string::npos) << outcome.journal->errorText;
        EXPECT_LE(outcome.journal->errorText.size(), 300u);
        EXPECT_EQ(server.AcceptedMessages(), 0);
    }
}

// The server answers the end of the data with an acceptance the client does not
// understand: an oversized "250" (libcurl holds a line of 8 KiB whole), or a reply
// that changes its code and ends with "250". libcurl has read the acceptance before
// the client can stop it: the message counts as sent (sending it again would deliver
// it twice), and the session ends there, the rest still in the list.
TEST_F(SmtpSocketTalkativeServer, AnAcceptanceNotUnderstoodCountsAsSentAndEndsTheSession)
{
    struct Case {
        const char* what;
        std::string reply;
        const char* reason;
    } cases[] = {
        {"oversized", "250 " + std::string(8 * 1024, 'a') + "\r\n", "too long"},
        {"changing its code", "550-no\r\n250 ok\r\n", "change their code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedSmtpServer server("end", Say(c.reply));
        ASSERT_GT(server.Port(), 0);
        auto journal = std::make_shared<Journal>();
        auto socket =
            Send({.port = server.Port(), .username = ""}, {MakeMessage("Primo"), MakeMessage("Secondo")}, journal);
        WaitForEnd(journal, socket, nullptr);

        EXPECT_EQ(journal->events,
                  (std::vector<std::string>{"Connected", "Sent:Primo",
                                            "Error:" + std::to_string(SMTPSecureSocket::kErrorSessionRefused)}))
            << journal->errorText;
        EXPECT_NE(journal->errorText.find(c.reason), std::string::npos) << journal->errorText;
        EXPECT_EQ(journal->listAtEvent.back(), std::vector<std::string>{"Secondo"});
    }
}

// Limits far above what a local exchange takes: a send that ends with 107
// well before them was ended by what the server said, not by a wait.
class SmtpSocketMalformedReply : public SmtpSocketWithLimits<10000, 10000, 20000> {};

// A reply line that is not "ddd", "ddd " + text or "ddd-" + text, or a reply
// whose lines change their code, is not understood: the session ends at once
// with failure 107, the message still in the list, and a malformed greeting
// raises no "Connected".
TEST_F(SmtpSocketMalformedReply, EndsTheSessionAtOnceAndKeepsTheMessages)
{
    struct Case {
        const char* name;
        const char* stage;
        std::string reply;
        bool greeted; // "Connected" comes before the error
        const char* why;
    };
    const char* line = "not understood";
    const char* codes = "change their code";
    const Case cases[] = {
        {"greeting 220x", "greeting", "220x\r\n", false, line},
        {"greeting 220x with text", "greeting", "220xfake.test ESMTP\r\n", false, line},
        {"greeting of two digits", "greeting", "22\r\n", false, line},
        {"greeting that changes its code", "greeting", "220-fake.test\r\n554 no\r\n", false, codes},
        {"empty line in the EHLO reply", "EHLO", "250-fake.test\r\n\r\n250 8BITMIME\r\n", true, line},
        {"250x closing the EHLO reply", "EHLO", "250-fake.test\r\n250x\r\n", true, line},
        {"EHLO reply that changes its code", "EHLO", "250-fake.test\r\n251 8BITMIME\r\n", true, codes},
        {"250x to MAIL FROM", "MAIL", "250x\r\n", true, line},
        {"two digits to MAIL FROM", "MAIL", "25\r\n", true, line},
        {"four digits to MAIL FROM", "MAIL", "2500 ok\r\n", true, line},
        {"letters to MAIL FROM", "MAIL", "abc ok\r\n", true, line},
        {"space before the code", "MAIL", " 250 ok\r\n", true, line},
        {"space inside the code", "MAIL", "25 0 ok\r\n", true, line},
        {"only spaces", "MAIL", "   \r\n", true, line},
        {"code and tab", "MAIL", "250\tok\r\n", true, line},
        // Read by libcurl otherwise than by the RFC's form: the bare code is
        // no reply's end to it, "250-" one.
        {"bare code with a bare LF", "MAIL", "250\n", true, line},
        {"empty continuation with a bare LF", "MAIL", "250-\n", true, line},
        // A refusal that ends as an acceptance, and the other way round.
        {"MAIL FROM reply from 550 to 250", "MAIL", "550-no\r\n250 ok\r\n", true, codes},
        {"RCPT TO reply from 250 to 550", "RCPT", "250-ok\r\n550 no\r\n", true, codes},
        {"354x to DATA", "DATA", "354x\r\n", true, line},
        {"250x to the end of the data", "end", "250x\r\n", true, line},
    };
    const std::string notUnderstood = "Error:" + std::to_string(SMTPSecureSocket::kErrorSessionRefused);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.stage, Say(c.reply));
        ASSERT_GT(server.Port(), 0);
        auto journal = std::make_shared<Journal>();
        QElapsedTimer clock;
        clock.start();
        auto socket =
            Send({.port = server.Port(), .username = ""}, {MakeMessage("Primo"), MakeMessage("Secondo")}, journal);
        ASSERT_TRUE(PumpUntil([&] { return journal->ended; })) << "no final event";
        const int64_t elapsedMs = clock.elapsed();
        ASSERT_TRUE(PumpUntil([&] { return socket.expired(); }));
        Drain();

        const std::vector<std::string> expected =
            c.greeted ? std::vector<std::string>{"Connected", notUnderstood} : std::vector<std::string>{notUnderstood};
        EXPECT_EQ(journal->events, expected) << journal->errorText;
        EXPECT_EQ(journal->listAtEvent.back(), (std::vector<std::string>{"Primo", "Secondo"}));
        EXPECT_NE(journal->errorText.find(c.why), std::string::npos) << journal->errorText;
        EXPECT_LT(elapsedMs, kLimits.replyMs / 2);
        EXPECT_EQ(server.AcceptedMessages(), 0);
    }
}

// A server that repeats a malformed line, faster than the limit of a reply,
// is given up at its first one: the line does not start the wait again.
TEST_F(SmtpSocketTalkativeServer, AMalformedLineOverAndOverIsGivenUpNotWaitedFor)
{
    struct Case {
        const char* name;
        const char* stage;
        std::string line;
        std::vector<std::string> events;
    };
    const std::string notUnderstood = "Error:" + std::to_string(SMTPSecureSocket::kErrorSessionRefused);
    const Case cases[] = {
        {"greeting 220x every 100 ms", "greeting", "220x\r\n", {notUnderstood}},
        {"250x to MAIL FROM every 100 ms", "MAIL", "250x\r\n", {"Connected", notUnderstood}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.stage, Repeat(c.line, 100));
        ASSERT_GT(server.Port(), 0);
        const Outcome outcome = SendOne(server);

        EXPECT_EQ(outcome.journal->events, c.events) << outcome.journal->errorText;
        EXPECT_EQ(outcome.journal->listAtEvent.back(), std::vector<std::string>{"Primo"});
        EXPECT_LT(outcome.elapsedMs, kLimits.replyMs + 3000);
    }
}

// Whatever of the server's words reaches the program is capped: a few KiB at
// most, cut on a UTF-8 boundary, with the cut mark.
TEST_F(SmtpSocketTalkativeServer, TheServersWordsAreCapped)
{
    // Ten lines of 2 KiB ("è" is two bytes): within every bound of a reply,
    // far more than a dialog should show.
    std::string longText;
    for (int i = 0; i < 1000; ++i)
        longText += "è";
    auto reply = [&](const std::string& code) {
        std::string out;
        for (int i = 0; i < 9; ++i)
            out += code + "-" + longText + "\r\n";
        return out + code + " " + longText + "\r\n";
    };
    std::string joinedTexts = longText;
    for (int i = 0; i < 9; ++i)
        joinedTexts += "\n" + longText;

    struct Case {
        const char* name;
        const char* stage;
        std::string reply;
        std::string event;
        std::string Journal::*text;
    };
    const Case cases[] = {
        {"greeting", "greeting", reply("220"), "Connected", &Journal::greeting},
        {"session refused", "greeting", reply("554"),
         "Error:" + std::to_string(SMTPSecureSocket::kErrorSessionRefused), &Journal::errorText},
        {"refused for now", "MAIL", reply("451"),
         "Error:" + std::to_string(SMTPSecureSocket::kErrorTemporaryRefusal), &Journal::errorText},
        {"refused for good", "RCPT", reply("550"), "ServerError:550", &Journal::serverErrorText},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedSmtpServer server(c.stage, Say(c.reply));
        ASSERT_GT(server.Port(), 0);
        const Outcome outcome = SendOne(server);

        const auto& events = outcome.journal->events;
        ASSERT_TRUE(std::any_of(events.begin(), events.end(),
                                [&](const std::string& e) { return e.rfind(c.event, 0) == 0; }))
            << events.back().substr(0, 200);
        const std::string& text = (*outcome.journal).*c.text;
        EXPECT_LE(text.size(), platform::kServerTextLimit + std::strlen(platform::kCutMark));
        EXPECT_TRUE(text.ends_with(platform::kCutMark)) << text.substr(0, 200);
        EXPECT_TRUE(platform::IsValidUTF8(text));
        EXPECT_NE(text.find(longText.substr(0, 200)), std::string::npos) << text.substr(0, 200);
        if (c.text == &Journal::serverErrorText) {
            EXPECT_EQ(text, platform::CapServerText(joinedTexts));
        }
    }
}

// ---- a slow server within its limits, and one just past them ----

// The program's proportions (the greeting's limit half a reply's), shortened,
// and a little past whole seconds: the progress hook looks about once a second
// after the last thing that happened, so its first look after a limit comes
// most of a second after it, and a reply a little late comes in before it.
class SmtpSocketSlowServer : public SmtpSocketWithLimits<4100, 8200, 16400> {
protected:
    static constexpr int kConnectMs = static_cast<int>(kLimits.connectMs);
    static constexpr int kReplyMs = static_cast<int>(kLimits.replyMs);
    // Within a limit: half the greeting's and 60% of a reply's, which leaves
    // the client's and the server's own steps 2 s or more: beside 16 busy
    // loops they mostly take under 0.1 s, and the most seen was 1.3 s (with
    // five copies of this test running at once as well). Past it: 0.3 s
    // more, before the hook's first look after the limit.
    static constexpr int kGreetingUnder = kConnectMs / 2;
    static constexpr int kReplyUnder = kReplyMs * 6 / 10;
    static constexpr int kGreetingOver = kConnectMs + 300;
    static constexpr int kReplyOver = kReplyMs + 300;
    // How long after its limit a late wait may end: the hook's pace, and room
    // for a loaded machine.
    static constexpr int64_t kGiveUpWithinMs = 3000;
};

// Each wait has its own limit, counted from its own start: a server slow at
// every step, each within its limit, gets the message however long the whole
// takes (the steps of libcurl's connect phase, the greeting, EHLO, STARTTLS and
// the login, well past the greeting's limit together); a server that is late
// at one step is given up with 105 soon after that step's limit.
TEST_F(SmtpSocketSlowServer, EachStepKeepsItsOwnLimit)
{
    struct Case {
        const char* name;
        bool tls; // the test server with STARTTLS and a login; else the scripted plain server
        ScriptedSmtpServer::Delays delays;
        bool greeted = true;
        int64_t givenUpAfterMs = 0; // 0: the message is sent; else the earliest the client may give up
    };
    const Case cases[] = {
        {"greeting at half its limit, EHLO at 60% of a reply's", false,
         {{"greeting", kGreetingUnder}, {"ehlo", kReplyUnder}}},
        {"greeting and every reply within their limits", false,
         {{"greeting", kGreetingUnder}, {"ehlo", kReplyUnder}, {"mail", kReplyUnder}, {"rcpt", kReplyUnder},
          {"data", kReplyUnder}}},
        {"greeting, EHLO, STARTTLS and login within their limits", true,
         {{"greeting", kGreetingUnder}, {"ehlo", kReplyUnder}, {"starttls", kReplyUnder}, {"auth", kReplyUnder}}},
        {"greeting late", false, {{"greeting", kGreetingOver}}, false, kConnectMs},
        {"EHLO late after a slow greeting", false, {{"greeting", kGreetingUnder}, {"ehlo", kReplyOver}}, true,
         kGreetingUnder + kReplyMs},
        {"RCPT TO late after slow replies", false,
         {{"greeting", kGreetingUnder}, {"ehlo", kReplyUnder}, {"rcpt", kReplyOver}}, true,
         kGreetingUnder + kReplyUnder + kReplyMs},
        {"STARTTLS late after slow replies", true,
         {{"greeting", kGreetingUnder}, {"ehlo", kReplyUnder}, {"starttls", kReplyOver}}, true,
         kGreetingUnder + kReplyUnder + kReplyMs},
        {"login late after a slow greeting", true, {{"greeting", kGreetingUnder}, {"auth", kReplyOver}}, true,
         kGreetingUnder + kReplyMs},
    };

    // Every case at once, each with a server of its own, so that the test
    // takes as long as its slowest case.
    struct Run {
        std::optional<ScriptedSmtpServer> plain;
        std::optional<SmtpTestServer> secure;
        std::shared_ptr<Journal> journal = std::make_shared<Journal>();
        std::weak_ptr<SMTPSecureSocket> socket;
        int64_t startMs = 0;
        int64_t endMs = -1;
    };
    std::vector<std::unique_ptr<Run>> runs;
    for (const Case& c : cases) {
        auto run = std::make_unique<Run>();
        if (c.tls)
            run->secure.emplace(SmtpTestServer::Options{.delays = {c.delays.begin(), c.delays.end()}});
        else
            run->plain.emplace("", nullptr, c.delays);
        ASSERT_GT(c.tls ? run->secure->Port() : run->plain->Port(), 0) << c.name;
        runs.push_back(std::move(run));
    }
    QElapsedTimer clock;
    clock.start();
    for (size_t i = 0; i < runs.size(); ++i) {
        Run& run = *runs[i];
        run.journal->onEvent = [&run, &clock](SMTPSecureSocket&, const std::string&) {
            if (run.journal->ended && run.endMs < 0)
                run.endMs = clock.elapsed();
        };
        run.startMs = clock.elapsed();
        const int port = cases[i].tls ? run.secure->Port() : run.plain->Port();
        run.socket =
            Send({.port = port, .username = cases[i].tls ? "utente" : ""}, {MakeMessage("Primo")}, run.journal);
    }
    const auto all = [&](const std::function<bool(const Run&)>& done) {
        return std::all_of(runs.begin(), runs.end(), [&](const auto& run) { return done(*run); });
    };
    ASSERT_TRUE(PumpUntil([&] { return all([](const Run& run) { return run.endMs >= 0; }); }, 60000))
        << "a send did not end";
    ASSERT_TRUE(PumpUntil([&] { return all([](const Run& run) { return run.socket.expired(); }); }))
        << "a socket not released after its send";
    Drain();

    const std::string timedOut = "Error:" + std::to_string(SMTPSecureSocket::kErrorTimedOut);
    for (size_t i = 0; i < runs.size(); ++i) {
        const Case& c = cases[i];
        const Run& run = *runs[i];
        SCOPED_TRACE(c.name);
        const int64_t elapsedMs = run.endMs - run.startMs;
        const int accepted =
            c.tls ? static_cast<int>(run.secure->LoggedSubjects().size()) : run.plain->AcceptedMessages();
        if (c.givenUpAfterMs == 0) {
            EXPECT_EQ(run.journal->events, (std::vector<std::string>{"Connected", "Sent:Primo", "MailSent"}))
                << run.journal->errorText << " after " << elapsedMs << " ms";
            EXPECT_EQ(accepted, 1);
            continue;
        }
        const std::vector<std::string> expected =
            c.greeted ? std::vector<std::string>{"Connected", timedOut} : std::vector<std::string>{timedOut};
        EXPECT_EQ(run.journal->events, expected) << run.journal->errorText;
        EXPECT_EQ(run.journal->listAtEvent.back(), std::vector<std::string>{"Primo"});
        EXPECT_GE(elapsedMs, c.givenUpAfterMs);
        EXPECT_LT(elapsedMs, c.givenUpAfterMs + kGiveUpWithinMs);
        EXPECT_EQ(accepted, 0);
    }
}

// ---- TLS policy ----

struct TLSCase {
    const char* name;
    std::string mode;     // "no-starttls": the server never offers STARTTLS
    std::string username; // set: TLS required
    bool trustServer;     // the test certificate is trusted
    std::vector<std::string> events;
    size_t logged;
};

void PrintTo(const TLSCase& c, std::ostream* os) { *os << c.name; }

class SmtpSocketTLS : public SmtpSocketTest, public ::testing::WithParamInterface<TLSCase> {};

TEST_P(SmtpSocketTLS, PasswordNeverTravelsInClear)
{
    const TLSCase& c = GetParam();
    if (!c.trustServer)
        SMTPSecureSocket::SetCAFileForTesting("");
    SmtpTestServer server({c.mode});
    ASSERT_GT(server.Port(), 0);
    auto journal = std::make_shared<Journal>();
    auto socket = Send({.port = server.Port(), .username = c.username}, {MakeMessage("Primo")}, journal);
    WaitForEnd(journal, socket, &server);

    EXPECT_EQ(journal->events, c.events);
    if (journal->events.size() == 2 && journal->events[1].rfind("ServerError:-1:", 0) == 0) {
        EXPECT_EQ(journal->listAtEvent[1], std::vector<std::string>{"Primo"}) << "nothing was refused";
    }
    EXPECT_EQ(server.LoggedSubjects().size(), c.logged);
    for (const auto& entry : server.Log(QStringLiteral("auth")))
        EXPECT_TRUE(entry.value("tls").toBool()) << "password sent without TLS";
}

const std::string kSecureFailure = "ServerError:-1:" + kNoSecureConnection + ":null";

INSTANTIATE_TEST_SUITE_P(
    Cases, SmtpSocketTLS,
    ::testing::Values(TLSCase{"RequiredNotOffered", "no-starttls", "utente", true, {"Connected", kSecureFailure}, 0},
                      TLSCase{"RequiredUntrustedCertificate", "accept", "utente", false,
                              {"Connected", kSecureFailure}, 0},
                      TLSCase{"OptionalNotOffered", "no-starttls", "", true, {"Connected", "Sent:Primo", "MailSent"}, 1},
                      // The server refuses mail before STARTTLS: acceptance shows TLS was used.
                      TLSCase{"OptionalOffered", "accept", "", true, {"Connected", "Sent:Primo", "MailSent"}, 1}),
    [](const ::testing::TestParamInfo<TLSCase>& info) { return info.param.name; });

// ---- content ----

TEST_F(SmtpSocketTest, ContentArrivesIntact)
{
    SmtpTestServer server({"accept"});
    ASSERT_GT(server.Port(), 0);
    auto m = std::make_shared<EmailMessage>();
    m->FromAddress("Servizio Mail <mittente@example.com>");
    m->AddRecipient("uno@example.com");
    m->AddRecipient("Due <due@example.com>");
    const std::string subject = "Confronto completato: è tutto a posto ✓ " + std::string(60, 'x');
    m->Subject(subject);
    const std::string body = ".riga che inizia con un punto\n.\na=b\nspazio in fondo \nperché più così\n" +
                             std::string(200, 'z') + "\nultima";
    m->BodyPlainText(body);

    auto journal = std::make_shared<Journal>();
    auto socket = Send({.port = server.Port()}, {m}, journal);
    WaitForEnd(journal, socket, &server);

    ASSERT_EQ(journal->events, (std::vector<std::string>{"Connected", "Sent:" + subject, "MailSent"}));
    const auto log = server.Log(QStringLiteral("message"));
    ASSERT_EQ(log.size(), 1u);
    const QJsonObject& entry = log.front();
    EXPECT_EQ(entry.value("mail_from").toString(), QStringLiteral("mittente@example.com"));
    EXPECT_EQ(entry.value("rcpt_tos").toVariant().toStringList(),
              (QStringList{"uno@example.com", "due@example.com"}));
    EXPECT_EQ(entry.value("subject").toString().toStdString(), subject);
    EXPECT_EQ(entry.value("body").toString().toStdString(), body + "\n");
    EXPECT_EQ(entry.value("content_type").toString(), QStringLiteral("text/plain"));
    EXPECT_EQ(entry.value("charset").toString().toLower(), QStringLiteral("utf-8"));
    EXPECT_FALSE(entry.value("date").toString().isEmpty());
}

TEST_F(SmtpSocketTest, UnsendableMessageIsReportedNotSent)
{
    SmtpTestServer server({"accept"});
    ASSERT_GT(server.Port(), 0);
    auto noRecipient = std::make_shared<EmailMessage>();
    noRecipient->FromAddress("mittente@example.com");
    noRecipient->Subject("Secondo");
    auto injected = MakeMessage("Terzo");
    injected->AddRecipient("x@example.com>\r\nRCPT TO:<altro@example.com");

    for (const auto& bad : {noRecipient, injected}) {
        auto journal = std::make_shared<Journal>();
        auto socket = Send({.port = server.Port()}, {MakeMessage("Primo"), bad}, journal);
        ASSERT_TRUE(PumpUntil([&] { return journal->ended; }));
        ASSERT_TRUE(PumpUntil([&] { return socket.expired(); }));
        Drain();
        ASSERT_EQ(journal->events.size(), 3u);
        EXPECT_EQ(journal->events[1], "Sent:Primo");
        EXPECT_EQ(journal->events[2].rfind("ServerError:" + std::to_string(SMTPSecureSocket::kServerErrorInvalidMessage) +
                                               ":",
                                           0),
                  0u)
            << journal->events[2];
        EXPECT_EQ(journal->emails[2], bad);
        EXPECT_TRUE(journal->listAtEvent[2].empty());
    }
    for (const auto& entry : server.Log(QStringLiteral("message")))
        EXPECT_EQ(entry.value("rcpt_tos").toVariant().toStringList(), QStringList{"destinatario@example.com"});
    EXPECT_EQ(server.LoggedSubjects(), (std::vector<std::string>{"Primo", "Primo"}));
}

// ---- threads, Disconnect, lifetime ----

TEST_F(SmtpSocketTest, EventsArriveOnUIThreadWhenStartedFromAnotherThread)
{
    SmtpTestServer server({"accept"});
    ASSERT_GT(server.Port(), 0);
    auto journal = std::make_shared<Journal>();
    auto socket = Send({.port = server.Port(), .fromOtherThread = true}, ThreeMessages(), journal);
    WaitForEnd(journal, socket, &server);

    ASSERT_EQ(journal->events.back(), "MailSent");
    ASSERT_EQ(journal->onUIThread.size(), 5u);
    for (bool ui : journal->onUIThread)
        EXPECT_TRUE(ui);
    EXPECT_EQ(server.LoggedSubjects(), kAll);
}

// Disconnect from a handler, with and without the program holding a
// reference to the socket.
class SmtpSocketDisconnect : public SmtpSocketTest, public ::testing::WithParamInterface<bool> {};

TEST_P(SmtpSocketDisconnect, FromHandlerStopsTheSend)
{
    const bool keepReference = GetParam();
    // The server takes its time with each message, so the send is still
    // going when the handler disconnects.
    SmtpTestServer server({.mode = "accept", .delayMs = 400});
    ASSERT_GT(server.Port(), 0);
    auto journal = std::make_shared<Journal>();
    journal->onEvent = [](SMTPSecureSocket& s, const std::string& event) {
        if (event == "Sent:Primo")
            s.Disconnect();
    };
    auto weak = Send({.port = server.Port()}, ThreeMessages(), journal);
    std::shared_ptr<SMTPSecureSocket> held = keepReference ? weak.lock() : nullptr;

    ASSERT_TRUE(PumpUntil([&] { return journal->events.size() >= 2; }));
    ASSERT_TRUE(PumpUntil([&] { return server.ClosedConnections() > 0; })) << "connection not closed";
    if (!keepReference) {
        ASSERT_TRUE(PumpUntil([&] { return weak.expired(); })) << "socket not released after Disconnect";
    }
    Drain(600);

    EXPECT_EQ(journal->events, (std::vector<std::string>{"Connected", "Sent:Primo"}));
    EXPECT_EQ(journal->listAtEvent.back(), kLastTwo);
    if (held) {
        EXPECT_EQ(Subjects(held->Messages()), kLastTwo);
    }
    const auto logged = server.LoggedSubjects();
    EXPECT_LE(logged.size(), 2u) << "the send went on after Disconnect";
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "Terzo"), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, SmtpSocketDisconnect, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ProgramKeepsReference" : "NoOtherReference";
                         });

TEST_F(SmtpSocketTest, DisconnectDropsEventsAlreadyQueued)
{
    // The UI thread is busy while the whole exchange happens, so every event
    // is already waiting in the queue when the first handler disconnects.
    SmtpTestServer server({"accept"});
    ASSERT_GT(server.Port(), 0);
    auto journal = std::make_shared<Journal>();
    journal->onEvent = [](SMTPSecureSocket& s, const std::string& event) {
        if (event == "Connected")
            s.Disconnect();
    };
    auto held = Send({.port = server.Port()}, ThreeMessages(), journal).lock();
    ASSERT_TRUE(held);

    QElapsedTimer timer;
    timer.start();
    while (server.LoggedSubjects().size() < 3 && timer.elapsed() < 20000)
        QThread::msleep(10); // no event processing here
    ASSERT_EQ(server.LoggedSubjects(), kAll);
    ASSERT_TRUE(PumpUntil([&] { return server.ClosedConnections() > 0; }));
    Drain();

    EXPECT_EQ(journal->events, std::vector<std::string>{"Connected"});
    EXPECT_EQ(Subjects(held->Messages()), kAll) << "the list changed after Disconnect";
}

TEST_F(SmtpSocketTest, SendMailNeedsASharedOwner)
{
    auto journal = std::make_shared<Journal>();
    RecordingSocket socket(journal);
    socket.Messages().push_back(MakeMessage("Primo"));
    EXPECT_THROW(socket.SendMail(), RuntimeException);
}

// A process that ends while a socket is in the middle of a send exits
// cleanly and promptly. The child below is run as a separate process.
TEST(SmtpSocketShutdownChild, DISABLED_LeavesASendRunning)
{
    const char* port = std::getenv("BRELVO_SMTP_CHILD_PORT");
    const char* ca = std::getenv("BRELVO_SMTP_CHILD_CA");
    ASSERT_TRUE(port && ca);
    SMTPSecureSocket::SetCAFileForTesting(ca);
    auto journal = std::make_shared<Journal>();
    auto socket = std::make_shared<RecordingSocket>(journal);
    socket->Address("127.0.0.1");
    socket->Port(std::atoi(port));
    socket->Username("utente");
    socket->Password("segreta");
    socket->Messages() = ThreeMessages();
    socket->SendMail();
    socket.reset();
    ASSERT_TRUE(PumpUntil([&] { return !journal->events.empty(); }));
    Drain(300); // the worker is now waiting for the server's answer to the data
}

TEST_F(SmtpSocketTest, ProcessExitDuringSendIsClean)
{
    SmtpTestServer server({.mode = "accept", .delayMs = 30000});
    ASSERT_GT(server.Port(), 0);
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("BRELVO_SMTP_CHILD_PORT", QString::number(server.Port()));
    env.insert("BRELVO_SMTP_CHILD_CA", TestCertificate::Get().cert);
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    QElapsedTimer timer;
    timer.start();
    child.start(QCoreApplication::applicationFilePath(),
                {"--gtest_also_run_disabled_tests", "--gtest_filter=SmtpSocketShutdownChild.*"});
    ASSERT_TRUE(child.waitForFinished(60000)) << child.errorString().toStdString();
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    // Far less than the server's delay or the client's response timeout:
    // the exit did not wait for the exchange to finish.
    EXPECT_LT(timer.elapsed(), 10000);
}

} // namespace
