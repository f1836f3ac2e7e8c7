#include "platform/db/MySQLCommunityServer.h"

#include "platform/db/ServerAddress.h"
#include "platform/db/TableNames.h"
#include "platform/db/TypeCodes.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysql/plugin_auth.h>
#include <mysqld_error.h>

#include <poll.h>
#include <sys/socket.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <algorithm>
#include <cstdarg>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <tuple>

extern "C" struct st_mysql_client_plugin* STDCALL mysql_client_register_plugin(MYSQL* mysql,
                                                                              struct st_mysql_client_plugin* plugin);

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// Time-outs in seconds: connecting (a pooled session's re-authentication included),
// and each read or write of a query. A test may shorten them.
struct Timeouts {
    unsigned int connect = 5;
    unsigned int read = 10;
    unsigned int write = 10;
};

Timeouts& CurrentTimeouts()
{
    static Timeouts t;
    return t;
}

// Every byte a server sends is untrusted, and the time-outs above bound only each
// single read: a server may send a byte just within each of them for as long as it
// likes. So every exchange has a bound on the whole of it as well:
//  - a new session's login (TCP, TLS, greeting, login method): connect + read seconds;
//    a pooled session's re-authentication: connect seconds;
//  - a query, up to the head of its reply (the column definitions): read seconds;
//  - the rows: once the reply has taken read seconds, at least kLeastRate bytes per
//    second must arrive in every further span of read seconds (as a transfer's
//    low-speed limit does), so that a large result on a slow line is read to its end
//    while a trickle is given up;
//  - a whole reply, from sending the query to its last result: kReplyTimes times
//    read seconds (60 s), so that not even a steady stream holds the program longer;
//  - what a result costs once kept: at most kMaxStoredBytes (see ResultCost).
constexpr uint64_t kLeastRate = 1024; // bytes per second
constexpr unsigned int kReplyTimes = 6;
constexpr uint64_t kMaxStoredBytes = uint64_t{64} << 20;
// The largest packet the library takes from a server: it sets aside a packet's whole
// announced length at once, and keeps that buffer for as long as the session lives
// (pooled sessions too). A row of a schema query is a few hundred bytes.
constexpr unsigned long kMaxPacket = 4ul << 20;

// Login methods. Used on any connection: those that never put the password on the
// wire, neither in clear nor in a form the other end can undo: challenge and response
// (mysql_native_password), a signature (client_ed25519), Kerberos
// (auth_gssapi_client). Those that may send the password itself are replaced by
// versions of this program that send it only on a TLS-encrypted connection (see
// AllowedLoginMethods): mysql_clear_password; dialog, which PAM accounts use;
// sha256_password; and caching_sha2_password (MySQL 8's default), whose first answer
// is a challenge and response, and which sends the password itself only when the
// server asks for it. The library's own versions of the last two would, over a plain
// connection, encrypt the password with an RSA key that the server hands over
// unauthenticated, so that a server posing as the real one could read it: this
// program never asks for nor uses that key. Any other method (mysql_old_password, for
// instance) is refused.
constexpr const char* kLoginMethodsWithoutPassword = "mysql_native_password,client_ed25519,auth_gssapi_client";

// Everything that identifies a pooled session, apart from the password. The password
// is not part of the key and is not kept by the pool: a session is only ever handed
// out after the server has accepted the password of the Connect that takes it
// (change-user), so a wrong or outdated password fails exactly as on a new
// connection, and the pool holds no copy of any password in plain text or in a form
// that could be tried offline. (The client library keeps its own copy inside each
// open session, as for any open connection.)
struct Key {
    std::string host;          // as given to the library ("localhost" for an empty host with a port)
    unsigned int port = 0;     // 0: the library's default
    bool tcp = false;          // a port was written: TCP even to "localhost"
    std::string user;
    std::string database;

    bool operator==(const Key& o) const
    {
        return std::tie(host, port, tcp, user, database) == std::tie(o.host, o.port, o.tcp, o.user, o.database);
    }
};

} // namespace

struct MySQLCommunityServer::Connection {
    MYSQL* mysql = nullptr;
    Key key;
    // False once the connection may carry session state of its own (a query given to
    // SQLSelect) or has lost the server: it is then closed instead of pooled.
    bool reusable = true;
    Clock::time_point idleSince;
    // Why the connection was given up in the middle of an exchange ("" while it is
    // sound): the rest of that reply is never read, so nothing else is asked on it.
    std::string givenUp;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        if (mysql)
            mysql_close(mysql);
    }
};

namespace {

using ConnectionPtr = std::unique_ptr<MySQLCommunityServer::Connection>;

// Connecting costs a TCP (and TLS) handshake and an authentication, and the program
// opens a new connection for every table it compares. So Close hands the physical
// session to this process-wide pool of idle sessions, and Connect takes one back for
// the same host, port, user and database, then re-authenticates it with the user name
// and password of this Connect (COM_CHANGE_USER: one round trip). Why that can never
// let in a login the server would refuse, nor change a result:
//  - the server checks the credentials anew, as for a new connection: a changed
//    password, a locked or dropped account, a missing database or a revoked grant is
//    refused with the server's own message, and the session is then discarded;
//  - change-user also resets the session (variables, temporary tables, default
//    database), so nothing of an earlier use carries over; nothing read from the
//    database is cached, every schema call asks the server;
//  - the login-method rules are those the session was opened with, and a session that
//    allows a method revealing the password is always TLS-encrypted (see Open).
// A session idle for longer than kMaxIdleTime is not reused (a firewall may have dropped
// it without a word); one that does not answer within the connect time-out fails the
// Connect with that message rather than adding a second time-out.
// Every session a connection object lets go of comes here, also one that is not to be
// reused (it is closed). At exit the idle sessions are closed (CloseAll); a session
// returned after that is left to the system.
class ConnectionPool {
public:
    static constexpr auto kMaxIdleTime = std::chrono::seconds(60);

    ConnectionPtr Take(const Key& key)
    {
        std::list<ConnectionPtr> expired; // closed after the lock is released
        ConnectionPtr found;
        std::lock_guard<std::mutex> lock(mutex_);
        const auto now = Clock::now();
        for (auto it = idle_.begin(); it != idle_.end();) {
            if (now - (*it)->idleSince > kMaxIdleTime) {
                expired.push_back(std::move(*it));
                it = idle_.erase(it);
            } else if (!found && (*it)->key == key) {
                found = std::move(*it);
                it = idle_.erase(it);
            } else {
                ++it;
            }
        }
        return found;
    }

    void Give(ConnectionPtr c)
    {
        std::list<ConnectionPtr> closed; // closed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            // The process is ending and the client library, with the TLS library under
            // it, may have been cleaned up already: the session is not closed through
            // them. The system closes its socket when the process ends.
            static_cast<void>(c.release());
            return;
        }
        if (!c->reusable) {
            closed.push_back(std::move(c));
            return;
        }
        c->idleSince = Clock::now();
        size_t sameKey = 0;
        for (const auto& i : idle_)
            sameKey += i->key == c->key ? 1 : 0;
        if (sameKey >= kMaxIdlePerKey) {
            closed.push_back(std::move(c));
            return;
        }
        idle_.push_front(std::move(c));
        while (idle_.size() > kMaxIdle) {
            closed.push_back(std::move(idle_.back()));
            idle_.pop_back();
        }
    }

    // Closes the idle sessions; a session returned from now on is left open (see Give).
    void CloseAll()
    {
        std::list<ConnectionPtr> closed; // closed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        closed.swap(idle_);
    }

private:
    static constexpr size_t kMaxIdlePerKey = 4;
    static constexpr size_t kMaxIdle = 16;
    std::mutex mutex_;
    std::list<ConnectionPtr> idle_; // most recently returned first
    bool closing_ = false;
};

// The pool is never destroyed: a connection object returns its session to it whenever
// it is closed or destroyed, which may be in a static destructor that runs after every
// destructor of this file (a connection object made before the pool, at namespace
// scope, is destroyed after it). What the pool holds is closed at exit instead, by
// `closer`. The client library is set up before `closer` exists, so that `closer` runs
// before the exit handlers that the library (and the TLS library under it) register,
// and the sessions close while both work. A session returned after `closer` has run
// (by a connection object destroyed after it) is left to the system (see Give); a
// program closes its connections before it returns from main to have every session
// closed properly.
ConnectionPool& Pool()
{
    static ConnectionPool& pool = *[] {
        mysql_library_init(0, nullptr, nullptr);
        return new ConnectionPool;
    }();
    static const struct Closer {
        ~Closer() { pool.CloseAll(); }
    } closer;
    return pool;
}

// A client login method as the library takes it: the layout of
// st_mysql_client_plugin_AUTHENTICATION of mysql/client_plugin.h (that header needs
// another one that the development package does not ship).
struct LoginMethodPlugin {
    int type;
    unsigned int interfaceVersion;
    const char* name;
    const char* author;
    const char* desc;
    unsigned int version[3];
    const char* license;
    void* mysqlApi;
    int (*init)(char*, size_t, int, va_list);
    int (*deinit)();
    int (*options)(const char*, const void*);
    int (*authenticateUser)(MYSQL_PLUGIN_VIO* vio, MYSQL* mysql);
};
constexpr int kAuthenticationPlugin = 2;              // MYSQL_CLIENT_AUTHENTICATION_PLUGIN
constexpr unsigned int kAuthenticationInterface = 0x0100; // its interface version

// Set by a guarded login method that refused to send the password on this thread's
// connection attempt.
thread_local bool passwordWithheld = false;

// Does what a login method sends now go inside TLS? Yes on an encrypted session. Also
// before the client's first login packet when the server offered TLS: a login method
// named in the server's greeting runs before TLS starts, and the library starts it
// (asked to by Open) just before it sends that method's first packet, or fails the
// connection.
bool Encrypted(MYSQL* m)
{
    return mysql_get_ssl_cipher(m) != nullptr || (m->options.use_ssl && (m->server_capabilities & CLIENT_SSL));
}

int Withhold(MYSQL* m)
{
    passwordWithheld = true;
    static const char message[] = "the password is sent only over an encrypted connection";
    m->net.last_errno = CR_AUTH_PLUGIN_ERR;
    std::snprintf(m->net.last_error, sizeof m->net.last_error, "%s", message);
    return CR_ERROR;
}

int SendPassword(MYSQL_PLUGIN_VIO* vio, MYSQL* m)
{
    const char* password = m->passwd ? m->passwd : "";
    return vio->write_packet(vio, reinterpret_cast<const unsigned char*>(password),
                             static_cast<int>(std::strlen(password)) + 1)
        ? CR_ERROR
        : CR_OK;
}

// mysql_clear_password and sha256_password: the password as it is, only over TLS.
// (The nonce that sha256_password is given is needed only to encrypt the password
// without TLS, which this program does not do.)
int PasswordOverTls(MYSQL_PLUGIN_VIO* vio, MYSQL* m)
{
    return Encrypted(m) ? SendPassword(vio, m) : Withhold(m);
}

constexpr int kNonceLength = 20;

QByteArray Sha256(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

// The answer of caching_sha2_password to the server's nonce: SHA256(password) XOR
// SHA256(SHA256(SHA256(password)) . nonce). The server can check it against what it
// stores, and no one who reads it learns the password or what the server stores. An
// empty password is answered with a single NUL, which MySQL takes as no password.
QByteArray Sha2Answer(const char* password, const QByteArray& nonce)
{
    if (!*password)
        return QByteArray(1, '\0');
    const QByteArray once = Sha256(QByteArray(password));
    QByteArray answer = Sha256(Sha256(once) + nonce);
    for (qsizetype i = 0; i < answer.size(); ++i)
        answer[i] = static_cast<char>(answer[i] ^ once[i]);
    return answer;
}

// caching_sha2_password. The library hands over the nonce of the greeting or of the
// switch request as 20 bytes with a trailing NUL (or without it), and each "more
// data" packet of the server without its leading 0x01. After the answer the server
// says "fast auth success" (3; its OK follows), or "perform full authentication" (4):
// then it wants the password itself, which is sent only over TLS. Without TLS the
// library's own version would ask for the server's RSA key and encrypt the password
// with it; this one never does.
int CachingSha2(MYSQL_PLUGIN_VIO* vio, MYSQL* m)
{
    constexpr unsigned char kFastAuthSuccess = 3;
    constexpr unsigned char kPerformFullAuthentication = 4;
    unsigned char* packet = nullptr;
    int n = vio->read_packet(vio, &packet);
    if (n < 0)
        return CR_ERROR;
    if (!packet || n < kNonceLength || n > kNonceLength + 1 || (n > kNonceLength && packet[kNonceLength] != 0))
        return CR_SERVER_HANDSHAKE_ERR;
    const QByteArray answer =
        Sha2Answer(m->passwd ? m->passwd : "", QByteArray(reinterpret_cast<const char*>(packet), kNonceLength));
    if (vio->write_packet(vio, reinterpret_cast<const unsigned char*>(answer.constData()),
                          static_cast<int>(answer.size())))
        return CR_ERROR;
    n = vio->read_packet(vio, &packet);
    if (n < 0)
        return CR_ERROR; // the server's refusal is in the connection's error
    if (n == 0 || !packet)
        return CR_SERVER_HANDSHAKE_ERR;
    if (packet[0] == 0x00 || packet[0] == 0xfe)
        return CR_OK_HANDSHAKE_COMPLETE; // the server's answer (OK or a switch), read here
    if (n == 1 && packet[0] == kFastAuthSuccess)
        return CR_OK;
    if (n == 1 && packet[0] == kPerformFullAuthentication)
        return PasswordOverTls(vio, m);
    return CR_SERVER_HANDSHAKE_ERR;
}

// dialog: the server asks questions; only password questions are answered (with the
// password), and only over TLS. A program without a terminal cannot ask the user
// anything else. A first read without a question (the server waits for the client to
// speak first) is answered with the password too.
int DialogOverTls(MYSQL_PLUGIN_VIO* vio, MYSQL* m)
{
    if (!Encrypted(m))
        return Withhold(m);
    for (bool first = true;; first = false) {
        unsigned char* packet = nullptr;
        const int n = vio->read_packet(vio, &packet);
        if (n < 0)
            return CR_ERROR; // the server's refusal is in the connection's error
        if (n == 0 || !packet) {
            if (!first)
                return CR_ERROR;
            if (SendPassword(vio, m) != CR_OK)
                return CR_ERROR;
            continue;
        }
        const unsigned char question = packet[0];
        if (question == 0x00 || question == 0xfe)
            return CR_OK_HANDSHAKE_COMPLETE; // the server's answer (OK or a switch), read here
        if ((question >> 1) != 2) {
            std::snprintf(m->net.last_error, sizeof m->net.last_error, "%s",
                          "the server asks a login question other than the password");
            m->net.last_errno = CR_AUTH_PLUGIN_ERR;
            return CR_ERROR;
        }
        if (SendPassword(vio, m) != CR_OK)
            return CR_ERROR;
        if (question & 0x01)
            return CR_OK; // that was the last question: the library reads the answer
    }
}

LoginMethodPlugin clearPasswordPlugin = {
    kAuthenticationPlugin, kAuthenticationInterface, "mysql_clear_password",
    "Korvath Brelvo", "The password in clear text, only over TLS", {1, 0, 0}, "", nullptr, nullptr, nullptr, nullptr,
    PasswordOverTls};

LoginMethodPlugin dialogPlugin = {
    kAuthenticationPlugin, kAuthenticationInterface, "dialog",
    "Korvath Brelvo", "Password questions, answered only over TLS", {1, 0, 0}, "", nullptr, nullptr, nullptr, nullptr,
    DialogOverTls};

LoginMethodPlugin sha256Plugin = {
    kAuthenticationPlugin, kAuthenticationInterface, "sha256_password",
    "Korvath Brelvo", "The password, only over TLS (no RSA key)", {1, 0, 0}, "", nullptr, nullptr, nullptr, nullptr,
    PasswordOverTls};

LoginMethodPlugin cachingSha2Plugin = {
    kAuthenticationPlugin, kAuthenticationInterface, "caching_sha2_password",
    "Korvath Brelvo", "SHA-256 challenge; the password itself only over TLS (no RSA key)", {1, 0, 0}, "", nullptr,
    nullptr, nullptr, nullptr, CachingSha2};

// The allowed login methods: those above, plus the guarded ones that could be put in
// place of the library's own (a method the library has already loaded stays out).
const std::string& AllowedLoginMethods()
{
    static const std::string methods = [] {
        mysql_library_init(0, nullptr, nullptr);
        std::string list = kLoginMethodsWithoutPassword;
        MYSQL* m = mysql_init(nullptr);
        for (auto* plugin : {&clearPasswordPlugin, &dialogPlugin, &sha256Plugin, &cachingSha2Plugin}) {
            if (m && mysql_client_register_plugin(m, reinterpret_cast<st_mysql_client_plugin*>(plugin)))
                list += std::string(",") + plugin->name;
        }
        if (m)
            mysql_close(m);
        return list;
    }();
    return methods;
}

// The server as written in the panel (see ServerAddress.h). False for a bad address.
// `hasPort` tells whether a port was written.
bool SplitHost(const std::string& text, std::string& host, unsigned int& port, bool& hasPort, std::string& error)
{
    ServerAddress address;
    if (!ParseServerAddress(text, "host", address, error))
        return false;
    host = address.host;
    port = address.port;
    hasPort = address.hasPort;
    // The library takes "localhost" (and no host) as its local socket, whatever the
    // port; with a port written the connection goes over TCP to the local machine.
    if (hasPort && host.empty())
        host = "localhost";
    return true;
}

// The address as the user reads it: "host:port", "[v6]:port".
std::string Address(const Key& key)
{
    const unsigned int port = key.port ? key.port : MYSQL_PORT;
    return ServerAddress::Display(key.host.empty() ? "localhost" : key.host, port);
}

// Reached over TCP (not the local socket)?
bool OverTcp(const Key& key)
{
    return key.tcp || (!key.host.empty() && key.host != "localhost");
}

std::string Literal(MYSQL* m, const std::string& s)
{
    std::string out(s.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(m, out.data(), s.data(), static_cast<unsigned long>(s.size()));
    out.resize(n == static_cast<unsigned long>(-1) ? 0 : n);
    return "'" + out + "'";
}

bool IsConnectionLost(unsigned int err)
{
    return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR
        || err == CR_CONN_HOST_ERROR || err == CR_ERR_NET_READ || err == CR_ERR_NET_WRITE;
}

// The message of a failed connect: the server's own words, except where the library
// gives only a number for "nobody there".
std::string ConnectError(MYSQL* m, const Key& key)
{
    const unsigned int err = mysql_errno(m);
    if (OverTcp(key) && (err == CR_CONNECTION_ERROR || err == CR_CONN_HOST_ERROR))
        return "Nothing answers at " + Address(key) + ": no database server accepts connections at that address"
               " and port (" + mysql_error(m) + ").";
    return mysql_error(m);
}

std::string PasswordWithheldMessage(const Key& key);
std::string LoginMethodRefusedMessage(const Key& key);

// The message of a failed connect or re-authentication.
std::string LoginError(MYSQL* m, const Key& key)
{
    if (passwordWithheld)
        return PasswordWithheldMessage(key);
    if (mysql_errno(m) == CR_PLUGIN_NOT_ALLOWED)
        return LoginMethodRefusedMessage(key);
    return ConnectError(m, key);
}

std::string NoAnswerMessage(const Key& key, unsigned int seconds = CurrentTimeouts().connect)
{
    return "The server at " + Address(key) + " did not answer within " + std::to_string(seconds) + " seconds.";
}

std::string SlowLoginMessage(const Key& key, unsigned int seconds)
{
    return "The server at " + Address(key) + " answers too slowly: the login did not end within "
        + std::to_string(seconds) + " seconds.";
}

std::string SlowReplyMessage(const Key& key, const std::string& how)
{
    return "The server at " + Address(key) + " sent its reply too slowly (" + how
        + "); the connection was given up.";
}

std::string TooLargeMessage(const Key& key, uint64_t rows)
{
    return "The server at " + Address(key) + " sent a result too large to keep (more than "
        + std::to_string(kMaxStoredBytes >> 20) + " MiB once stored, reached after " + std::to_string(rows)
        + " rows); the rest was not read and the connection was given up.";
}

// Waits for the socket as the suspended non-blocking call asks (`status`, as its
// _start or _cont returned) and continues it with `resume(ready)` until the call ends
// (status 0: true) or `deadline` has passed (false; the call stays suspended).
// `libraryTimedOut` is set when the library's own time-out of one read or write ran
// out (the call then ends with an error).
template <class Resume>
bool Await(MYSQL* m, int& status, Clock::time_point deadline, bool& libraryTimedOut, Resume&& resume)
{
    while (status != 0) {
        const auto now = Clock::now();
        if (now >= deadline)
            return false; // never earlier: a caller may rely on the deadline having passed
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        int wait = static_cast<int>(std::min<long long>(left, 1 << 30));
        // Whose limit ends this wait: the library's time-out, or the deadline.
        bool libraryLimit = false;
        if (status & MYSQL_WAIT_TIMEOUT) {
            const auto limit = static_cast<long long>(mysql_get_timeout_value_ms(m));
            if (limit <= wait) {
                wait = static_cast<int>(limit);
                libraryLimit = true;
            }
        }
        pollfd p{mysql_get_socket(m), 0, 0};
        if (status & MYSQL_WAIT_READ)
            p.events |= POLLIN;
        if (status & MYSQL_WAIT_WRITE)
            p.events |= POLLOUT;
        if (status & MYSQL_WAIT_EXCEPT)
            p.events |= POLLPRI;
        const int n = ::poll(&p, 1, wait);
        if (n < 0 && errno == EINTR)
            continue;
        int ready = 0;
        if (n == 0) {
            if (!libraryLimit)
                continue; // the deadline is checked above
            ready = MYSQL_WAIT_TIMEOUT;
            libraryTimedOut = true;
        } else {
            if (p.revents & (POLLIN | POLLHUP | POLLERR))
                ready |= MYSQL_WAIT_READ;
            if (p.revents & (POLLOUT | POLLHUP | POLLERR))
                ready |= MYSQL_WAIT_WRITE;
            if (p.revents & POLLPRI)
                ready |= MYSQL_WAIT_EXCEPT;
        }
        status = resume(ready);
    }
    return true;
}

std::string PasswordWithheldMessage(const Key& key)
{
    return "The server at " + Address(key) + " asks for a login method that sends the password itself, on a"
           " connection that is not encrypted (TLS): the password was not sent.";
}

std::string LoginMethodRefusedMessage(const Key& key)
{
    // The library's own text may misquote the method's name, so it is not shown.
    return "The server at " + Address(key) + " asks for a login method that this program does not use, because"
           " it could reveal the password (mysql_old_password, for instance).";
}

// Opens a new session: TLS when the server offers it, the allowed login methods only.
// The whole login ends within connect + read seconds; `late` tells when it did not
// (the session is then not usable).
ConnectionPtr Open(const Key& key, const std::string& password, bool& late)
{
    late = false;
    const std::string& methods = AllowedLoginMethods();
    auto c = std::make_unique<MySQLCommunityServer::Connection>();
    c->key = key;
    c->mysql = mysql_init(nullptr);
    if (!c->mysql)
        return c;
    MYSQL* m = c->mysql;
    const Timeouts& t = CurrentTimeouts();
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &t.connect);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t.read);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t.write);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &kMaxPacket);
    // A server may answer any query by naming a file of ours for the client to send
    // (LOAD DATA LOCAL INFILE). The program reads schemas and never sends files.
    const unsigned int noLocalFiles = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
    // Every exchange is driven through the non-blocking calls, so that a deadline can
    // bound the whole of it (see Await).
    mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
    if (key.tcp) {
        const unsigned int tcp = MYSQL_PROTOCOL_TCP;
        mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
    }
    // TLS whenever the server offers it. The server's certificate is not verified
    // (there is no place to configure a CA): TLS keeps the session from being read on
    // the way, not from a server that pretends to be another.
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    const my_bool noVerify = 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &noVerify);
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str());
    const auto deadline = Clock::now() + std::chrono::seconds(t.connect + t.read);
    MYSQL* connected = nullptr;
    bool libraryTimedOut = false;
    int status = mysql_real_connect_start(&connected, m, key.host.empty() ? nullptr : key.host.c_str(),
                                          key.user.c_str(), password.c_str(),
                                          key.database.empty() ? nullptr : key.database.c_str(), key.port, nullptr, 0);
    if (!Await(m, status, deadline, libraryTimedOut,
               [&](int ready) { return mysql_real_connect_cont(&connected, m, ready); })) {
        late = true;
        c->givenUp = SlowLoginMessage(key, t.connect + t.read);
        ::shutdown(mysql_get_socket(m), SHUT_RDWR);
    } else if (!connected && libraryTimedOut && mysql_errno(m) == CR_SERVER_LOST) {
        // One read ran out of time (the library's words would only say "system error: 11").
        late = true;
        c->givenUp = "The server at " + Address(key) + " stopped answering during the login.";
    }
    if (!connected)
        c->reusable = false;
    return c;
}

enum class ReAuth { Accepted, Refused, Lost, NoAnswer };

// Re-authenticates a pooled session with this Connect's credentials (COM_CHANGE_USER,
// which also selects the database and resets the session), waiting no longer than
// `deadline`.
ReAuth ReAuthenticate(MySQLCommunityServer::Connection& c, const std::string& password, Clock::time_point deadline)
{
    MYSQL* m = c.mysql;
    my_bool failed = 0;
    bool timedOut = false; // the library's own time-out ran out
    int status = mysql_change_user_start(&failed, m, c.key.user.c_str(), password.c_str(),
                                         c.key.database.empty() ? nullptr : c.key.database.c_str());
    if (!Await(m, status, deadline, timedOut, [&](int ready) { return mysql_change_user_cont(&failed, m, ready); }))
        return ReAuth::NoAnswer;
    if (!failed)
        return ReAuth::Accepted;
    if (!IsConnectionLost(mysql_errno(m)))
        return ReAuth::Refused;
    return timedOut ? ReAuth::NoAnswer : ReAuth::Lost;
}

Variant FieldValue(const MYSQL_FIELD& f, const char* data, unsigned long len)
{
    if (!data)
        return Variant();
    const char* end = data + len;
    switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
        int64_t v = 0;
        const auto res = std::from_chars(data, end, v);
        if (res.ec == std::errc() && res.ptr == end)
            return Variant(v);
        break; // an unsigned value above the int64 range stays text
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
        double v = 0;
        const auto res = std::from_chars(data, end, v);
        if (res.ec == std::errc() && res.ptr == end)
            return Variant(v);
        break;
    }
    default:
        break;
    }
    return Variant(std::string(data, len));
}

} // namespace

MySQLCommunityServer::MySQLCommunityServer() = default;

MySQLCommunityServer::~MySQLCommunityServer()
{
    ReleaseConnection();
}

void MySQLCommunityServer::SetTimeoutsForTesting(unsigned int connectSeconds, unsigned int readSeconds)
{
    CurrentTimeouts() = Timeouts{connectSeconds, readSeconds, readSeconds};
}

bool MySQLCommunityServer::Connect()
{
    ReleaseConnection();
    ClearError();

    Key key;
    std::string error;
    if (!SplitHost(Host(), key.host, key.port, key.tcp, error)) {
        SetError(error);
        return false;
    }
    key.user = UserName();
    key.database = DatabaseName();
    const std::string& password = Password();

    // A pooled session, once the server has accepted this Connect's credentials on it.
    passwordWithheld = false;
    const auto deadline = Clock::now() + std::chrono::seconds(CurrentTimeouts().connect);
    while (ConnectionPtr c = Pool().Take(key)) {
        switch (ReAuthenticate(*c, password, deadline)) {
        case ReAuth::Accepted:
            conn_ = std::move(c);
            return true;
        case ReAuth::Refused:
            SetError(LoginError(c->mysql, key));
            return false;
        case ReAuth::NoAnswer:
            SetError(NoAnswerMessage(key));
            return false;
        case ReAuth::Lost:
            continue; // the server closed it meanwhile: the next one, or a new one
        }
    }

    bool late = false;
    ConnectionPtr c = Open(key, password, late);
    if (!c->mysql) {
        SetError("The MySQL client could not be initialised (out of memory).");
        return false;
    }
    if (late) {
        SetError(c->givenUp);
        return false;
    }
    if (!c->reusable) {
        SetError(LoginError(c->mysql, key));
        return false;
    }
    conn_ = std::move(c);
    return true;
}

namespace {

// What a result costs once kept, estimated from above: this program's rows (as a
// record set keeps them, StoredRowCost) and what the library holds for the result
// (its column definitions, the current row).
// A reply a few bytes per row long may cost a hundred times that once kept, so it is
// what is kept that is counted, not what crossed the wire.
class ResultCost {
public:
    void AddColumn(const MYSQL_FIELD& f)
    {
        bytes_ += sizeof(std::string) + StoredTextCost(f.name_length); // this program's column name
        bytes_ += sizeof(MYSQL_FIELD) + f.name_length + f.org_name_length + f.table_length + f.org_table_length
            + f.db_length + f.catalog_length + f.def_length + 7 + 2 * sizeof(void*); // the library's
    }

    void AddRow(unsigned int fields, const unsigned long* lengths)
    {
        bytes_ += StoredRowCost(fields);
        for (unsigned int i = 0; i < fields; ++i)
            bytes_ += StoredTextCost(lengths[i]);
    }

    bool Over() const { return bytes_ > kMaxStoredBytes; }

private:
    uint64_t bytes_ = 0;
};

// The pace of a reply's rows (see kLeastRate): spans of the time limit, the first from
// the arrival of the reply's head; every span that ends before the reply does must
// have brought its share of bytes.
class Pace {
public:
    explicit Pace(std::chrono::seconds span) : span_(span), end_(Clock::now() + span) {}

    Clock::time_point SpanEnd() const { return end_; }
    void Add(uint64_t bytes) { bytes_ += bytes; }

    // At the end of a span: false when too little came in it; else the next span begins.
    bool NextSpan()
    {
        if (bytes_ - bytesAtStart_ < kLeastRate * static_cast<uint64_t>(span_.count()))
            return false;
        bytesAtStart_ = bytes_;
        end_ = Clock::now() + span_;
        return true;
    }

private:
    std::chrono::seconds span_;
    Clock::time_point end_;
    uint64_t bytes_ = 0;
    uint64_t bytesAtStart_ = 0;
};

// Gives the connection up in the middle of a reply (too slow, too large): its socket
// is shut, so the rest of the reply is never read (freeing an unfinished result would
// otherwise read it to its end, for as long as the server keeps sending) and nothing
// more is asked on the connection. `res`: the unfinished result, freed here. Returns
// `why`.
std::string GiveUp(MySQLCommunityServer::Connection& c, MYSQL_RES* res, const std::string& why)
{
    MYSQL* m = c.mysql;
    c.reusable = false;
    c.givenUp = why;
    ::shutdown(mysql_get_socket(m), SHUT_RDWR);
    if (res) {
        m->status = MYSQL_STATUS_READY; // the connection is done with: nothing to skip
        mysql_free_result(res);
    }
    return why;
}

std::string PaceText()
{
    return "less than " + std::to_string(kLeastRate / 1024) + " KiB per second after "
        + std::to_string(CurrentTimeouts().read) + " seconds";
}

std::string ReplyTimeText()
{
    return "it did not end within " + std::to_string(kReplyTimes * CurrentTimeouts().read) + " seconds";
}

// Reads the rows of `res` (mysql_use_result) one by one at the pace asked for, and
// before `replyEnd`, handing each with its lengths to `take`, which returns false to
// stop (the connection is then given up: `take` has set `error`). On failure returns
// false and sets `error`.
template <class Take>
bool ReadRows(MySQLCommunityServer::Connection& c, MYSQL_RES* res, Clock::time_point replyEnd, std::string& error,
              Take&& take)
{
    MYSQL* m = c.mysql;
    Pace pace(std::chrono::seconds(CurrentTimeouts().read));
    const unsigned int n = mysql_num_fields(res);
    bool timedOut = false;
    for (;;) {
        MYSQL_ROW r = nullptr;
        int status = mysql_fetch_row_start(&r, res);
        while (!Await(m, status, std::min(pace.SpanEnd(), replyEnd), timedOut,
                      [&](int ready) { return mysql_fetch_row_cont(&r, res, ready); })) {
            if (Clock::now() >= replyEnd) {
                error = GiveUp(c, res, SlowReplyMessage(c.key, ReplyTimeText()));
                return false;
            }
            if (!pace.NextSpan()) {
                error = GiveUp(c, res, SlowReplyMessage(c.key, PaceText()));
                return false;
            }
        }
        if (!r)
            break;
        if (Clock::now() >= replyEnd) { // rows that came without a wait
            error = GiveUp(c, res, SlowReplyMessage(c.key, ReplyTimeText()));
            return false;
        }
        const unsigned long* lengths = mysql_fetch_lengths(res);
        uint64_t bytes = 4;
        for (unsigned int i = 0; i < n; ++i)
            bytes += 1 + lengths[i];
        pace.Add(bytes);
        if (!take(r, lengths)) {
            GiveUp(c, res, error);
            return false;
        }
    }
    const unsigned int err = mysql_errno(m);
    mysql_free_result(res); // at its end (or failed): nothing left to read
    if (err) {
        error = timedOut ? NoAnswerMessage(c.key, CurrentTimeouts().read) : mysql_error(m);
        c.reusable = false;
        return false;
    }
    return true;
}

// Runs a query and keeps every row, within the limits of time and size above. On
// failure returns false and sets `error`.
bool RunQuery(MySQLCommunityServer::Connection& c, const std::string& sql, std::vector<std::string>& columns,
              std::vector<RecordSet::Row>& rows, std::string& error)
{
    if (!c.givenUp.empty()) {
        error = "The connection was given up after an earlier reply: " + c.givenUp;
        return false;
    }
    MYSQL* m = c.mysql;
    const auto replyTime = std::chrono::seconds(CurrentTimeouts().read);
    const auto replyEnd = Clock::now() + kReplyTimes * replyTime;
    bool timedOut = false;
    int failed = 0;
    int status = mysql_real_query_start(&failed, m, sql.data(), static_cast<unsigned long>(sql.size()));
    if (!Await(m, status, Clock::now() + replyTime, timedOut,
               [&](int ready) { return mysql_real_query_cont(&failed, m, ready); })) {
        error = GiveUp(c, nullptr,
                       SlowReplyMessage(c.key, "its head did not arrive within " + std::to_string(replyTime.count())
                                            + " seconds"));
        return false;
    }
    if (failed) {
        error = timedOut ? NoAnswerMessage(c.key, CurrentTimeouts().read) : mysql_error(m);
        if (timedOut || IsConnectionLost(mysql_errno(m)))
            c.reusable = false;
        return false;
    }
    if (mysql_field_count(m) == 0)
        return true; // a statement without a result set
    MYSQL_RES* res = mysql_use_result(m);
    if (!res) {
        error = mysql_error(m);
        c.reusable = false;
        return false;
    }
    ResultCost cost;
    const unsigned int n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned int i = 0; i < n; ++i) {
        cost.AddColumn(fields[i]);
        // A column's name is the server's text (an alias may be of any length).
        columns.push_back(CapServerText(std::string(fields[i].name, fields[i].name_length)));
    }
    const bool read = ReadRows(c, res, replyEnd, error, [&](MYSQL_ROW r, const unsigned long* lengths) {
        cost.AddRow(n, lengths);
        if (cost.Over()) {
            error = TooLargeMessage(c.key, rows.size());
            return false;
        }
        RecordSet::Row row;
        row.reserve(n);
        for (unsigned int i = 0; i < n; ++i)
            row.push_back(FieldValue(fields[i], r[i], lengths[i]));
        rows.push_back(std::move(row));
        return true;
    });
    if (!read) {
        rows.clear();
        rows.shrink_to_fit();
        return false;
    }
    // Anything but a single result set (a procedure's further results and closing
    // status) is read and dropped, within the time limit of the whole reply.
    while (mysql_more_results(m)) {
        int next = 0;
        status = mysql_next_result_start(&next, m);
        if (!Await(m, status, replyEnd, timedOut,
                   [&](int ready) { return mysql_next_result_cont(&next, m, ready); })) {
            error = GiveUp(c, nullptr, SlowReplyMessage(c.key, ReplyTimeText()));
            rows.clear();
            return false;
        }
        if (next != 0) {
            c.reusable = next < 0 && c.reusable;
            break;
        }
        MYSQL_RES* more = mysql_field_count(m) ? mysql_use_result(m) : nullptr;
        if (more && !ReadRows(c, more, replyEnd, error, [](MYSQL_ROW, const unsigned long*) { return true; })) {
            rows.clear();
            return false;
        }
    }
    return true;
}

const std::string& TextOf(const Variant& v)
{
    static const std::string empty;
    return v.GetKind() == Variant::Kind::Text ? v.AsText() : empty;
}

int64_t IntegerOf(const Variant& v)
{
    return v.GetKind() == Variant::Kind::Integer ? v.AsInteger() : 0;
}

// information_schema compares names without regard to case, but a server on a
// case-sensitive file system may hold names that differ only in case. When rows of
// more than one such name came back, keep the rows whose name matches exactly.
void KeepExactName(std::vector<RecordSet::Row>& rows, size_t col, const std::string& wanted)
{
    const bool oneName = std::all_of(rows.begin(), rows.end(), [&](const RecordSet::Row& r) {
        return TextOf(r[col]) == TextOf(rows.front()[col]);
    });
    if (oneName)
        return;
    std::vector<RecordSet::Row> kept;
    for (auto& r : rows)
        if (TextOf(r[col]) == wanted)
            kept.push_back(std::move(r));
    rows = std::move(kept);
}

} // namespace

std::shared_ptr<RecordSet> MySQLCommunityServer::TableSchema()
{
    ClearError();
    if (!conn_)
        return NotConnected();
    if (DatabaseName().empty()) {
        SetError("No database name was given, so there are no tables to list.");
        return nullptr;
    }
    const std::string& db = conn_->key.database;
    std::vector<std::string> columns;
    std::vector<RecordSet::Row> rows;
    std::string error;
    const std::string sql = "SELECT TABLE_NAME, TABLE_SCHEMA FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        + Literal(conn_->mysql, db) + " AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY TABLE_NAME";
    if (!RunQuery(*conn_, sql, columns, rows, error)) {
        SetError("The list of tables cannot be read: " + error);
        return nullptr;
    }
    KeepExactName(rows, 1, db);
    for (auto& r : rows)
        r.resize(1);
    return std::make_shared<RecordSet>(std::vector<std::string>{"TableName"}, std::move(rows));
}

std::shared_ptr<RecordSet> MySQLCommunityServer::FieldSchema(const std::string& table)
{
    ClearError();
    if (!conn_)
        return NotConnected();
    if (DatabaseName().empty()) {
        SetError("No database name was given, so the fields of table \"" + table + "\" cannot be read.");
        return nullptr;
    }
    const std::string& db = conn_->key.database;
    std::string error;
    std::vector<RecordSet::Row> rows;
    if (!ColumnsOf(table, rows, error)) {
        SetError("The fields of table \"" + table + "\" cannot be read: " + error);
        return nullptr;
    }
    if (rows.empty()) {
        // No table is spelt exactly so. How information_schema compares a name depends
        // on the server (lower_case_table_names, the collation: it may ignore accents),
        // so the real names are read and the one meant is chosen by the program's rule.
        std::vector<std::string> columns;
        std::vector<RecordSet::Row> names;
        const std::string sql = "SELECT TABLE_NAME, TABLE_SCHEMA FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
            + Literal(conn_->mysql, db);
        if (!RunQuery(*conn_, sql, columns, names, error)) {
            SetError("The fields of table \"" + table + "\" cannot be read: " + error);
            return nullptr;
        }
        KeepExactName(names, 1, db);
        std::vector<std::string> tables;
        for (const auto& r : names)
            tables.push_back(TextOf(r[0]));
        const TableNameMatch match = ResolveTableName(table, tables);
        if (match.kind == TableNameMatch::Kind::Ambiguous) {
            SetError(AmbiguousTableMessage(table, match.candidates, "in database \"" + db + "\""));
            return nullptr;
        }
        if (match.kind == TableNameMatch::Kind::Found && !ColumnsOf(match.name, rows, error)) {
            SetError("The fields of table \"" + table + "\" cannot be read: " + error);
            return nullptr;
        }
    }
    if (rows.empty()) {
        SetError("There is no table named \"" + table + "\" in database \"" + db + "\".");
        return nullptr;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const RecordSet::Row& a, const RecordSet::Row& b) {
        return IntegerOf(a[4]) < IntegerOf(b[4]);
    });
    for (auto& r : rows) {
        const int code = TypeCodeForDeclaredType(TextOf(r[1]));
        r.resize(2);
        r[1] = Variant(static_cast<int64_t>(code));
    }
    return std::make_shared<RecordSet>(std::vector<std::string>{"ColumnName", "FieldType"}, std::move(rows));
}

bool MySQLCommunityServer::ColumnsOf(const std::string& table, std::vector<RecordSet::Row>& rows, std::string& error)
{
    const std::string& db = conn_->key.database;
    MYSQL* m = conn_->mysql;
    std::vector<std::string> columns;
    rows.clear();
    // Names are escaped for the connection's character set, never pasted raw.
    // One lookup of the table by schema and name (no scan of the server's databases);
    // rows are put in column order by the caller, which spares the server a sort.
    const std::string sql = "SELECT COLUMN_NAME, COLUMN_TYPE, TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION"
                            " FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
        + Literal(m, db) + " AND TABLE_NAME = " + Literal(m, table);
    if (!RunQuery(*conn_, sql, columns, rows, error))
        return false;
    KeepExactName(rows, 2, db);
    // Only the table spelt exactly so: the server may have matched other spellings.
    std::erase_if(rows, [&](const RecordSet::Row& r) { return TextOf(r[3]) != table; });
    return true;
}

std::shared_ptr<RecordSet> MySQLCommunityServer::SQLSelect(const std::string& sql)
{
    ClearError();
    if (!conn_)
        return NotConnected();
    // The query may change the session (variables, default database): this physical
    // connection is not pooled afterwards.
    conn_->reusable = false;
    std::vector<std::string> columns;
    std::vector<RecordSet::Row> rows;
    std::string error;
    if (!RunQuery(*conn_, sql, columns, rows, error)) {
        SetError(error);
        return nullptr;
    }
    return std::make_shared<RecordSet>(std::move(columns), std::move(rows));
}

void MySQLCommunityServer::Close()
{
    ReleaseConnection();
}

void MySQLCommunityServer::ReleaseConnection()
{
    if (!conn_)
        return;
    Pool().Give(std::move(conn_));
}

} // namespace platform
