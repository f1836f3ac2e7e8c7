/*
 * Builds the support-database connection held in the global DbSupporto. Each setup makes a new
 * CubeSQLServer with the check's time limit, then gives it either the settings a test has stored
 * or the built-in ones decoded from Base64. RilasciaDbSupporto closes the connection and lets go
 * of it.
 */
#include "services/AppoggioDbSupporto.h"

#include "platform/text/Text.h"

namespace AppoggioDbSupporto {

std::shared_ptr<platform::CubeSQLServer> DbSupporto;

namespace {

// The support server's settings, kept in Base64 form. They are placeholders under
// the reserved .example domain: the program reaches no real third party.
constexpr const char* kHost = "ZGIua29ydmF0aC5leGFtcGxl";         // db.korvath.example
constexpr const char* kDatabaseName = "c3VwcG9ydG9fcHJvZG90dGk="; // supporto_prodotti
constexpr const char* kUserName = "c29sYV9sZXR0dXJh";             // sola_lettura
constexpr const char* kPassword = "ZXZkjQVuwr7teDwforS=";         // esempio-chiave

// A function-local static, so the test settings exist from first use, whatever the order of static
// initialisation.
std::optional<ImpostazioniSupporto>& PerTest()
{
    static std::optional<ImpostazioniSupporto> impostazioni;
    return impostazioni;
}

} // namespace

void ImpostazioniPerTest(std::optional<ImpostazioniSupporto> impostazioni)
{
    PerTest() = std::move(impostazioni);
}

void ImpostaDbSupporto()
{
    DbSupporto = std::make_shared<platform::CubeSQLServer>();
    // Set before the test branch so that test settings with no positive limit keep
    // kLimiteControllo.
    DbSupporto->TimeLimit(kLimiteControllo);
    if (const auto& prova = PerTest()) {
        DbSupporto->Host(prova->host);
        DbSupporto->DatabaseName(prova->database);
        DbSupporto->UserName(prova->utente);
        DbSupporto->Password(prova->password);
        // A zero or negative limite keeps the default that is already set.
        if (prova->limite.count() > 0)
            DbSupporto->TimeLimit(prova->limite);
        // Test settings replace every built-in value, so none of the Base64 strings is decoded.
        return;
    }
    DbSupporto->Host(platform::DecodeBase64(kHost));
    DbSupporto->DatabaseName(platform::DecodeBase64(kDatabaseName));
    DbSupporto->UserName(platform::DecodeBase64(kUserName));
    DbSupporto->Password(platform::DecodeBase64(kPassword));
}

void RilasciaDbSupporto()
{
    // With no setup yet, Close is skipped and reset does nothing, so this may run at any quit.
    if (DbSupporto)
        DbSupporto->Close();
    DbSupporto.reset();
}

std::string CampoUTF8(const platform::DatabaseField& campo)
{
    if (campo.StringValue().empty())
        return "";
    return platform::StringSetEncoding(campo.StringValue(), platform::Encoding::UTF8);
}

} // namespace AppoggioDbSupporto
