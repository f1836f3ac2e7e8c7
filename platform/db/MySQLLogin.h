#pragma once
// The login methods the MariaDB/MySQL driver allows, and its own versions of those
// that may send the password itself: they send it only over TLS.
#include <string>

namespace platform::mysql {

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

// The allowed login methods, as MARIADB_OPT_RESTRICTED_AUTH takes them: those above,
// plus the guarded ones that could be put in place of the library's own (a method the
// library has already loaded stays out).
const std::string& AllowedLoginMethods();

// Whether a guarded login method refused to send the password during this thread's
// latest login (cleared by ForgetWithheldPassword, before a login).
bool PasswordWasWithheld();
void ForgetWithheldPassword();

} // namespace platform::mysql
