#pragma once
// The mail sender: hands the queued messages to a new sending socket.
#include <string>

// Runs on the mail thread (the main window's ThreadInvioMail). Moves the queue
// into MailInInvio, marks the send as in progress, switches the main window's
// TimerFinestraInvioMail on and starts a new InvioMailS with the fixed
// account. With an empty queue it only clears the flag and switches that timer
// off. Touches no window.
void InviaCodaMail();

// The outgoing-mail account, fixed in the program.
namespace AccountSMTP {
inline constexpr const char* kServer = "smtp.korvath.example";
inline constexpr int kPorta = 587;
inline constexpr int kTipoConnessioneSMTP = 0; // STARTTLS
inline constexpr int kTipoConnessione = 1;     // TLS 1.2 or newer
inline constexpr const char* kUtente = "noreply@korvath.example";
inline constexpr const char* kPassword = "Rb7kQ2vM9xLt";

// For testing only: send through this host and port instead of the account's
// server; an empty host goes back to the account's server and port.
void ImpostaServerPerTest(const std::string& host, int port);
} // namespace AccountSMTP
