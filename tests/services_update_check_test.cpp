// The update check: the main window's one-shot timer asks the support database for
// the published version and offers the download when it differs.
//
// No CubeSQL client exists here, so each test installs a backend behind
// CubeSQLServer that answers from an SQLite file holding a `prodotti` table and
// records what the check did with the connection.
#include "platform/app/Application.h"
#include "platform/app/FolderItem.h"
#include "platform/db/CubeSQLServer.h"
#include "platform/db/SQLiteDatabase.h"
#include "services/AppoggioDbSupporto.h"
#include "services/TimerVersione.h"
#include "support/AppFixture.h"
#include "workbench/FinestraPrincipale.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

using platform::DialogChoice;
using testing::ElementsAre;
using testing::Each;
using testing::Pair;

namespace {

namespace fs = std::filesystem;

const std::string kQueryHead = "select versione,download,downloadwin from prodotti where nomesw='";

// What the backend saw, shared between the test and every backend it creates.
struct Registro {
    int connessioni = 0;
    int chiusure = 0;
    std::vector<std::string> query;
    std::string host, database, utente, password;
    std::string ultimoErrore;
    // When true, SQLSelect answers with a single column (a reply the check cannot read whole).
    bool soloUnaColonna = false;
};

// A support server made of an SQLite file.
class SupportoDiProva : public platform::Database {
public:
    SupportoDiProva(const std::string& file, std::shared_ptr<Registro> registro) : registro_(std::move(registro))
    {
        sqlite_.DatabaseFile(std::make_shared<platform::FolderItem>(file));
    }

    bool Connect() override
    {
        ++registro_->connessioni;
        registro_->host = Host();
        registro_->database = DatabaseName();
        registro_->utente = UserName();
        registro_->password = Password();
        if (!sqlite_.Connect()) {
            SetError(sqlite_.ErrorMessage());
            return false;
        }
        ClearError();
        return true;
    }
    std::shared_ptr<platform::RecordSet> TableSchema() override { return sqlite_.TableSchema(); }
    std::shared_ptr<platform::RecordSet> FieldSchema(const std::string& table) override
    {
        return sqlite_.FieldSchema(table);
    }
    std::shared_ptr<platform::RecordSet> SQLSelect(const std::string& sql) override
    {
        registro_->query.push_back(sql);
        if (registro_->soloUnaColonna) {
            ClearError();
            return std::make_shared<platform::RecordSet>(
                std::vector<std::string>{"versione"},
                std::vector<platform::RecordSet::Row>{{platform::Variant("2024.1.0")}});
        }
        auto rs = sqlite_.SQLSelect(sql);
        if (!rs) {
            registro_->ultimoErrore = sqlite_.ErrorMessage();
            SetError(sqlite_.ErrorMessage());
        } else {
            ClearError();
        }
        return rs;
    }
    void Close() override
    {
        ++registro_->chiusure;
        sqlite_.Close();
    }

private:
    platform::SQLiteDatabase sqlite_;
    std::shared_ptr<Registro> registro_;
};

// One row of `prodotti`; nullopt is NULL.
struct Riga {
    std::string nomesw;
    std::optional<std::string> versione;
    std::optional<std::string> downloadwin;
};

std::string Letterale(const std::optional<std::string>& v)
{
    if (!v)
        return "NULL";
    std::string out = "'";
    for (char c : *v) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

const char* kTabellaProdotti =
    "CREATE TABLE prodotti (nomesw TEXT, versione TEXT, download TEXT, downloadwin TEXT);";

class UpdateCheck : public testing_support::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        static std::atomic<int> serial{0};
        dir_ = fs::temp_directory_path() /
               ("brelvo-update-" + std::to_string(getpid()) + "-" + std::to_string(serial++));
        fs::create_directories(dir_);
        InstallBackend();
        ProgramFile("/opt/korvath/KorvathBrelvo.exe");
    }

    void TearDown() override
    {
        AppoggioDbSupporto::DbSupporto.reset();
        platform::CubeSQLServer::SetBackendForTesting(nullptr);
        platform::Application::SetExecutableFileForTesting(nullptr);
        std::error_code ec;
        fs::remove_all(dir_, ec);
        AppFixture::TearDown();
    }

    // A clean slate for the next case of a table: no windows, nothing seen, no
    // support database, a new backend record.
    void NextCase()
    {
        AppoggioDbSupporto::DbSupporto.reset();
        platform::Window::CloseAllForTesting();
        Pump();
        recorder.messages.clear();
        recorder.dialogs.clear();
        recorder.urls.clear();
        recorder.log.clear();
        recorder.quits.clear();
        recorder.events.clear();
        recorder.dialogAnswers.clear();
        registro = std::make_shared<Registro>();
        std::error_code ec;
        fs::remove(dir_ / "supporto.sqlite", ec);
        InstallBackend();
    }

    void InstallBackend()
    {
        platform::CubeSQLServer::SetBackendForTesting(
            [this]() { return std::make_shared<SupportoDiProva>((dir_ / "supporto.sqlite").string(), registro); });
    }

    static void ProgramFile(const std::string& path)
    {
        platform::Application::SetExecutableFileForTesting(std::make_shared<platform::FolderItem>(path));
    }

    // Writes the support database with the sqlite3 shell (the program itself never writes one).
    void SupportDatabase(const std::vector<Riga>& righe, const std::string& tabella = kTabellaProdotti)
    {
        const fs::path script = dir_ / "supporto.sql";
        {
            std::ofstream out(script);
            out << tabella << "\n";
            for (const auto& r : righe)
                out << "INSERT INTO prodotti (nomesw, versione, download, downloadwin) VALUES (" << Letterale(r.nomesw)
                    << ", " << Letterale(r.versione) << ", 'https://www.korvath.example/mac', "
                    << Letterale(r.downloadwin) << ");\n";
        }
        const std::string cmd = "sqlite3 '" + (dir_ / "supporto.sqlite").string() + "' < '" + script.string() + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }

    static FinestraPrincipale* MainWindow() { return platform::SharedInstance<FinestraPrincipale>(); }

    // Fires the main window's update timer as if its 5000 ms had elapsed.
    void RunCheck() { ASSERT_TRUE(MainWindow()->TimerVersione1()->_CallAction()); }

    std::shared_ptr<Registro> registro = std::make_shared<Registro>();

private:
    fs::path dir_;
};

std::string Logged(const std::string& key)
{
    return "log: " + kQueryHead + key + "'";
}

const std::string kNotFound = "message: Applicazione non trovata sui nostri server. Spiacente.";
const std::string kUrl = "https://www.korvath.example/scarica/KorvathBrelvo.exe";

TEST_F(UpdateCheck, MainWindowRunsTheCheckOnceFiveSecondsAfterItIsBuilt)
{
    ASSERT_NO_FATAL_FAILURE(SupportDatabase({{"KorvathBrelvo", "2023.2.1", kUrl}}));
    TimerVersione* timer = MainWindow()->TimerVersione1();
    EXPECT_EQ(timer->RunMode(), 1);
    EXPECT_EQ(timer->Period(), 5000);
    EXPECT_TRUE(timer->Enabled());
    EXPECT_FALSE(timer->ObbligoQuit);

    RunCheck();
    EXPECT_EQ(registro->connessioni, 1);
    EXPECT_EQ(registro->query.size(), 1u);
    EXPECT_EQ(timer->Mode(), 0);

    // Nothing restarts it.
    EXPECT_FALSE(timer->_CallAction());
    EXPECT_EQ(registro->connessioni, 1);
    EXPECT_EQ(recorder.log.size(), 1u);
}

// The paths through the check, each seen as the user and the system log see them, in order.
TEST_F(UpdateCheck, PathsThroughTheCheck)
{
    const std::string newer = "dialog: È disponibile una nuova versione di KorvathBrelvo 2024.1.0";
    const std::string later = "message: Il controllo della nuova versione avverrà al prossimo avvio di ";
    struct Case {
        const char* what;
        std::string programFile;
        std::vector<Riga> righe;
        std::vector<DialogChoice> answers;
        std::vector<std::string> expected;
    } cases[] = {
        {"same version: nothing shown",
         "/opt/KorvathBrelvo.exe",
         {{"KorvathBrelvo", "2023.2.1", kUrl}},
         {},
         {Logged("KorvathBrelvo")}},
        {"older version offered too, Scarica opens the address and quits",
         "/opt/KorvathBrelvo.exe",
         {{"KorvathBrelvo", "2023.1.9", kUrl}},
         {DialogChoice::Action},
         {Logged("KorvathBrelvo"), "dialog: È disponibile una nuova versione di KorvathBrelvo 2023.1.9", "url: " + kUrl,
          "quit"}},
        {"a trailing blank is a difference, shown as read; Più tardi tells when the next check is",
         "/opt/KorvathBrelvo.exe",
         {{"KorvathBrelvo", "2023.2.1 ", kUrl}},
         {DialogChoice::Alternate},
         {Logged("KorvathBrelvo"), "dialog: È disponibile una nuova versione di KorvathBrelvo 2023.2.1 ",
          later + "KorvathBrelvo"}},
        {"closing the dialog without a button: nothing more",
         "/opt/KorvathBrelvo.exe",
         {{"KorvathBrelvo", "2024.1.0", kUrl}},
         {DialogChoice::Dismissed},
         {Logged("KorvathBrelvo"), newer}},
        {"the address is passed with its bytes unchanged",
         "/opt/KorvathBrelvo.exe",
         {{"KorvathBrelvo", "2024.1.0", "https://www.korvath.example/scarica/città è.exe"}},
         {DialogChoice::Action},
         {Logged("KorvathBrelvo"), newer, "url: https://www.korvath.example/scarica/città è.exe", "quit"}},
        {"an empty address is opened as empty and the program quits all the same",
         "/opt/KorvathBrelvo.exe",
         {{"KorvathBrelvo", "2024.1.0", std::nullopt}},
         {DialogChoice::Action},
         {Logged("KorvathBrelvo"), newer, "url: ", "quit"}},
        {"program not listed",
         "/opt/KorvathBrelvo.exe",
         {{"AltroProgramma", "2024.1.0", kUrl}},
         {},
         {Logged("KorvathBrelvo"), kNotFound}},
        {"program not listed in an empty table", "/opt/KorvathBrelvo.exe", {}, {}, {Logged("KorvathBrelvo"), kNotFound}},
        {"two rows: only the first counts (here a newer one)",
         "/opt/KorvathBrelvo.exe",
         {{"KorvathBrelvo", "2024.1.0", kUrl}, {"KorvathBrelvo", "2023.2.1", "https://www.korvath.example/seconda"}},
         {DialogChoice::Action},
         {Logged("KorvathBrelvo"), newer, "url: " + kUrl, "quit"}},
        {"two rows: only the first counts (here the same version)",
         "/opt/KorvathBrelvo.exe",
         {{"KorvathBrelvo", "2023.2.1", kUrl}, {"KorvathBrelvo", "2024.1.0", kUrl}},
         {DialogChoice::Action},
         {Logged("KorvathBrelvo")}},
        {"Debug once: removed from the key, kept in what the user reads",
         "/opt/KorvathBrelvoDebug.exe",
         {{"KorvathBrelvo", "2024.1.0", kUrl}},
         {DialogChoice::Alternate},
         {Logged("KorvathBrelvo"), "dialog: È disponibile una nuova versione di KorvathBrelvoDebug 2024.1.0",
          later + "KorvathBrelvoDebug"}},
        {"Debug twice: only the first is removed",
         "/opt/DebugKorvathBrelvoDebug.exe",
         {{"KorvathBrelvo", "2023.2.1", kUrl}, {"KorvathBrelvoDebug", "2024.1.0", kUrl}},
         {DialogChoice::Alternate},
         {Logged("KorvathBrelvoDebug"), "dialog: È disponibile una nuova versione di DebugKorvathBrelvoDebug 2024.1.0",
          later + "DebugKorvathBrelvoDebug"}},
        {"only the last extension is dropped",
         "/opt/Korvath.Brelvo.exe",
         {{"Korvath.Brelvo", "2024.1.0", kUrl}},
         {DialogChoice::Dismissed},
         {Logged("Korvath.Brelvo"), "dialog: È disponibile una nuova versione di Korvath.Brelvo 2024.1.0"}},
        {"a quote in the name is doubled in the query and still finds its row",
         "/opt/Brelvo'x.exe",
         {{"Brelvo'x", "2024.1.0", kUrl}},
         {DialogChoice::Action},
         {Logged("Brelvo''x"), "dialog: È disponibile una nuova versione di Brelvo'x 2024.1.0", "url: " + kUrl,
          "quit"}},
        {"a quoted name cannot change the query into one that finds another program's row",
         "/opt/x' or nomesw='KorvathBrelvo.exe",
         {{"KorvathBrelvo", "2024.1.0", kUrl}},
         {DialogChoice::Action},
         {Logged("x'' or nomesw=''KorvathBrelvo"), kNotFound}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        ProgramFile(c.programFile);
        ASSERT_NO_FATAL_FAILURE(SupportDatabase(c.righe));
        recorder.dialogAnswers.assign(c.answers.begin(), c.answers.end());

        RunCheck();

        EXPECT_EQ(recorder.events, c.expected);
        EXPECT_THAT(recorder.log, Each(Pair(1007, testing::_)));
        // The logged text is the query that ran.
        ASSERT_EQ(registro->query.size(), 1u);
        EXPECT_EQ("log: " + registro->query[0], c.expected[0]);
        EXPECT_EQ(registro->connessioni, 1);
        EXPECT_EQ(registro->chiusure, 1) << "the connection is closed once the check is over";
    }
}

TEST_F(UpdateCheck, FailingQueryShowsTheDatabaseErrorAfterLoggingTheQuery)
{
    // A support table without the download column makes the query fail.
    ASSERT_NO_FATAL_FAILURE(SupportDatabase({}, "CREATE TABLE prodotti (nomesw TEXT, versione TEXT, download TEXT);"));
    RunCheck();
    ASSERT_FALSE(registro->ultimoErrore.empty());
    EXPECT_THAT(recorder.events, ElementsAre(Logged("KorvathBrelvo"), "message: " + registro->ultimoErrore));
    EXPECT_EQ(registro->chiusure, 1);
}

TEST_F(UpdateCheck, ServerOutOfReachEndsSilently)
{
    struct Case {
        const char* what;
        bool backend; // false: the running program, where no CubeSQL client exists
    } cases[] = {{"server refuses", true}, {"no CubeSQL client", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        // No support database file: the backend's Connect fails.
        if (!c.backend)
            platform::CubeSQLServer::SetBackendForTesting(nullptr);

        RunCheck();

        EXPECT_TRUE(recorder.events.empty()) << "no message box, no dialog, no system-log line";
        EXPECT_TRUE(registro->query.empty());
        EXPECT_EQ(registro->connessioni, c.backend ? 1 : 0);
        ASSERT_NE(AppoggioDbSupporto::DbSupporto, nullptr) << "keeps the unconnected object";
    }
}

TEST_F(UpdateCheck, DialogFormFollowsObbligoQuit)
{
    struct Case {
        bool obbligo;
        std::string alternate, explanation;
    } cases[] = {
        {false, "Più tardi", "Vuoi scaricarla?"},
        {true, "", "AGGIORNAMENTO OBBLIGATORIO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.obbligo ? "compulsory" : "optional");
        NextCase();
        ASSERT_NO_FATAL_FAILURE(SupportDatabase({{"KorvathBrelvo", "2024.1.0", kUrl}}));
        MainWindow()->TimerVersione1()->ObbligoQuit = c.obbligo;
        // The "later" answer only counts when its button is there.
        recorder.dialogAnswers = {DialogChoice::Alternate};

        RunCheck();

        ASSERT_EQ(recorder.dialogs.size(), 1u);
        const auto& d = recorder.dialogs[0];
        EXPECT_EQ(d.icon, 1);
        EXPECT_EQ(d.message, "È disponibile una nuova versione di KorvathBrelvo 2024.1.0");
        EXPECT_EQ(d.explanation, c.explanation);
        EXPECT_EQ(d.action, "Scarica");
        EXPECT_EQ(d.alternate, c.alternate);
        EXPECT_EQ(d.cancel, "");
        EXPECT_EQ(recorder.messages.size(), c.obbligo ? 0u : 1u);
        EXPECT_TRUE(recorder.quits.empty());
        EXPECT_EQ(registro->chiusure, 1);
    }
}

TEST_F(UpdateCheck, ConnectsWithTheDecodedSettingsOnAFreshObjectEachTime)
{
    AppoggioDbSupporto::ImpostaDbSupporto();
    const auto first = AppoggioDbSupporto::DbSupporto;
    ASSERT_NE(first, nullptr);
    AppoggioDbSupporto::ImpostaDbSupporto();
    EXPECT_NE(AppoggioDbSupporto::DbSupporto, first);

    ASSERT_NO_FATAL_FAILURE(SupportDatabase({{"KorvathBrelvo", "2023.2.1", kUrl}}));
    RunCheck();
    EXPECT_EQ(registro->host, "db.korvath.example");
    EXPECT_EQ(registro->database, "supporto_prodotti");
    EXPECT_EQ(registro->utente, "sola_lettura");
    EXPECT_EQ(registro->password, "esempio-chiave");
}

TEST_F(UpdateCheck, ErrorHalfWayStillClosesTheConnection)
{
    // A reply without the download column: reading it after "Scarica" raises an error,
    // which goes to the runtime's report; nothing is opened and the program does not quit.
    ASSERT_NO_FATAL_FAILURE(SupportDatabase({}));
    registro->soloUnaColonna = true;
    recorder.dialogAnswers = {DialogChoice::Action};

    RunCheck();

    ASSERT_EQ(recorder.dialogs.size(), 1u);
    EXPECT_TRUE(recorder.urls.empty());
    EXPECT_TRUE(recorder.quits.empty());
    ASSERT_EQ(recorder.log.size(), 2u);
    EXPECT_EQ(recorder.log[1].first, 1002) << "the runtime reported the error";
    EXPECT_EQ(registro->chiusure, 1);
}

} // namespace
