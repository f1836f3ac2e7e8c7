// The update check: the main window's one-shot timer asks the support database for
// the published version and offers the download when it differs.
//
// The check runs through the real CubeSQL client: each test puts a support database
// (an SQLite file holding `prodotti`) on the CubeSQL test server and points the
// check's settings at it; the program's own settings stay its placeholders.
#include "platform/app/Application.h"
#include "platform/db/CubeSQLServer.h"
#include "platform/text/Text.h"
#include "services/AppoggioDbSupporto.h"
#include "services/TimerVersione.h"
#include "support/AppFixture.h"
#include "support/CubeSQLFakeServer.h"
#include "support/cubesql_env.h"
#include "workbench/FinestraPrincipale.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using platform::DialogChoice;
using testing::ElementsAre;
using testing::Each;
using testing::Pair;

namespace {

// The fixed start of the query the check writes to the system log. Logged appends the lookup key
// and the closing quote, so Logged("Brelvo''x") expects the key exactly as it went into the query,
// with its quote already doubled.
const std::string kQueryHead = "select versione,download,downloadwin from prodotti where nomesw='";

// One row of `prodotti`; nullopt is NULL.
struct Riga {
    // Always written as a quoted literal. Only versione and downloadwin can be NULL, and the
    // download column is always filled with a fixed address.
    std::string nomesw;
    std::optional<std::string> versione;
    std::optional<std::string> downloadwin;
};

// Turns a value into an SQL literal for the INSERT statements. nullopt becomes the bare word NULL.
// Anything else is wrapped in single quotes, with each quote inside doubled, so "Brelvo'x" becomes
// 'Brelvo''x'.
std::string Letterale(const std::optional<std::string>& v)
{
    if (!v)
        return "NULL";
    std::string out = "'";
    for (char c : *v) {
        out += c;
        // The quote has just been copied, so a second one is added after it; a single quote inside
        // the value would otherwise end the literal early.
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// The four text columns the check's query reads from. The failing-query test passes its own
// statement without downloadwin instead.
const char* kTabellaProdotti =
    "CREATE TABLE prodotti (nomesw TEXT, versione TEXT, download TEXT, downloadwin TEXT);";

// Each test builds its support database on the CubeSQL test server named by the environment. It
// points the check at that database, runs the main window's update timer once, and compares what
// the recorder saw.
class UpdateCheck : public testing_support::AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        // A fatal failure here stops the test before its body runs, and files_ is never created.
        ASSERT_TRUE(testsupport::CubeSQLFromEnvironment(server_));
        files_ = std::make_unique<testsupport::CubeSQLFiles>(server_.data);
        // The default program file for every test that does not set its own. Its name gives the
        // key the query looks up.
        ProgramFile("/opt/korvath/KorvathBrelvo.exe");
    }

    void TearDown() override
    {
        // Drops the connection and the settings override, so the next test starts with neither.
        AppoggioDbSupporto::DbSupporto.reset();
        AppoggioDbSupporto::ImpostazioniPerTest(std::nullopt);
        platform::Application::SetExecutableFileForTesting(nullptr);
        // files_ is null when SetUp stopped at the environment check, so the check on the files
        // runs only when the helper was made.
        if (files_)
            files_->ExpectUnchanged();
        files_.reset();
        AppFixture::TearDown();
    }

    // A clean slate for the next case of a table: no windows, nothing seen, no
    // support database.
    void NextCase()
    {
        // The order matters. Windows are closed and pumped before the recorder lists are cleared,
        // so anything the closing produces is wiped with the rest. The previous case's leftover
        // dialog answers are cleared too, so they cannot answer this case's dialog.
        AppoggioDbSupporto::DbSupporto.reset();
        AppoggioDbSupporto::ImpostazioniPerTest(std::nullopt);
        platform::Window::CloseAllForTesting();
        Pump();
        recorder.messages.clear();
        recorder.dialogs.clear();
        recorder.urls.clear();
        recorder.log.clear();
        recorder.quits.clear();
        recorder.events.clear();
        recorder.dialogAnswers.clear();
    }

    // The file name, not the folder, decides the key. From the cases, the last extension is
    // dropped and the first "Debug" is removed, so "/opt/KorvathBrelvoDebug.exe" looks up
    // "KorvathBrelvo".
    static void ProgramFile(const std::string& path)
    {
        platform::Application::SetExecutableFileForTesting(std::make_shared<platform::FolderItem>(path));
    }

    // Puts a support database with these rows on the test server and points the
    // check at it.
    void SupportDatabase(const std::vector<Riga>& righe, const std::string& tabella = kTabellaProdotti)
    {
        // The script is the table statement, then one INSERT per row in the order given. An empty
        // list leaves an empty table. The name Make returns is the database the check is pointed
        // at.
        std::string sql = tabella + "\n";
        for (const auto& r : righe)
            sql += "INSERT INTO prodotti (nomesw, versione, download, downloadwin) VALUES (" + Letterale(r.nomesw)
                + ", " + Letterale(r.versione) + ", 'https://www.korvath.example/mac', " + Letterale(r.downloadwin)
                + ");\n";
        PointAt(server_.host, files_->Make("supporto", sql));
    }

    // An empty user means the test server's own user, and the password is always the server's.
    // That lets the out-of-reach cases swap in a wrong user while keeping everything else valid.
    void PointAt(const std::string& host, const std::string& database, const std::string& user = "")
    {
        AppoggioDbSupporto::ImpostazioniPerTest(AppoggioDbSupporto::ImpostazioniSupporto{
            host, database, user.empty() ? server_.user : user, server_.password});
    }

    static FinestraPrincipale* MainWindow() { return platform::SharedInstance<FinestraPrincipale>(); }

    // Fires the main window's update timer as if its 5000 ms had elapsed.
    void RunCheck() { ASSERT_TRUE(MainWindow()->TimerVersione1()->_CallAction()); }

    // After the check the support connection is closed: it answers no more queries.
    static void ExpectClosed()
    {
        // Asserted first because the next two lines dereference the connection.
        ASSERT_NE(AppoggioDbSupporto::DbSupporto, nullptr);
        // A closed connection returns no cursor for even the simplest query, and its error names
        // the missing connection.
        EXPECT_EQ(AppoggioDbSupporto::DbSupporto->SQLSelect("select 1"), nullptr);
        EXPECT_THAT(AppoggioDbSupporto::DbSupporto->ErrorMessage(), testing::HasSubstr("Not connected"));
    }

    testsupport::CubeSQLSettings server_;
    std::unique_ptr<testsupport::CubeSQLFiles> files_;
};

// The recorder's event for the query line of the system log; the key is inserted between the
// quotes of kQueryHead.
std::string Logged(const std::string& key)
{
    return "log: " + kQueryHead + key + "'";
}

// Recorder events carry a prefix telling what kind of call they were: "message:", "dialog:",
// "url:", "log:" or "quit".
const std::string kNotFound = "message: Applicazione non trovata sui nostri server. Spiacente.";
const std::string kUrl = "https://www.korvath.example/scarica/KorvathBrelvo.exe";
const std::string kNotAWebAddress =
    "message: L'indirizzo per scaricare la nuova versione non è un indirizzo web: non viene aperto.";

TEST_F(UpdateCheck, MainWindowRunsTheCheckOnceFiveSecondsAfterItIsBuilt)
{
    ASSERT_NO_FATAL_FAILURE(SupportDatabase({{"KorvathBrelvo", "2023.2.1", kUrl}}));
    TimerVersione* timer = MainWindow()->TimerVersione1();
    // A one-shot timer of 5000 ms, enabled when the main window is built, with ObbligoQuit off by
    // default.
    EXPECT_EQ(timer->RunMode(), 1);
    EXPECT_EQ(timer->Period(), 5000);
    EXPECT_TRUE(timer->Enabled());
    EXPECT_FALSE(timer->ObbligoQuit);

    RunCheck();
    EXPECT_EQ(recorder.log.size(), 1u);
    // After its run the timer is off, so the check cannot repeat on its own.
    EXPECT_EQ(timer->Mode(), 0);
    ExpectClosed();

    // Nothing restarts it.
    const auto checked = AppoggioDbSupporto::DbSupporto;
    // Calling the action again does nothing. The connection object stays the same one and no
    // second query is logged.
    EXPECT_FALSE(timer->_CallAction());
    EXPECT_EQ(AppoggioDbSupporto::DbSupporto, checked);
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
        // Answers are handed to the dialogs in order. An empty list means the case expects no
        // dialog.
        std::vector<DialogChoice> answers;
        // Compared as a whole sequence, so both the order of events and the absence of any others
        // are checked.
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
        {"an empty address is not opened, and the program stays open",
         "/opt/KorvathBrelvo.exe",
         {{"KorvathBrelvo", "2024.1.0", std::nullopt}},
         {DialogChoice::Action},
         {Logged("KorvathBrelvo"), newer, kNotAWebAddress}},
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
        // Set after NextCase has cleared the previous case's answers.
        recorder.dialogAnswers.assign(c.answers.begin(), c.answers.end());

        RunCheck();

        EXPECT_EQ(recorder.events, c.expected);
        // With the size check after it, the only system-log line is the query, logged at level
        // 1007.
        EXPECT_THAT(recorder.log, Each(Pair(1007, testing::_)));
        EXPECT_EQ(recorder.log.size(), 1u);
        ExpectClosed();
    }
}

// The database's own error text reaches the message box, and the query is logged before the
// failure.
TEST_F(UpdateCheck, FailingQueryShowsTheDatabaseErrorAfterLoggingTheQuery)
{
    // A support table without the download column makes the query fail.
    ASSERT_NO_FATAL_FAILURE(SupportDatabase({}, "CREATE TABLE prodotti (nomesw TEXT, versione TEXT, download TEXT);"));
    RunCheck();
    EXPECT_THAT(recorder.events, ElementsAre(Logged("KorvathBrelvo"), "message: no such column: downloadwin"));
    ExpectClosed();
}

TEST_F(UpdateCheck, ServerOutOfReachEndsSilently)
{
    // Shorter waits, so the unreachable and silent cases each end quickly. The call after the loop
    // replaces them again.
    platform::CubeSQLServer::SetTimeoutsForTesting(std::chrono::milliseconds(2000), std::chrono::milliseconds(300));
    // One database holding the table and no rows, shared by the cases that name it.
    const std::string database = files_->Make("supporto", std::string(kTabellaProdotti) + "\n");
    // An address on loopback where nothing listens, so the connection is refused.
    const std::string refused = "127.0.0.1:" + std::to_string(testsupport::cubesqlfake::FreePort());
    struct Case {
        const char* what;
        // An empty host means PointAt is skipped and the check runs on the program's own
        // placeholder settings.
        std::string host, database, user; // host "": the program's own settings
    } cases[] = {
        {"the program's own placeholder server", "", "", ""},
        {"nothing listens on the port", refused, database, ""},
        {"a wrong user", server_.host, database, "nobody"},
        {"an unknown database", server_.host, "missing.sqlite", ""},
        {"a server that stops answering after the login", server_.host, database, testsupport::kSilentUser},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        if (!c.host.empty())
            PointAt(c.host, c.database, c.user);

        RunCheck();

        // Every failure to reach or use the server ends silently, yet the connection object is
        // kept with its error text set.
        EXPECT_TRUE(recorder.events.empty()) << "no message box, no dialog, no system-log line";
        ASSERT_NE(AppoggioDbSupporto::DbSupporto, nullptr) << "keeps the unconnected object";
        EXPECT_FALSE(AppoggioDbSupporto::DbSupporto->ErrorMessage().empty());
    }
    platform::CubeSQLServer::SetTimeoutsForTesting({}, {});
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
        // Set on the timer before the run; the form of the dialog depends on it.
        MainWindow()->TimerVersione1()->ObbligoQuit = c.obbligo;
        // The "later" answer only counts when its button is there.
        recorder.dialogAnswers = {DialogChoice::Alternate};

        RunCheck();

        ASSERT_EQ(recorder.dialogs.size(), 1u);
        const auto& d = recorder.dialogs[0];
        // Both forms share the icon, the message and the Scarica button, and neither has a cancel
        // button.
        EXPECT_EQ(d.icon, 1);
        EXPECT_EQ(d.message, "È disponibile una nuova versione di KorvathBrelvo 2024.1.0");
        EXPECT_EQ(d.explanation, c.explanation);
        EXPECT_EQ(d.action, "Scarica");
        EXPECT_EQ(d.alternate, c.alternate);
        EXPECT_EQ(d.cancel, "");
        EXPECT_EQ(recorder.messages.size(), c.obbligo ? 0u : 1u);
        EXPECT_TRUE(recorder.quits.empty());
        ExpectClosed();
    }
}

// The download address comes from the server over an unencrypted session: after
// "Scarica" only an http or https address with a host is opened (and the program
// quits); anything else is named as not a web address, nothing is opened and the
// program stays open.
TEST_F(UpdateCheck, OnlyWebAddressesAreOpened)
{
    const std::string newer = "dialog: È disponibile una nuova versione di KorvathBrelvo 2024.1.0";
    struct Case {
        std::string address;
        bool opened;
    } cases[] = {
        {kUrl, true},
        {"http://www.korvath.example/KorvathBrelvo.exe", true},
        {"HTTPS://WWW.KORVATH.EXAMPLE/KorvathBrelvo.exe", true},
        {"https://192.0.2.7:8443/scarica?versione=2024.1.0#win", true},
        {"https://[2001:db8::7]/scarica", true},
        {"file:///etc/passwd", false},
        {"file://localhost/home/utente/.bashrc", false},
        {"javascript:alert(1)", false},
        {"mailto:info@korvath.example", false},
        {"korvath-update://installa", false},
        {"ftp://ftp.korvath.example/KorvathBrelvo.exe", false},
        {"smb://server/condivisa/KorvathBrelvo.exe", false},
        {"https://", false},
        {"http:/scarica/KorvathBrelvo.exe", false},
        {"www.korvath.example/KorvathBrelvo.exe", false},
        {"/usr/bin/xterm", false},
        {"https://www.korvath.example/a\nb", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        NextCase();
        ASSERT_NO_FATAL_FAILURE(SupportDatabase({{"KorvathBrelvo", "2024.1.0", c.address}}));
        recorder.dialogAnswers = {DialogChoice::Action};

        RunCheck();

        // An opened address is passed unchanged and followed by a quit. A refused one gets the
        // "not a web address" message, and neither the URL nor the quit appears.
        if (c.opened) {
            EXPECT_EQ(recorder.events, (std::vector<std::string>{Logged("KorvathBrelvo"), newer, "url: " + c.address,
                                                                 "quit"}));
        } else {
            EXPECT_EQ(recorder.events, (std::vector<std::string>{Logged("KorvathBrelvo"), newer, kNotAWebAddress}));
            EXPECT_TRUE(recorder.urls.empty());
            EXPECT_TRUE(recorder.quits.empty());
        }
        ExpectClosed();
    }
}

// A published version text of any length: the dialog shows a bounded part of it.
TEST_F(UpdateCheck, AnEndlessVersionTextIsCutInTheDialog)
{
    // 200000 nines after "2024.", far longer than the server-text limit.
    const std::string version = "2024." + std::string(200000, '9');
    ASSERT_NO_FATAL_FAILURE(SupportDatabase({{"KorvathBrelvo", version, kUrl}}));
    recorder.dialogAnswers = {DialogChoice::Dismissed};

    RunCheck();

    ASSERT_EQ(recorder.dialogs.size(), 1u);
    const std::string& shown = recorder.dialogs[0].message;
    EXPECT_THAT(shown, testing::StartsWith("È disponibile una nuova versione di KorvathBrelvo 2024.999"));
    EXPECT_THAT(shown, testing::EndsWith(platform::kCutMark));
    // Cut to a bounded size and marked at the end; the whole message stays under twice the limit.
    EXPECT_LT(shown.size(), 2 * platform::kServerTextLimit);
}

TEST_F(UpdateCheck, TheProgramsOwnSettingsAreDecodedOntoAFreshObjectEachTime)
{
    // Called twice on purpose. The second call must make a new object rather than reuse the first,
    // and fill it again from the program's own settings.
    AppoggioDbSupporto::ImpostaDbSupporto();
    const auto first = AppoggioDbSupporto::DbSupporto;
    ASSERT_NE(first, nullptr);
    AppoggioDbSupporto::ImpostaDbSupporto();
    const auto& db = AppoggioDbSupporto::DbSupporto;
    EXPECT_NE(db, first);
    EXPECT_EQ(db->Host(), "db.korvath.example");
    EXPECT_EQ(db->DatabaseName(), "supporto_prodotti");
    EXPECT_EQ(db->UserName(), "sola_lettura");
    EXPECT_EQ(db->Password(), "esempio-chiave");
    // The default limit for the whole check, against the 3000 ms the slow-server test sets.
    EXPECT_EQ(db->TimeLimit(), std::chrono::milliseconds(20000)) << "the whole check's limit";
}

// A reply with fewer columns than the check reads (the version, then the address
// after "Scarica") is no answer to its query: the check ends as a failed one, without
// a dialog, a message or an error, and the connection is closed.
TEST_F(UpdateCheck, AReplyWithFewerColumnsThanTheCheckReadsEndsItSilently)
{
    using namespace testsupport::cubesqlfake;
    struct Case {
        const char* what;
        std::string reply;
    } cases[] = {
        {"the version only", Packet(CursorHeader(1, 1), CursorBody({3}, {"versione"}, {{"2024.1.0"}}, true))},
        {"the version and one address",
         Packet(CursorHeader(1, 2), CursorBody({3, 3}, {"versione", "download"}, {{"2024.1.0", kUrl}}, true))},
        {"no columns at all", Packet(CursorHeader(0, 0), "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        // A scripted server: after the login it answers the query with the short reply, then
        // answers the next request with Ok and closes.
        FakeServer server(LoggedIn({{c.reply}, {Ok(), A::CloseAfter}}));
        // Only a name. No file is made on the real test server, because the scripted server does
        // not look for one.
        PointAt(server.Host(), "supporto.sqlite");
        recorder.dialogAnswers = {DialogChoice::Action};

        RunCheck();

        EXPECT_EQ(recorder.events, (std::vector<std::string>{Logged("KorvathBrelvo")}))
            << "the query is logged, and nothing else happens";
        EXPECT_TRUE(recorder.urls.empty());
        EXPECT_TRUE(recorder.quits.empty());
        ExpectClosed();
        // Login, database, query, goodbye.
        EXPECT_THAT(server.Requests(), ElementsAre("1/20", "1/21", "3/0", "2/0", "7/0"));
    }
}

// The whole check has one time limit: a server that answers every step slowly, each
// well within the limit of one wait (10 s), ends it at that limit as silently as a
// server out of reach, wherever it is, at the login or at the query.
TEST_F(UpdateCheck, ASlowServerEndsTheCheckSilentlyAtItsTimeLimit)
{
    using namespace testsupport::cubesqlfake;
    using std::chrono::milliseconds;
    // A scripted answer whose bytes are sent only after the given delay.
    const auto slow = [](std::string bytes, int ms) {
        A a{std::move(bytes)};
        a.delay = milliseconds(ms);
        return a;
    };
    // A full three-column reply, so the only way these cases can end early is the time limit.
    const std::string row =
        Packet(CursorHeader(1, 3), CursorBody({3, 3, 3}, {"versione", "download", "downloadwin"},
                                              {{"2024.1.0", kUrl, kUrl}}, true));
    struct Case {
        const char* what;
        std::vector<A> script;
        // How many requests the server has received when the limit ends the check.
        size_t requests;
    } cases[] = {
        // The limit is 3 s: the first case's first step ends 2 s before it and its second
        // would end 2 s after it.
        {"every step slow", {slow(Challenge(), 1000), slow(Ok(), 4000), slow(Ok(), 4000), slow(row, 4000)}, 2},
        {"a slow query", {{Challenge()}, {Ok()}, {Ok()}, slow(row, 5000)}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        NextCase();
        FakeServer server(c.script);
        // The fifth field sets the check's time limit to 3000 ms instead of the program's 20000
        // ms.
        AppoggioDbSupporto::ImpostazioniPerTest(AppoggioDbSupporto::ImpostazioniSupporto{
            server.Host(), "supporto.sqlite", server_.user, server_.password, milliseconds(3000)});
        recorder.dialogAnswers = {DialogChoice::Action};
        const auto start = std::chrono::steady_clock::now();

        RunCheck();

        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_TRUE(recorder.events.empty()) << "no message box, no dialog, no system-log line";
        ASSERT_NE(AppoggioDbSupporto::DbSupporto, nullptr);
        EXPECT_TRUE(AppoggioDbSupporto::DbSupporto->TimeLimitReached());
        EXPECT_THAT(AppoggioDbSupporto::DbSupporto->ErrorMessage(),
                    testing::HasSubstr("did not end within its time limit of 3 seconds"));
        // At least the limit has passed, and well under the time the scripted steps would need, so
        // the check ends at the limit rather than when the steps finish.
        EXPECT_GE(took, 2.99);
        EXPECT_LT(took, 4.5) << "the steps alone take 5 s or more";
        EXPECT_EQ(server.Requests().size(), c.requests);
    }
}

} // namespace
