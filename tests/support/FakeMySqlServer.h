#pragma once
// A tiny stand-in for a MySQL/MariaDB server on 127.0.0.1, for what no real server
// does on request: it asks for a login method of the test's choice and records every
// byte a client sends (to prove a password never arrives), it stops answering
// altogether, as a hung server does, it trickles a chosen part of what it sends one
// byte at a time, or it answers every query with a result of the test's making (of
// any size).
//
// It speaks just enough of the protocol: the greeting (offering TLS or not), the
// client's answer, an optional switch of login method, the caching_sha2_password
// exchange, then OK to every command but COM_QUIT (and the scripted result to
// COM_QUERY, when there is one). Where the login method lets it, it checks the
// client's answer against the account's password.
#include "support/Loopback.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

class FakeMySqlServer {
public:
    // Which login method the server asks for.
    enum class Login {
        Native,             // mysql_native_password (a challenge; the password never travels)
        ClearInGreeting,    // mysql_clear_password named in the greeting
        ClearBySwitch,      // mysql_native_password first, then a switch to mysql_clear_password
        DialogBySwitch,     // a switch to the "dialog" method with a password question
        OldBySwitch,        // a switch to mysql_old_password
        // caching_sha2_password named in the greeting, the fast path: the answer to the
        // nonce is checked, then "fast auth success" and OK (just OK for an empty
        // password); a wrong answer is refused at once (MySQL itself would ask for the
        // password then: see the Full cases).
        Sha2InGreeting,
        Sha2BySwitch,       // a switch to caching_sha2_password with a nonce of its own, then as above
        Sha2FullInGreeting, // caching_sha2_password in the greeting, then "perform full authentication"
        Sha2FullBySwitch,   // a switch to caching_sha2_password, then "perform full authentication"
        Sha256InGreeting,   // sha256_password named in the greeting: the password itself is checked
    };

    // Tls::Offered: the greeting offers TLS, with a self-signed certificate made here.
    enum class Tls { Off, Offered };

    // A part of what the server sends that can be sent slowly.
    enum class Part {
        Nothing,
        Greeting,   // the greeting
        LoginReply, // the OK that ends a login (then carrying a message of some length)
        QueryHead,  // a query result's column count, column definitions and their EOF
        QueryRows,  // its rows and the final EOF
    };

    // A scripted query result: the columns (text columns unless a type is given, e.g.
    // 0x08 for BIGINT) and `rows` rows made by `row(i)`, every value a text.
    struct Column {
        std::string name;
        uint8_t type = 0xfd; // MYSQL_TYPE_VAR_STRING
    };
    struct Result {
        std::vector<Column> columns;
        size_t rows = 0;
        std::function<std::vector<std::string>(size_t)> row;
        // What the result's final EOF announces as following it (more results): a
        // further result of these columns and no rows, or an error of a later statement.
        std::vector<Column> furtherColumns = {};
        bool furtherError = false;
    };

    // `password`: the account's, for the methods that check it.
    explicit FakeMySqlServer(Login login, std::string password = "", Tls tls = Tls::Off)
        : login_(login), password_(std::move(password))
    {
        if (tls == Tls::Offered && !MakeTlsContext())
            return;
        sockaddr_in a{};
        listener_ = testing_support::ListenOnLoopback(16, a);
        if (listener_ < 0)
            return;
        port_ = ntohs(a.sin_port);
        if (::pipe2(wake_, O_CLOEXEC) != 0)
            return;
        thread_ = std::thread([this] { Run(); });
    }

    ~FakeMySqlServer()
    {
        stop_ = true;
        if (wake_[1] >= 0) {
            const char c = 0;
            [[maybe_unused]] auto n = ::write(wake_[1], &c, 1);
        }
        if (thread_.joinable())
            thread_.join();
        for (auto& [fd, conn] : conns_) {
            SSL_free(conn.ssl);
            ::close(fd);
        }
        for (int fd : {listener_, wake_[0], wake_[1]})
            if (fd >= 0)
                ::close(fd);
        SSL_CTX_free(tls_);
    }

    FakeMySqlServer(const FakeMySqlServer&) = delete;
    FakeMySqlServer& operator=(const FakeMySqlServer&) = delete;

    unsigned int Port() const { return port_; }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    // From now on the server neither accepts (the system still completes TCP
    // handshakes into the backlog) nor answers on open connections.
    void Hang() { hung_ = true; }

    // From now on `part` goes out `bytesPerStep` bytes every `perStep` (inside TLS, as
    // a record of that many bytes each); every other part at once.
    void SendSlowly(Part part, std::chrono::milliseconds perStep, size_t bytesPerStep = 1)
    {
        perStepMs_ = perStep.count();
        bytesPerStep_ = bytesPerStep;
        slowPart_ = part;
    }

    // From now on every COM_QUERY is answered with `result` (set before the client
    // connects: the server thread reads it). Its packets are made here, so that even a
    // reply of many megabytes goes out as fast as the client reads.
    void AnswerQueriesWith(Result result)
    {
        result_ = std::move(result);
        resultPackets_ = ResultPackets(1); // a command's reply starts at sequence number 1
    }

    // The greeting is `bytes` long (its server version padded to that), for a greeting
    // larger than a client takes (set before the client connects; below 16 MiB).
    void GreetWith(size_t bytes) { greetingBytes_ = bytes; }

    // From now on the server waits `delay` before it takes part in a client's TLS
    // handshake (its one thread sleeps: nothing else is answered meanwhile).
    void DelayTlsHandshake(std::chrono::milliseconds delay) { tlsDelayMs_ = delay.count(); }

    // From now on every COM_QUERY is answered with a request for the client's local
    // file `path` (LOAD DATA LOCAL INFILE); what the client sends then is recorded like
    // everything else (set before the client connects).
    void AskForLocalFile(std::string path) { localFile_ = std::move(path); }

    // Everything every client has sent so far, concatenated (what arrived inside TLS
    // as decrypted).
    std::string Received() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }

    // The same as it crossed the wire: TLS records encrypted.
    std::string Wire() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return wire_;
    }

    // Logins that got an OK, and COM_CHANGE_USER commands answered.
    int Logins() const { return logins_; }
    int ChangeUsers() const { return changeUsers_; }

private:
    enum class Stage {
        Login,    // awaiting the login answer (or first a request for TLS)
        Switched, // awaiting the answer to a switch of login method
        Password, // caching_sha2_password asked for the password itself
        Commands,
    };

    struct Conn {
        std::string in; // bytes not yet taken as packets
        Stage stage = Stage::Login;
        std::string nonce = kGreetingNonce; // that of the login method in use
        SSL* ssl = nullptr;
        std::string slow; // bytes still to trickle
        size_t slowSent = 0;
        std::chrono::steady_clock::time_point nextByte;
    };

    static constexpr const char* kGreetingNonce = "abcdefghijklmnopqrst"; // 20 bytes
    static constexpr const char* kSwitchNonce = "ZYXWVUTSRQPONMLKJIH1";
    static constexpr uint32_t kClientSsl = 0x00000800;

    static std::string Sha256(const std::string& data)
    {
        unsigned char digest[32];
        unsigned int n = 0;
        EVP_Digest(data.data(), data.size(), digest, &n, EVP_sha256(), nullptr);
        return std::string(reinterpret_cast<const char*>(digest), n);
    }

    // The caching_sha2_password answer for `password` and `nonce`, as the server
    // expects it: SHA256(p) XOR SHA256(SHA256(SHA256(p)) . nonce).
    static std::string Sha2Answer(const std::string& password, const std::string& nonce)
    {
        const std::string once = Sha256(password);
        std::string answer = Sha256(Sha256(once) + nonce);
        for (size_t i = 0; i < answer.size(); ++i)
            answer[i] = static_cast<char>(answer[i] ^ once[i]);
        return answer;
    }

    // A self-signed certificate for 127.0.0.1, made for this server only.
    bool MakeTlsContext()
    {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* cert = X509_new();
        bool ok = key && cert;
        if (ok) {
            ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
            X509_gmtime_adj(X509_getm_notBefore(cert), -60);
            X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
            X509_set_pubkey(cert, key);
            X509_NAME* name = X509_get_subject_name(cert);
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("fake"),
                                       -1, -1, 0);
            X509_set_issuer_name(cert, name);
            tls_ = SSL_CTX_new(TLS_server_method());
            ok = X509_sign(cert, key, EVP_sha256()) > 0 && tls_ && SSL_CTX_use_certificate(tls_, cert) == 1
                && SSL_CTX_use_PrivateKey(tls_, key) == 1;
        }
        X509_free(cert);
        EVP_PKEY_free(key);
        return ok;
    }

    static std::string Packet(uint8_t seq, const std::string& payload)
    {
        std::string p(4, '\0');
        p[0] = static_cast<char>(payload.size() & 0xff);
        p[1] = static_cast<char>((payload.size() >> 8) & 0xff);
        p[2] = static_cast<char>((payload.size() >> 16) & 0xff);
        p[3] = static_cast<char>(seq);
        return p + payload;
    }

    static std::string Le(uint32_t v, int bytes)
    {
        std::string s;
        for (int i = 0; i < bytes; ++i)
            s += static_cast<char>((v >> (8 * i)) & 0xff);
        return s;
    }

    static std::string Ok() { return std::string("\x00\x00\x00\x02\x00\x00\x00", 7); }

    // An OK with a message: long enough to take a while when it is trickled.
    static std::string OkWithMessage()
    {
        return Ok() + LengthEncoded(std::string("Welcome to the fake server, which takes its time over every byte."));
    }

    static std::string LengthEncoded(size_t n)
    {
        if (n < 251)
            return std::string(1, static_cast<char>(n));
        if (n < 65536)
            return "\xfc" + Le(static_cast<uint32_t>(n), 2);
        return "\xfd" + Le(static_cast<uint32_t>(n), 3);
    }

    static std::string LengthEncoded(const std::string& s) { return LengthEncoded(s.size()) + s; }

    static std::string Eof() { return std::string("\xfe\x00\x00\x02\x00", 5); }

    // The scripted result as packets from sequence number `seq`: its head (column
    // count, definitions, EOF) and its rows with the final EOF, and what follows it.
    std::pair<std::string, std::string> ResultPackets(uint8_t seq) const
    {
        std::string head = HeadPackets(result_.columns, seq);
        std::string rows;
        for (size_t i = 0; i < result_.rows; ++i) {
            std::string r;
            for (const std::string& v : result_.row(i))
                r += LengthEncoded(v);
            rows += Packet(seq++, r);
        }
        const bool further = !result_.furtherColumns.empty() || result_.furtherError;
        rows += Packet(seq++, further ? std::string("\xfe\x00\x00\x0a\x00", 5) : Eof()); // 0x08: more results
        if (!result_.furtherColumns.empty()) {
            rows += HeadPackets(result_.furtherColumns, seq);
            rows += Packet(seq++, Eof());
        } else if (result_.furtherError) {
            rows += Packet(seq++, std::string("\xff") + Le(1146, 2) + "#42S02" + "Table 'db.gone' doesn't exist");
        }
        return {std::move(head), std::move(rows)};
    }

    static std::string ColumnDefinition(const Column& col)
    {
        std::string def = LengthEncoded("def") + LengthEncoded("db") + LengthEncoded("t") + LengthEncoded("t")
            + LengthEncoded(col.name) + LengthEncoded(col.name);
        def += '\x0c';
        def += Le(45, 2);   // utf8mb4
        def += Le(1024, 4); // column length
        def += static_cast<char>(col.type);
        def += Le(0, 2); // flags
        def += '\0';     // decimals
        def += Le(0, 2);
        return def;
    }
    // Millions of columns are made in a few seconds: a definition is made again only
    // when its column differs from the one before, and the packets are appended in place.
    static std::string HeadPackets(const std::vector<Column>& columns, uint8_t& seq)
    {
        std::string head = Packet(seq++, LengthEncoded(columns.size()));
        std::string def;
        for (size_t i = 0; i < columns.size(); ++i) {
            const Column& col = columns[i];
            if (i == 0 || col.name != columns[i - 1].name || col.type != columns[i - 1].type)
                def = ColumnDefinition(col);
            if (i == 0)
                head.reserve(head.size() + columns.size() * (4 + def.size()) + 16);
            head += static_cast<char>(def.size() & 0xff);
            head += static_cast<char>((def.size() >> 8) & 0xff);
            head += static_cast<char>((def.size() >> 16) & 0xff);
            head += static_cast<char>(seq++);
            head += def;
        }
        head += Packet(seq++, Eof());
        return head;
    }
    static std::string AccessDenied()
    {
        return std::string("\xff") + Le(1045, 2) + "#28000" + "Access denied for user 'u'@'127.0.0.1' (using password: YES)";
    }

    std::string Greeting() const
    {
        const std::string scramble = kGreetingNonce;
        uint32_t caps = 0x00000001 | 0x00000004 | 0x00000008 | 0x00000200 | 0x00002000 | 0x00008000
            | 0x00010000 | 0x00020000 | 0x00080000 | 0x00200000;
        if (tls_)
            caps |= kClientSsl;
        if (!localFile_.empty())
            caps |= 0x00000080; // CLIENT_LOCAL_FILES: a server that asks for files says it takes them
        std::string g;
        g += '\x0a';
        g += std::string("5.5.5-10.11.0-fake") + '\0';
        g += Le(7, 4);
        g += scramble.substr(0, 8) + '\0';
        g += Le(caps & 0xffff, 2);
        g += '\x2d';
        g += Le(2, 2);
        g += Le(caps >> 16, 2);
        g += static_cast<char>(21);
        g += std::string(10, '\0');
        g += scramble.substr(8) + '\0';
        const char* method = login_ == Login::ClearInGreeting ? "mysql_clear_password"
            : login_ == Login::Sha2InGreeting || login_ == Login::Sha2FullInGreeting ? "caching_sha2_password"
            : login_ == Login::Sha256InGreeting                                       ? "sha256_password"
                                                                                      : "mysql_native_password";
        g += std::string(method) + '\0';
        if (greetingBytes_ > g.size())
            g.insert(1, greetingBytes_ - g.size(), 'v'); // into the server's version
        return Packet(0, g);
    }

    // Sends `bytes`, which belong to `part`: trickled when that part is to go slowly
    // (and after anything still being trickled), else at once.
    void Send(int fd, Conn& c, const std::string& bytes, Part part = Part::Nothing)
    {
        if ((part != Part::Nothing && part == slowPart_) || c.slowSent < c.slow.size()) {
            if (c.slowSent == c.slow.size()) {
                c.slow.clear();
                c.slowSent = 0;
                c.nextByte = std::chrono::steady_clock::now();
            }
            c.slow += bytes;
            return;
        }
        if (c.ssl) {
            SSL_write(c.ssl, bytes.data(), static_cast<int>(bytes.size()));
            return;
        }
        for (size_t sent = 0; sent < bytes.size();) {
            const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return; // the client has gone
            sent += static_cast<size_t>(n);
        }
    }

    // Sends the next trickled byte of every connection whose time has come.
    void Trickle()
    {
        const auto now = std::chrono::steady_clock::now();
        for (auto& [fd, c] : conns_) {
            if (c.slowSent >= c.slow.size() || now < c.nextByte)
                continue;
            const size_t n = std::min<size_t>(bytesPerStep_, c.slow.size() - c.slowSent);
            if (c.ssl)
                SSL_write(c.ssl, c.slow.data() + c.slowSent, static_cast<int>(n)); // one record
            else if (::send(fd, c.slow.data() + c.slowSent, n, MSG_NOSIGNAL) < 0)
                continue; // the client has gone: it is dropped when its socket says so
            c.slowSent += n;
            c.nextByte = now + std::chrono::milliseconds(perStepMs_.load());
        }
    }

    // Keeps the bytes that TLS reads from the socket.
    static long RecordWire(BIO* bio, int operation, const char* data, size_t, int, long, int ret, size_t* processed)
    {
        if (operation == (BIO_CB_READ | BIO_CB_RETURN) && ret > 0 && processed) {
            auto* self = reinterpret_cast<FakeMySqlServer*>(BIO_get_callback_arg(bio));
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->wire_.append(data, *processed);
        }
        return ret;
    }

    // The login answer inside the client's handshake response.
    static std::string AnswerIn(const std::string& response)
    {
        if (response.size() < 32)
            return {};
        const uint32_t caps = static_cast<uint8_t>(response[0]) | (static_cast<uint8_t>(response[1]) << 8)
            | (static_cast<uint8_t>(response[2]) << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(response[3])) << 24);
        size_t pos = response.find('\0', 32); // after the user name
        if (pos == std::string::npos || ++pos >= response.size())
            return {};
        if (!(caps & (0x00200000 | 0x00008000))) // a NUL-terminated answer
            return response.substr(pos, response.find('\0', pos) - pos);
        const size_t len = static_cast<uint8_t>(response[pos]); // answers here are shorter than 251 bytes
        return response.substr(pos + 1, len);
    }

    // The client's answer to the login method in use (greeting or switch).
    bool Answered(int fd, Conn& c, uint8_t seq, const std::string& answer)
    {
        const auto finish = [&](bool accepted, uint8_t okSeq) {
            if (!accepted) {
                Send(fd, c, Packet(okSeq, AccessDenied()));
                return false;
            }
            c.stage = Stage::Commands;
            ++logins_;
            Send(fd, c, Packet(okSeq, slowPart_ == Part::LoginReply ? OkWithMessage() : Ok()), Part::LoginReply);
            return true;
        };
        switch (login_) {
        case Login::Sha2InGreeting:
        case Login::Sha2BySwitch:
            if (password_.empty()) // MySQL takes no answer or a single NUL
                return finish(answer.empty() || answer == std::string(1, '\0'), seq + 1);
            if (answer != Sha2Answer(password_, c.nonce))
                return finish(false, seq + 1);
            Send(fd, c, Packet(seq + 1, "\x01\x03")); // fast auth success
            return finish(true, seq + 2);
        case Login::Sha2FullInGreeting:
        case Login::Sha2FullBySwitch:
            c.stage = Stage::Password;
            Send(fd, c, Packet(seq + 1, "\x01\x04")); // perform full authentication
            return true;
        case Login::Sha256InGreeting:
            return finish(answer == password_ + '\0', seq + 1);
        default:
            return finish(true, seq + 1);
        }
    }

    // Handles one whole packet; false to drop the connection.
    bool Handle(int fd, Conn& c, uint8_t seq, const std::string& payload)
    {
        const bool asksForTls = payload.size() == 32 && (static_cast<uint8_t>(payload[1]) & (kClientSsl >> 8));
        if (c.stage == Stage::Login && tls_ && !c.ssl && asksForTls) {
            // A request for TLS: the handshake, then the login answer inside it.
            timeval limit{5, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            c.ssl = SSL_new(tls_);
            BIO* socket = BIO_new_socket(fd, BIO_NOCLOSE);
            if (!c.ssl || !socket) {
                BIO_free(socket);
                return false;
            }
            if (tlsDelayMs_ > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(tlsDelayMs_.load()));
            BIO_set_callback_ex(socket, RecordWire);
            BIO_set_callback_arg(socket, reinterpret_cast<char*>(this));
            SSL_set_bio(c.ssl, socket, socket);
            return SSL_accept(c.ssl) == 1;
        }
        const auto switchTo = [&](const std::string& method, const std::string& nonce) {
            c.stage = Stage::Switched;
            c.nonce = nonce;
            Send(fd, c, Packet(seq + 1, "\xfe" + method + '\0' + nonce + (nonce.empty() ? "" : std::string(1, '\0'))));
            return true;
        };
        switch (c.stage) {
        case Stage::Login:
            switch (login_) {
            case Login::ClearBySwitch:
                return switchTo("mysql_clear_password", "");
            case Login::DialogBySwitch:
                c.stage = Stage::Switched;
                Send(fd, c, Packet(seq + 1, std::string("\xfe") + "dialog" + '\0' + "\x05Password: "));
                return true;
            case Login::OldBySwitch:
                return switchTo("mysql_old_password", "abcdefgh");
            case Login::Sha2BySwitch:
            case Login::Sha2FullBySwitch:
                return switchTo("caching_sha2_password", kSwitchNonce);
            default:
                return Answered(fd, c, seq, AnswerIn(payload));
            }
        case Stage::Switched:
            return Answered(fd, c, seq, payload);
        case Stage::Password:
            if (payload != password_ + '\0') {
                Send(fd, c, Packet(seq + 1, AccessDenied()));
                return false;
            }
            c.stage = Stage::Commands;
            ++logins_;
            Send(fd, c, Packet(seq + 1, Ok()));
            return true;
        case Stage::Commands:
            break;
        }
        const uint8_t command = payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
        if (command == 0x01) // COM_QUIT
            return false;
        if (command == 0x11)
            ++changeUsers_;
        if (command == 0x03 && !localFile_.empty()) { // COM_QUERY
            Send(fd, c, Packet(seq + 1, "\xfb" + localFile_));
            return true;
        }
        if (command == 0x03 && !result_.columns.empty()) { // COM_QUERY
            Send(fd, c, resultPackets_.first, Part::QueryHead);
            Send(fd, c, resultPackets_.second, Part::QueryRows);
            return true;
        }
        Send(fd, c, Packet(seq + 1, Ok()));
        return true;
    }

    void Drop(int fd)
    {
        SSL_free(conns_[fd].ssl);
        ::close(fd);
        conns_.erase(fd);
    }

    void Run()
    {
        while (!stop_) {
            std::vector<pollfd> fds{{wake_[0], POLLIN, 0}};
            if (!hung_) {
                fds.push_back({listener_, POLLIN, 0});
                for (auto& [fd, conn] : conns_)
                    fds.push_back({fd, POLLIN, 0});
            }
            bool trickling = false;
            for (const auto& [fd, conn] : conns_)
                trickling = trickling || conn.slowSent < conn.slow.size();
            const int ready = ::poll(fds.data(), fds.size(), trickling ? 5 : 50);
            if (stop_ || hung_)
                continue;
            Trickle();
            if (ready <= 0)
                continue;
            for (size_t i = 1; i < fds.size(); ++i) {
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                if (fds[i].fd == listener_) {
                    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                    if (fd >= 0) {
                        conns_[fd] = Conn{};
                        Send(fd, conns_[fd], Greeting(), Part::Greeting);
                    }
                    continue;
                }
                Read(fds[i].fd);
            }
        }
    }

    void Read(int fd)
    {
        Conn& c = conns_[fd];
        char buf[4096];
        std::string bytes;
        do {
            const ssize_t n = c.ssl ? SSL_read(c.ssl, buf, sizeof buf) : ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) {
                Drop(fd);
                return;
            }
            bytes.append(buf, static_cast<size_t>(n));
        } while (c.ssl && SSL_pending(c.ssl) > 0);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            received_ += bytes;
            if (!c.ssl)
                wire_ += bytes;
        }
        c.in += bytes;
        while (c.in.size() >= 4) {
            const size_t len = static_cast<uint8_t>(c.in[0]) | (static_cast<uint8_t>(c.in[1]) << 8)
                | (static_cast<size_t>(static_cast<uint8_t>(c.in[2])) << 16);
            if (c.in.size() < 4 + len)
                break;
            const auto seq = static_cast<uint8_t>(c.in[3]);
            const std::string payload = c.in.substr(4, len);
            c.in.erase(0, 4 + len);
            if (!Handle(fd, c, seq, payload)) {
                Drop(fd);
                return;
            }
        }
    }

    Login login_;
    std::string password_;
    std::atomic<Part> slowPart_{Part::Nothing};
    std::atomic<long long> perStepMs_{0};
    std::atomic<size_t> bytesPerStep_{1};
    Result result_;
    std::pair<std::string, std::string> resultPackets_; // its head, its rows
    std::string localFile_;
    size_t greetingBytes_ = 0;
    std::atomic<long long> tlsDelayMs_{0};
    SSL_CTX* tls_ = nullptr;
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    unsigned int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> hung_{false};
    std::atomic<int> logins_{0};
    std::atomic<int> changeUsers_{0};
    mutable std::mutex mutex_;
    std::string received_;
    std::string wire_;
    std::map<int, Conn> conns_; // only the server thread touches these
};

// A TCP relay on 127.0.0.1 in front of a server (the MariaDB test server, or a fake
// one): what a client sends goes on at once, and so does what the server sends until
// Slow() is called; from then on the server's bytes reach the client `bytesPerStep`
// every `perStep`, whatever they are (TLS records too). So a server that trickles its
// replies can be made of any server, TLS included.
class SlowRelay {
public:
    explicit SlowRelay(unsigned int targetPort) : target_(targetPort)
    {
        sockaddr_in a{};
        listener_ = testing_support::ListenOnLoopback(16, a);
        if (listener_ < 0)
            return;
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }

    ~SlowRelay()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        for (auto& p : pairs_) {
            ::close(p.client);
            ::close(p.server);
        }
        ::close(listener_);
    }

    SlowRelay(const SlowRelay&) = delete;
    SlowRelay& operator=(const SlowRelay&) = delete;

    std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

    // `fastFirst`: how many of the server's bytes from now on still pass at once (for
    // instance its greeting, so that the TLS handshake after it goes slowly).
    void Slow(std::chrono::milliseconds perStep, size_t bytesPerStep = 1, size_t fastFirst = 0)
    {
        perStepMs_ = perStep.count();
        bytesPerStep_ = bytesPerStep;
        fastFirst_ = fastFirst;
        slow_ = true;
    }

private:
    struct Pair {
        int client = -1;
        int server = -1;
        std::string toClient; // the server's bytes not yet passed on
        std::chrono::steady_clock::time_point nextStep;
        bool serverDone = false; // the server has closed its end
        bool closed = false;
    };

    static bool SendAll(int fd, const char* data, size_t size)
    {
        for (size_t sent = 0; sent < size;) {
            const auto n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            sent += static_cast<size_t>(n);
        }
        return true;
    }

    void Accept()
    {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<uint16_t>(target_));
        if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        Pair p;
        p.client = client;
        p.server = server;
        pairs_.push_back(std::move(p));
    }

    // Passes on what the server sent: all of it, or the next step's bytes when slow.
    void PassOn(Pair& p)
    {
        if (p.toClient.empty())
            return;
        size_t n = p.toClient.size();
        if (slow_ && fastFirst_ > 0) {
            n = std::min(n, fastFirst_.load());
            fastFirst_ -= n;
        } else if (slow_) {
            const auto now = std::chrono::steady_clock::now();
            if (now < p.nextStep)
                return;
            n = std::min(n, bytesPerStep_.load());
            p.nextStep = now + std::chrono::milliseconds(perStepMs_.load());
        }
        if (!SendAll(p.client, p.toClient.data(), n))
            p.closed = true;
        p.toClient.erase(0, n);
    }

    void Run()
    {
        while (!stop_) {
            std::vector<pollfd> fds{{listener_, POLLIN, 0}};
            for (const auto& p : pairs_) {
                fds.push_back({p.client, POLLIN, 0});
                fds.push_back({p.serverDone ? -1 : p.server, POLLIN, 0});
            }
            ::poll(fds.data(), fds.size(), slow_ ? 5 : 20);
            if (fds[0].revents & POLLIN)
                Accept();
            for (size_t i = 0; i + 1 < fds.size(); i += 2) {
                Pair& p = pairs_[i / 2];
                char buf[65536];
                if (fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const auto n = ::recv(p.client, buf, sizeof buf, 0);
                    if (n <= 0 || !SendAll(p.server, buf, static_cast<size_t>(n)))
                        p.closed = true;
                }
                if (fds[i + 2].revents & (POLLIN | POLLHUP | POLLERR)) {
                    const auto n = ::recv(p.server, buf, sizeof buf, 0);
                    if (n <= 0)
                        p.serverDone = true;
                    else
                        p.toClient.append(buf, static_cast<size_t>(n));
                }
            }
            for (auto& p : pairs_) {
                PassOn(p);
                p.closed = p.closed || (p.serverDone && p.toClient.empty());
            }
            for (auto it = pairs_.begin(); it != pairs_.end();) {
                if (it->closed) {
                    ::close(it->client);
                    ::close(it->server);
                    it = pairs_.erase(it);
                } else {
                    ++it;
                }
            }
        }
    }

    unsigned int target_;
    int listener_ = -1;
    unsigned int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> slow_{false};
    std::atomic<long long> perStepMs_{0};
    std::atomic<size_t> bytesPerStep_{1};
    std::atomic<size_t> fastFirst_{0};
    std::vector<Pair> pairs_; // only the relay's thread touches these
    std::thread thread_;
};

} // namespace testsupport
