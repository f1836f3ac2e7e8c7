#include "platform/net/SMTPSecureSocket.h"

#include "platform/app/Dispatch.h"
#include "platform/text/Text.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <curl/curl.h>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace platform {

namespace {

static_assert(SMTPSecureSocket::kDefaultTimeLimits.endOfDataMs >= 600'000,
              "RFC 5321 4.5.3.2.6: wait at least ten minutes for the reply to the end of the data");
static_assert(SMTPSecureSocket::kDefaultTimeLimits.endOfDataMs >= SMTPSecureSocket::kDefaultTimeLimits.replyMs &&
                  SMTPSecureSocket::kDefaultTimeLimits.endOfDataMs >= SMTPSecureSocket::kDefaultTimeLimits.connectMs,
              "the wait for the reply to the end of the data is the longest");

// What one reply may cost once received. RFC 5321 (4.5.3.1.5) allows a reply
// line of 512 octets with its CRLF; servers go past that a little, never by
// much. A whole reply (an EHLO reply lists a few dozen extensions) stays far
// below the second figure. A server past either is not understood: the session
// ends (failure 107) rather than holding its text in memory.
constexpr size_t kMaxReplyLineBytes = 4096;
constexpr size_t kMaxReplyBytes = 64 * 1024;
// How much of a reply line the client did not understand its message quotes.
constexpr size_t kQuotedLineBytes = 64;

// libcurl's own bounds, which these must agree with:
//  - it reads a reply line into a buffer of its own (16 KiB). A longer line it
//    does not refuse: it keeps the start and the end of it, says so in a note
//    on the debug hook, and hands on the shortened line as if the server had
//    sent it. The note is how such a line is still seen as too long.
//  - it gives up a transfer whose replies, counted its way, pass 300 KiB
//    ("Too large response headers"). Its count runs over every reply of the
//    transfer, and in the EHLO reply it counts bytes more than once, so it can
//    act before the bound of a reply above: that ending is reported the same.
constexpr std::string_view kCurlClippedLineNote = "Excessive server response line length";
constexpr std::string_view kCurlTooLargeError = "Too large response";

// More than the steps after the greeting in libcurl's connect phase: EHLO (and
// HELO when EHLO is refused), STARTTLS, the TLS handshake, EHLO again, and a
// login of up to three exchanges.
constexpr int64_t kConnectPhaseSteps = 10;

std::mutex timeLimitsMutex;
SMTPSecureSocket::TimeLimits& TimeLimitsInUse()
{
    static SMTPSecureSocket::TimeLimits limits = SMTPSecureSocket::kDefaultTimeLimits;
    return limits;
}

std::once_flag curlInitOnce;

void EnsureCurlReady()
{
    std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::mutex caFileMutex;
std::string& CAFileForTesting()
{
    static std::string path;
    return path;
}

std::string Join(const std::vector<std::string>& parts, const char* separator)
{
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += separator;
        out += parts[i];
    }
    return out;
}

bool HasControlCharacters(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c < 0x20 || c == 0x7F;
    });
}

// The mailbox for MAIL FROM / RCPT TO: the part between angle brackets when
// the address carries a display name ("Name <a@b.it>"), else the address.
std::string EnvelopeAddress(const std::string& address)
{
    const size_t open = address.rfind('<');
    if (open != std::string::npos) {
        const size_t close = address.find('>', open);
        if (close != std::string::npos)
            return address.substr(open + 1, close - open - 1);
    }
    const size_t first = address.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const size_t last = address.find_last_not_of(" \t");
    return address.substr(first, last - first + 1);
}

bool IsTLSFailure(CURLcode rc)
{
    switch (rc) {
    case CURLE_USE_SSL_FAILED:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CLIENTCERT:
        return true;
    default:
        return false;
    }
}

bool IsSMTPVerb(const std::string& word)
{
    static const char* const kVerbs[] = {"EHLO", "HELO", "STARTTLS", "AUTH", "MAIL", "RCPT",
                                         "DATA", "RSET", "NOOP", "QUIT", "VRFY", "EXPN", "HELP"};
    return std::any_of(std::begin(kVerbs), std::end(kVerbs), [&](const char* verb) { return word == verb; });
}

} // namespace

// One send: the snapshot of the settings and messages taken by SendMail, the
// worker's protocol state, and the flags shared with the UI thread.
struct SMTPSecureSocket::Job : std::enable_shared_from_this<SMTPSecureSocket::Job> {
    // Sockets that are sending and the worker threads, process-wide.
    struct Registry {
        std::mutex mutex;
        std::map<SMTPSecureSocket*, std::shared_ptr<SMTPSecureSocket>> alive;
        std::vector<std::pair<std::thread, std::shared_ptr<Job>>> workers;
        bool shuttingDown = false;
        bool cleanupRegistered = false;

        ~Registry() { Shutdown(); }

        // Stops every send and waits for the worker threads; called when the
        // application object goes away and, as a last resort, at exit.
        void Shutdown()
        {
            std::vector<std::pair<std::thread, std::shared_ptr<Job>>> stopping;
            std::map<SMTPSecureSocket*, std::shared_ptr<SMTPSecureSocket>> released;
            {
                std::lock_guard<std::mutex> lock(mutex);
                shuttingDown = true;
                stopping.swap(workers);
                released.swap(alive);
                for (auto& worker : stopping)
                    worker.second->Cancel();
            }
            for (auto& worker : stopping) {
                if (worker.first.joinable())
                    worker.first.join();
            }
            released.clear();
            std::lock_guard<std::mutex> lock(mutex);
            shuttingDown = false;
            cleanupRegistered = false;
        }

        // Joins the workers that have finished. Caller holds the lock.
        void ReapFinished()
        {
            for (auto it = workers.begin(); it != workers.end();) {
                if (it->second->finished) {
                    if (it->first.joinable())
                        it->first.join();
                    it = workers.erase(it);
                } else {
                    ++it;
                }
            }
        }
    };

    static Registry& Shared()
    {
        // curl's global state first, so that at exit the registry (and its
        // workers) goes before curl's TLS library is torn down.
        EnsureCurlReady();
        static Registry registry;
        return registry;
    }

    static void OnApplicationDestroyed() { Shared().Shutdown(); }

    // Settings, fixed when the send starts.
    std::weak_ptr<SMTPSecureSocket> owner;
    std::string host;
    int port = 0;
    std::string username;
    std::string password;
    std::string caFile;
    // What goes out for each message, prepared by SendMail on the caller's
    // thread so the worker never reads the message objects.
    struct Outgoing {
        std::shared_ptr<EmailMessage> email;
        std::string problem; // why it cannot be sent; empty when it can
        std::string from;
        std::vector<std::string> recipients;
        std::string data;
    };
    std::vector<Outgoing> messages;

    // Shared with other threads.
    std::atomic<bool> cancelled{false}; // Disconnect or shutdown: stop, raise nothing more
    std::mutex socketsMutex;
    std::vector<curl_socket_t> sockets; // the connection's open sockets
    std::atomic<bool> finished{false};  // the worker thread is done
    bool ended = false;                 // the last event is out; guarded by the registry lock

    // Worker thread only.
    std::string payload;
    size_t payloadOffset = 0;
    std::string inbox;                    // reply bytes not yet split into lines
    size_t replyBytes = 0;                // bytes of the reply being received, its lines and the rest
    std::string notUnderstood;            // set: a reply broke the bounds above or its form; how
    std::vector<std::string> replyLines;  // lines of the reply being received
    std::vector<std::string> replyTexts;
    int lastReplyCode = 0;                // last complete reply to the last command sent
    std::vector<std::string> lastReplyLines;
    std::vector<std::string> lastReplyTexts;
    std::string lastVerb;                 // verb of the last command sent
    bool greeted = false;

    // What the client is waiting for, and since when (worker thread only).
    // Each wait has its limit (TimeLimits); the progress hook, which libcurl
    // calls at least once a second whatever the transfer is doing, ends a
    // wait that has gone on too long. A wait for a reply runs from the moment
    // the command went out to the last line of the reply: the lines that come
    // before it do not start it again, or a server sending one line of a
    // never-ending reply now and then would hold the send for ever.
    enum class Waiting { Connection, Reply, Upload, EndOfData };
    TimeLimits limits = kDefaultTimeLimits;
    Waiting waiting = Waiting::Connection;
    std::chrono::steady_clock::time_point waitingSince;
    curl_off_t uploaded = 0;
    bool timedOut = false;

    // The error reply that refused the message in progress, kept apart from
    // the last reply: after a refusal libcurl ends the session with QUIT
    // within the same transfer, and its "221" must not hide the refusal.
    struct Refusal {
        int code = 0;
        std::vector<std::string> lines;
        std::vector<std::string> texts;
    };
    std::optional<Refusal> refusal;

    bool TLSRequired() const { return !username.empty(); }

    // Any thread. Stops the send: libcurl does not poll its abort hooks while
    // it blocks waiting for a reply, so the connection's sockets are shut
    // down as well, which ends any wait at once and makes sure nothing more
    // (such as the end of a half-sent message) can go out.
    void Cancel()
    {
        cancelled = true;
        ShutdownSockets();
    }

    void ShutdownSockets()
    {
        std::lock_guard<std::mutex> lock(socketsMutex);
        for (curl_socket_t fd : sockets)
            ShutdownSocket(fd);
    }

    void StartWaiting(Waiting what)
    {
        waiting = what;
        waitingSince = std::chrono::steady_clock::now();
    }

    int64_t LimitMs() const
    {
        switch (waiting) {
        case Waiting::Connection: return limits.connectMs;
        case Waiting::EndOfData: return limits.endOfDataMs;
        case Waiting::Reply:
        case Waiting::Upload: break;
        }
        return limits.replyMs;
    }

    bool Overdue() const
    {
        return std::chrono::steady_clock::now() - waitingSince > std::chrono::milliseconds(LimitMs());
    }

    static void ShutdownSocket(curl_socket_t fd)
    {
#ifdef _WIN32
        ::shutdown(fd, SD_BOTH);
#else
        ::shutdown(fd, SHUT_RDWR);
#endif
    }

    // ---- events, from the worker to the UI thread ----

    void Post(std::function<void(SMTPSecureSocket&)> action, bool final)
    {
        auto self = shared_from_this();
        Registry& registry = Shared();
        std::lock_guard<std::mutex> lock(registry.mutex);
        QCoreApplication* app = QCoreApplication::instance();
        if (registry.shuttingDown || !app)
            return;
        QMetaObject::invokeMethod(
            app, [self, action = std::move(action), final] { self->Deliver(action, final); },
            Qt::QueuedConnection);
    }

    // UI thread.
    void Deliver(const std::function<void(SMTPSecureSocket&)>& action, bool final)
    {
        Registry& registry = Shared();
        std::shared_ptr<SMTPSecureSocket> socket;
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            if (cancelled)
                return;
            socket = owner.lock();
            if (!socket)
                return;
            if (final)
                ended = true;
        }
        Dispatch([&] { action(*socket); });
        if (!final)
            return;
        // The send is over: the socket no longer keeps itself alive (unless
        // the handler started a new send on it).
        std::shared_ptr<SMTPSecureSocket> release;
        {
            std::lock_guard<std::mutex> lock(registry.mutex);
            if (socket->job_.get() == this) {
                socket->job_.reset();
                auto it = registry.alive.find(socket.get());
                if (it != registry.alive.end()) {
                    release = std::move(it->second);
                    registry.alive.erase(it);
                }
            }
        }
    }

    void PostConnectionEstablished(const std::string& greeting)
    {
        Post([greeting = CapServerText(greeting)](SMTPSecureSocket& s) { s.Event_ConnectionEstablished(greeting); },
             false);
    }

    void PostMessageSent(const std::shared_ptr<EmailMessage>& email)
    {
        Post(
            [email](SMTPSecureSocket& s) {
                s.RemoveMessage(email);
                s.Event_MessageSent(email);
            },
            false);
    }

    void PostMailSent()
    {
        Post([](SMTPSecureSocket& s) { s.Event_MailSent(); }, true);
    }

    // The texts of the events below quote the server; each is capped
    // (CapServerText) before it leaves the worker.

    // onList: email is the front message of the send, to take off the list.
    void PostServerError(int64_t code, const std::string& text, const std::shared_ptr<EmailMessage>& email,
                         bool onList = true)
    {
        Post(
            [code, text = CapServerText(text), email, onList](SMTPSecureSocket& s) {
                if (onList)
                    s.RemoveMessage(email);
                s.Event_ServerError(code, text, email);
            },
            true);
    }

    void PostError(int64_t code, const std::string& text)
    {
        Post(
            [code, text = CapServerText(text)](SMTPSecureSocket& s) {
                s.lastErrorCode_ = code;
                s.Event_Error(RuntimeException(text));
            },
            true);
    }

    // ---- libcurl callbacks (worker thread) ----

    static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user)
    {
        auto* job = static_cast<Job*>(user);
        if (type == CURLINFO_HEADER_IN)
            job->OnReplyData(data, size);
        else if (type == CURLINFO_HEADER_OUT)
            job->OnCommandSent(data, size);
        else if (type == CURLINFO_TEXT && std::string_view(data, size).starts_with(kCurlClippedLineNote))
            job->NotUnderstood(LineTooLong());
        return 0;
    }

    static curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address)
    {
        auto* job = static_cast<Job*>(user);
        const curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
        if (fd != CURL_SOCKET_BAD) {
            std::lock_guard<std::mutex> lock(job->socketsMutex);
            job->sockets.push_back(fd);
            if (job->cancelled)
                ShutdownSocket(fd);
        }
        return fd;
    }

    static int OnCloseSocket(void* user, curl_socket_t fd)
    {
        auto* job = static_cast<Job*>(user);
        {
            // Forgotten before it is closed, so a shutdown never reaches a
            // descriptor number the system has handed out again.
            std::lock_guard<std::mutex> lock(job->socketsMutex);
            job->sockets.erase(std::remove(job->sockets.begin(), job->sockets.end(), fd), job->sockets.end());
        }
#ifdef _WIN32
        return ::closesocket(fd);
#else
        return ::close(fd);
#endif
    }

    static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow)
    {
        auto* job = static_cast<Job*>(user);
        if (job->cancelled)
            return 1;
        if (ulnow != job->uploaded) {
            job->uploaded = ulnow;
            job->waitingSince = std::chrono::steady_clock::now(); // the data moves
        }
        if (job->Overdue()) {
            job->timedOut = true;
            return 1;
        }
        return 0;
    }

    static size_t OnRead(char* buffer, size_t size, size_t count, void* user)
    {
        auto* job = static_cast<Job*>(user);
        if (job->cancelled)
            return CURL_READFUNC_ABORT;
        const size_t n = std::min(size * count, job->payload.size() - job->payloadOffset);
        std::copy_n(job->payload.data() + job->payloadOffset, n, buffer);
        job->payloadOffset += n;
        // The rest of the data and its end go out from here on: what follows
        // is the wait for the reply to the end of the data.
        if (job->payloadOffset == job->payload.size() && job->waiting != Waiting::EndOfData)
            job->StartWaiting(Waiting::EndOfData);
        return n;
    }

    // Splits the server's bytes into lines. Nothing past the bounds is kept:
    // each piece is measured before it is stored.
    void OnReplyData(const char* data, size_t size)
    {
        size_t at = 0;
        while (at < size && notUnderstood.empty() && !timedOut) {
            const void* newline = std::memchr(data + at, '\n', size - at);
            const size_t end = newline ? static_cast<size_t>(static_cast<const char*>(newline) - data) + 1 : size;
            const size_t piece = end - at;
            if (inbox.size() + piece > kMaxReplyLineBytes) {
                NotUnderstood(LineTooLong());
                break;
            }
            if (replyBytes + piece > kMaxReplyBytes) {
                NotUnderstood("a reply too long (over " + std::to_string(kMaxReplyBytes) + " bytes)");
                break;
            }
            replyBytes += piece;
            inbox.append(data + at, piece);
            at = end;
            if (!newline)
                break;
            std::string line;
            line.swap(inbox);
            line.pop_back();
            const bool crlf = !line.empty() && line.back() == '\r';
            if (crlf)
                line.pop_back();
            OnReplyLine(line, crlf);
        }
    }

    static std::string LineTooLong()
    {
        return "a reply line too long (over " + std::to_string(kMaxReplyLineBytes) + " bytes)";
    }

    // The server broke the bounds or the form of a reply: what it sent is not
    // understood, and the session ends here (the sockets are shut, so libcurl
    // stops at its next read). Run and ReportFailure say why.
    void NotUnderstood(const std::string& what)
    {
        if (!notUnderstood.empty())
            return;
        notUnderstood = what;
        inbox.clear();
        replyLines.clear();
        replyTexts.clear();
        ShutdownSockets();
    }

    // What is wrong with the form of a reply line, or nothing when it is one
    // (RFC 5321 4.2): three digits alone, or followed by " " and text (the
    // last line of a reply) or by "-" and text (more lines follow). The
    // client and libcurl must read every line the same way, or the wait for
    // a reply would start again on a line libcurl does not take as its end:
    // so a line that is neither is not skipped but ends the session, and so
    // are the two forms libcurl reads otherwise when the line ends in a bare
    // LF ("ddd" is no reply's end to it, "ddd-" is one). The lines of one
    // reply carry one code (4.2.1): a reply that changes it part-way says
    // two things, and which of them the server meant cannot be known.
    std::string MalformedLine(const std::string& line, bool crlf) const
    {
        const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
        bool wellFormed = line.size() >= 3 && std::all_of(line.begin(), line.begin() + 3, isDigit);
        if (wellFormed && line.size() == 3)
            wellFormed = crlf;
        else if (wellFormed)
            wellFormed = line[3] == ' ' || (line[3] == '-' && (crlf || line.size() > 4));
        const auto quoted = [&] { return "\"" + CapServerText(line, kQuotedLineBytes) + "\""; };
        if (!wellFormed)
            return "a reply line that is not understood (" + quoted() + ")";
        if (!replyLines.empty() && replyLines.front().compare(0, 3, line, 0, 3) != 0)
            return "a reply whose lines change their code (\"" + replyLines.front().substr(0, 3) + "\", then " +
                   quoted() + ")";
        return {};
    }

    void OnReplyLine(const std::string& line, bool crlf)
    {
        // The progress hook looks at the clock about once a second: a line
        // that comes in between, after its wait's limit, is too late all the
        // same, and the send ends as if the hook had seen it first.
        if (Overdue()) {
            timedOut = true;
            inbox.clear();
            replyLines.clear();
            replyTexts.clear();
            ShutdownSockets();
            return;
        }
        if (const std::string problem = MalformedLine(line, crlf); !problem.empty()) {
            NotUnderstood(problem);
            return;
        }
        const char separator = line.size() > 3 ? line[3] : ' ';
        replyLines.push_back(line);
        replyTexts.push_back(line.size() > 4 ? line.substr(4) : std::string());
        if (separator == '-')
            return; // more lines of this reply follow
        lastReplyCode = std::stoi(line.substr(0, 3));
        lastReplyLines = std::move(replyLines);
        lastReplyTexts = std::move(replyTexts);
        replyLines.clear();
        replyTexts.clear();
        replyBytes = 0;
        const bool answersMessage = waiting == Waiting::EndOfData || lastVerb == "MAIL" || lastVerb == "RCPT" ||
                                    lastVerb == "DATA";
        if (lastReplyCode >= 400 && answersMessage && !refusal)
            refusal = Refusal{lastReplyCode, lastReplyLines, lastReplyTexts};
        // Until the next command starts its own wait. The one thing the
        // client waits for in between is the TLS handshake after the reply to
        // STARTTLS, which gets a reply's limit from here.
        StartWaiting(lastVerb == "DATA" && lastReplyCode == 354 ? Waiting::Upload : Waiting::Reply);
        if (!greeted) {
            greeted = true;
            if (lastReplyCode == 220)
                PostConnectionEstablished(Join(lastReplyLines, "\n"));
        }
    }

    void OnCommandSent(const char* data, size_t size)
    {
        std::string word(data, size);
        word = word.substr(0, word.find_first_of(" \r\n"));
        std::transform(word.begin(), word.end(), word.begin(), [](char c) {
            return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
        });
        // Lines that are not commands (AUTH exchanges) keep the verb.
        if (IsSMTPVerb(word))
            lastVerb = word;
        lastReplyCode = 0; // the next reply answers this line
        StartWaiting(Waiting::Reply);
    }

    // ---- the send ----

    static Outgoing Prepare(const std::shared_ptr<EmailMessage>& email)
    {
        Outgoing out;
        out.email = email;
        if (!email) {
            out.problem = "The message is missing.";
            return out;
        }
        out.problem = Validate(*email);
        if (!out.problem.empty())
            return out;
        out.from = EnvelopeAddress(email->FromAddress());
        for (const auto& recipient : email->Recipients())
            out.recipients.push_back(EnvelopeAddress(recipient));
        out.data = email->RenderRFC5322();
        return out;
    }

    static std::string Validate(const EmailMessage& email)
    {
        if (email.Recipients().empty())
            return "The message has no recipient.";
        if (HasControlCharacters(email.FromAddress()))
            return "The sender address contains control characters.";
        for (const auto& recipient : email.Recipients()) {
            if (HasControlCharacters(recipient))
                return "A recipient address contains control characters.";
        }
        return {};
    }

    std::string Url() const
    {
        const bool ipv6Literal = host.find(':') != std::string::npos && host.front() != '[';
        return "smtp://" + (ipv6Literal ? "[" + host + "]" : host) + ":" + std::to_string(port);
    }

    void Configure(CURL* curl, char* errorBuffer)
    {
        curl_easy_setopt(curl, CURLOPT_URL, Url().c_str());
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
        // The progress hook holds each wait to its own limit (OnProgress);
        // libcurl's own limits are only a last resort behind it, longer than
        // any lawful exchange. libcurl has one limit for every reply, so it
        // gets the longest. Its connect limit covers its whole connect phase,
        // which for SMTP runs on from the greeting through EHLO, STARTTLS, the
        // TLS handshake and the login: given the greeting's limit, it would
        // cut a server that is slow within every limit of its own. It gets
        // the greeting's and ten later steps' (more than that phase has). No
        // low-speed limit either: libcurl would apply it to the wait after the
        // end of the data too.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(limits.connectMs + kConnectPhaseSteps * limits.replyMs));
        curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT,
                         static_cast<long>(limits.endOfDataMs / 1000 + 2));

        // STARTTLS: required when a password will be sent, else when offered.
        curl_easy_setopt(curl, CURLOPT_USE_SSL, TLSRequired() ? static_cast<long>(CURLUSESSL_ALL)
                                                              : static_cast<long>(CURLUSESSL_TRY));
        curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
        if (!caFile.empty())
            curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        if (!username.empty()) {
            curl_easy_setopt(curl, CURLOPT_USERNAME, username.c_str());
            curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
        }

        // The server's replies and our commands come through the debug hook.
        curl_easy_setopt(curl, CURLOPT_VERBOSE, 1L);
        curl_easy_setopt(curl, CURLOPT_DEBUGFUNCTION, &Job::OnDebug);
        curl_easy_setopt(curl, CURLOPT_DEBUGDATA, this);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Job::OnOpenSocket);
        curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &Job::OnCloseSocket);
        curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Job::OnProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, this);
        curl_easy_setopt(curl, CURLOPT_READFUNCTION, &Job::OnRead);
        curl_easy_setopt(curl, CURLOPT_READDATA, this);
        curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
    }

    // Worker thread: sends the messages one after the other over one
    // connection (the easy handle keeps it between transfers).
    void Run()
    {
        char errorBuffer[CURL_ERROR_SIZE] = {};
        CURL* curl = curl_easy_init();
        if (!curl) {
            PostError(kErrorOther, "The mail transport could not be initialised.");
            return;
        }
        Configure(curl, errorBuffer);

        for (size_t i = 0; i < messages.size() && !cancelled; ++i) {
            const Outgoing& out = messages[i];
            const std::shared_ptr<EmailMessage>& email = out.email;
            if (!out.problem.empty()) {
                PostServerError(kServerErrorInvalidMessage, out.problem, email);
                break;
            }

            payload = out.data;
            payloadOffset = 0;
            curl_slist* recipients = nullptr;
            for (const auto& recipient : out.recipients)
                recipients = curl_slist_append(recipients, recipient.c_str());
            curl_easy_setopt(curl, CURLOPT_MAIL_FROM, out.from.c_str());
            curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, recipients);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(payload.size()));
            errorBuffer[0] = '\0';
            refusal.reset();
            inbox.clear();
            replyBytes = 0;
            timedOut = false;
            StartWaiting(Waiting::Connection); // or, on the open connection, the MAIL FROM reply

            const CURLcode rc = curl_easy_perform(curl);

            curl_easy_setopt(curl, CURLOPT_MAIL_RCPT, nullptr);
            curl_slist_free_all(recipients);
            if (cancelled)
                break;
            if (rc == CURLE_OK) {
                PostMessageSent(email);
                // libcurl had the reply that took the message before the
                // session broke down: the message counts as sent, the rest waits.
                if (!notUnderstood.empty()) {
                    PostError(kErrorSessionRefused, NotUnderstoodText());
                    break;
                }
                if (i + 1 == messages.size())
                    PostMailSent();
                continue;
            }
            ReportFailure(rc, email, errorBuffer[0] ? std::string(errorBuffer) : curl_easy_strerror(rc));
            break;
        }
        EndSession(curl);
    }

    // Ends the exchange: QUIT on a connection still open, then close. libcurl
    // waits for the answer to QUIT with its own (longest) limit; a server that
    // stays silent then is cut off after the reply limit instead.
    void EndSession(CURL* curl)
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
        std::thread guard([&] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!cv.wait_for(lock, std::chrono::milliseconds(limits.replyMs), [&] { return done; }))
                ShutdownSockets();
        });
        curl_easy_cleanup(curl);
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        cv.notify_one();
        guard.join();
    }

    std::string NotUnderstoodText() const
    {
        return "Unexpected answer from the mail server " + host + ":" + std::to_string(port) + ": " + notUnderstood +
               "; the session was ended.";
    }

    void ReportFailure(CURLcode rc, const std::shared_ptr<EmailMessage>& email, const std::string& detail)
    {
        if (refusal) {
            // A permanent refusal (5xx) ends the send with the server's words.
            // A temporary one (4xx: mailbox busy, server short of space, try
            // later) is reported like a lost connection, the message staying
            // in the list, so that it can be sent again later rather than
            // being dropped for a passing trouble of the server.
            if (refusal->code >= 500)
                PostServerError(refusal->code, Join(refusal->texts, "\n"), email);
            else
                PostError(kErrorTemporaryRefusal,
                          "The server refused the message for now: " + Join(refusal->lines, "\n"));
            return;
        }
        if (notUnderstood.empty() && std::string_view(detail).starts_with(kCurlTooLargeError))
            notUnderstood = "a reply too long (" + detail + ")";
        if (!notUnderstood.empty()) {
            PostError(kErrorSessionRefused, NotUnderstoodText());
            return;
        }
        if (timedOut) {
            const std::string where = host + ":" + std::to_string(port);
            PostError(kErrorTimedOut, "The mail server " + where + " did not answer in time");
            return;
        }
        if (IsTLSFailure(rc)) {
            if (TLSRequired())
                PostServerError(kServerErrorSecureConnection, kSecureConnectionFailedText, nullptr, false);
            else
                PostError(kErrorTLSFailure, "The secure connection could not be negotiated: " + detail);
            return;
        }
        if (lastReplyCode >= 400) {
            const std::string reply = Join(lastReplyLines, "\n");
            if (lastVerb == "AUTH")
                PostError(kErrorLoginRefused, "The server refused the login: " + reply);
            else
                PostError(kErrorSessionRefused, "The server refused the session: " + reply);
            return;
        }
        const std::string where = host + ":" + std::to_string(port);
        switch (rc) {
        case CURLE_COULDNT_CONNECT:
            PostError(kErrorCouldNotConnect, "Could not connect to " + where + ": " + detail);
            break;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            PostError(kErrorHostNotResolved, "Could not resolve the host name " + host + ": " + detail);
            break;
        case CURLE_OPERATION_TIMEDOUT:
            PostError(kErrorTimedOut, "The mail server " + where + " did not answer in time: " + detail);
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            PostError(kErrorConnectionLost, "The connection to the mail server was lost: " + detail);
            break;
        case CURLE_LOGIN_DENIED:
            PostError(kErrorLoginRefused, "The server refused the login: " + detail);
            break;
        case CURLE_WEIRD_SERVER_REPLY:
            PostError(kErrorSessionRefused, "Unexpected answer from the mail server: " + detail);
            break;
        default:
            PostError(kErrorOther, "The mail could not be sent: " + detail);
            break;
        }
    }
};

SMTPSecureSocket::SMTPSecureSocket() = default;

SMTPSecureSocket::~SMTPSecureSocket()
{
    if (job_)
        job_->Cancel();
}

void SMTPSecureSocket::Event_ConnectionEstablished(const std::string&) {}
void SMTPSecureSocket::Event_MessageSent(std::shared_ptr<EmailMessage>) {}
void SMTPSecureSocket::Event_MailSent() {}
void SMTPSecureSocket::Event_ServerError(int64_t, const std::string&, std::shared_ptr<EmailMessage>) {}
void SMTPSecureSocket::Event_Error(const RuntimeException&) {}

SMTPSecureSocket::TimeLimits SMTPSecureSocket::CurrentTimeLimits()
{
    std::lock_guard<std::mutex> lock(timeLimitsMutex);
    return TimeLimitsInUse();
}

void SMTPSecureSocket::SetTimeLimitsForTesting(const TimeLimits& limits)
{
    if (limits.connectMs <= 0 || limits.replyMs <= 0 || limits.endOfDataMs <= 0)
        throw RuntimeException("SMTPSecureSocket: every time limit must be positive");
    if (limits.endOfDataMs < limits.replyMs || limits.endOfDataMs < limits.connectMs)
        throw RuntimeException("SMTPSecureSocket: the wait for the reply to the end of the data must be the longest");
    std::lock_guard<std::mutex> lock(timeLimitsMutex);
    TimeLimitsInUse() = limits;
}

void SMTPSecureSocket::SetCAFileForTesting(const std::string& pemPath)
{
    std::lock_guard<std::mutex> lock(caFileMutex);
    CAFileForTesting() = pemPath;
}

void SMTPSecureSocket::RemoveMessage(const std::shared_ptr<EmailMessage>& email)
{
    auto it = std::find(messages_.begin(), messages_.end(), email);
    if (it != messages_.end())
        messages_.erase(it);
}

void SMTPSecureSocket::SendMail()
{
    std::shared_ptr<SMTPSecureSocket> self = weak_from_this().lock();
    if (!self)
        throw RuntimeException("SMTPSecureSocket::SendMail: the socket must be owned by a std::shared_ptr "
                               "(create it with std::make_shared)");
    if (!QCoreApplication::instance())
        throw RuntimeException("SMTPSecureSocket::SendMail: there is no application object to deliver the events");

    auto job = std::make_shared<Job>();
    job->owner = self;
    job->host = address_;
    job->port = port_;
    job->username = username_;
    job->password = password_;
    {
        std::lock_guard<std::mutex> lock(caFileMutex);
        job->caFile = CAFileForTesting();
    }
    job->limits = CurrentTimeLimits();

    for (const auto& email : messages_)
        job->messages.push_back(Job::Prepare(email));

    Job::Registry& registry = Job::Shared();
    std::lock_guard<std::mutex> lock(registry.mutex);
    if (registry.shuttingDown)
        throw RuntimeException("SMTPSecureSocket::SendMail: the application is shutting down");
    if (job_ && !job_->ended)
        throw RuntimeException("SMTPSecureSocket::SendMail: this socket is already sending");
    if (job->messages.empty())
        return;

    if (!registry.cleanupRegistered) {
        qAddPostRoutine(&Job::OnApplicationDestroyed);
        registry.cleanupRegistered = true;
    }
    registry.ReapFinished();
    job_ = job;
    registry.alive[this] = self;
    registry.workers.emplace_back(std::thread([job] {
                                      job->Run();
                                      job->finished = true;
                                  }),
                                  job);
}

void SMTPSecureSocket::Disconnect()
{
    Job::Registry& registry = Job::Shared();
    std::shared_ptr<SMTPSecureSocket> release;
    std::shared_ptr<Job> job;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        job = std::move(job_);
        job_.reset();
        if (job) {
            job->Cancel();
            job->ended = true;
        }
        auto it = registry.alive.find(this);
        if (it != registry.alive.end()) {
            release = std::move(it->second);
            registry.alive.erase(it);
        }
    }
    // Dropping `release` may destroy this object: no member access below.
}

} // namespace platform
