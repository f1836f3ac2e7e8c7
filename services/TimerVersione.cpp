#include "services/TimerVersione.h"

#include "platform/app/Application.h"
#include "platform/app/Exceptions.h"
#include "platform/app/MessageDialog.h"
#include "platform/app/Seam.h"
#include "platform/text/Text.h"
#include "services/AppoggioDbSupporto.h"

#include <memory>
#include <string>

namespace {

// The product key as an SQL string literal's content: each single quote doubled,
// so a quote in the program file's name can neither end the literal nor change
// the query.
std::string QuotaPerSQL(const std::string& testo)
{
    std::string risultato;
    risultato.reserve(testo.size());
    for (char c : testo) {
        risultato += c;
        if (c == '\'')
            risultato += '\'';
    }
    return risultato;
}

// Closes the support connection when the check ends, on any way out: the normal
// end, and an error raised by a platform call half-way through.
class ChiusuraConnessione {
public:
    explicit ChiusuraConnessione(std::shared_ptr<platform::CubeSQLServer> db) : db_(std::move(db)) {}
    ~ChiusuraConnessione() { db_->Close(); }
    ChiusuraConnessione(const ChiusuraConnessione&) = delete;
    ChiusuraConnessione& operator=(const ChiusuraConnessione&) = delete;

private:
    std::shared_ptr<platform::CubeSQLServer> db_;
};

} // namespace

void TimerVersione::Event_Action()
{
    using namespace platform;

    AppoggioDbSupporto::ImpostaDbSupporto();
    const std::shared_ptr<CubeSQLServer> db = AppoggioDbSupporto::DbSupporto;

    // Server out of reach, or too slow for the check's time limit (set with the
    // connection, AppoggioDbSupporto::kLimiteControllo): the check ends without a word.
    if (!db->Connect())
        return;
    ChiusuraConnessione chiusura(db);

    const Application* app = getAppObject();
    if (!app)
        throw NilObjectException("The application object does not exist");

    // The product key is the program file's name without extension and without its
    // first "Debug"; what the user reads keeps the name as it is.
    const std::string nomeProgramma = app->ExecutableFile()->NameWithoutExtension();
    const std::string chiaveProdotto = StringReplace(nomeProgramma, "Debug", "");

    const std::string query =
        "select versione,download,downloadwin from prodotti where nomesw='" + QuotaPerSQL(chiaveProdotto) + "'";
    const RecordSetPtr rs = db->SQLSelect(query);
    if (!rs && db->TimeLimitReached())
        return;
    SystemLogger(1007, query);

    if (!rs) {
        MessageDialog::Show(db->ErrorMessage());
        return;
    }
    // The check reads the version (column 1) and the download address (column 3): a
    // reply with fewer columns is no answer to the query, and the check ends as a
    // failed one, without a word.
    if (rs->FieldCount() < 3)
        return;
    if (rs->Eof()) {
        MessageDialog::Show("Applicazione non trovata sui nostri server. Spiacente.");
        return;
    }

    // Any difference is a new version: the published text is neither parsed nor ordered.
    if (TextEquals(rs->IdxField(1).StringValue(), app->ShortVersion()))
        return;

    MessageDialog dialogo;
    dialogo.Icon = 1;
    dialogo.ActionButton.Caption = "Scarica";
    dialogo.CancelButton.Visible = false;
    if (!ObbligoQuit) {
        dialogo.AlternateActionButton.Visible = true;
        dialogo.AlternateActionButton.Caption = "Più tardi";
    } else {
        dialogo.AlternateActionButton.Visible = false;
    }
    // The published text is the server's: what the dialog shows of it is bounded.
    dialogo.Message =
        "È disponibile una nuova versione di " + nomeProgramma + " " + CapServerText(rs->IdxField(1).StringValue());
    dialogo.Explanation = ObbligoQuit ? "AGGIORNAMENTO OBBLIGATORIO" : "Vuoi scaricarla?";

    const MessageDialogButton* scelta = dialogo.ShowModal();
    if (scelta == &dialogo.ActionButton) {
        // The address comes from the server over an unencrypted session, so anyone on
        // the way could send another: only a web address is opened. Without one there
        // is nothing to download, and the program stays open.
        const std::string indirizzo = AppoggioDbSupporto::CampoUTF8(rs->IdxField(3));
        if (!IsWebAddress(indirizzo)) {
            MessageDialog::Show("L'indirizzo per scaricare la nuova versione non è un indirizzo web: non viene aperto.");
            return;
        }
        GlobalShowURL(indirizzo);
        QuitApplication(0);
    } else if (scelta == &dialogo.AlternateActionButton) {
        MessageDialog::Show("Il controllo della nuova versione avverrà al prossimo avvio di " + nomeProgramma);
    }
}
