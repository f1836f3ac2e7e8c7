#pragma once
// The connection to the maker's support database, used by the update check.
#include "platform/db/CubeSQLServer.h"
#include "platform/db/RecordSet.h"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace AppoggioDbSupporto {

// The support-database connection: nil until the first check; replaced at every
// call of ImpostaDbSupporto; after a check it keeps the (closed) object.
extern std::shared_ptr<platform::CubeSQLServer> DbSupporto;

// How long the whole update check may take: the name's lookup, the connect, the
// login and every request. It runs on the UI thread at every start, and it is a
// convenience: a server that answers every step slowly ends it as one out of reach.
inline constexpr std::chrono::seconds kLimiteControllo{20};

// Creates a new connection object in DbSupporto and gives it the fixed settings
// (host, database, user, password), each decoded from its Base64 form just before
// it is assigned, and the time limit kLimiteControllo for all it does. No port is
// set: the connection class's default applies.
void ImpostaDbSupporto();

// Closes the support-database connection and lets go of it; run when the program quits.
void RilasciaDbSupporto();

// FOR TESTING ONLY: settings (plain, not Base64) that ImpostaDbSupporto gives the
// connection instead of the program's own, so a test can point the update check at
// its test server; nullopt restores the program's own.
struct ImpostazioniSupporto {
    std::string host, database, utente, password;
    std::chrono::milliseconds limite{0}; // the check's time limit; zero: kLimiteControllo
};
void ImpostazioniPerTest(std::optional<ImpostazioniSupporto> impostazioni);

// The field's text marked as UTF-8 (bytes unchanged); an empty value stays empty.
std::string CampoUTF8(const platform::DatabaseField& campo);

} // namespace AppoggioDbSupporto
