#include "platform/db/MySQLLogin.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysql/plugin_auth.h>

#include <QByteArray>
#include <QCryptographicHash>

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" struct st_mysql_client_plugin* STDCALL mysql_client_register_plugin(MYSQL* mysql,
                                                                              struct st_mysql_client_plugin* plugin);

namespace platform::mysql {

namespace {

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

} // namespace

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

bool PasswordWasWithheld()
{
    return passwordWithheld;
}

void ForgetWithheldPassword()
{
    passwordWithheld = false;
}

} // namespace platform::mysql
