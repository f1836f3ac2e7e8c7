// A program that uses the database drivers and then ends as any program does: it
// returns from main, and the runtime's finalizers and the static destructors run.
// Built with AddressSanitizer, so a driver object that reaches a destroyed object at
// exit (a pool or a handle cache torn down before the connection that returns to it)
// ends the process with a non-zero status. ctest requires status 0.
//
//   exit_probe sqlite    the program through its own entry: panel 1 connected to one
//                        SQLite file and then to another, panel 2 to a third; Compare,
//                        a result row selected (the field notes leave both connections
//                        open), the main window closed
//   exit_probe mariadb   the same on the MariaDB test server: panel 1 connected to one
//                        database and then to another
//   exit_probe platform  the drivers alone, without the program: connection objects
//                        at namespace scope, made before the pool and the handle cache
//                        exist; of each kind one left connected when main returns and
//                        one closed before
//
// The first connection of panel 1 (and the closed object of "platform") leaves an idle
// handle or session in the driver's cache or pool when main returns, as a user who
// picked another file or database leaves one: a connection returned to a cache or pool
// that has already been destroyed then walks its freed entries, which AddressSanitizer
// reports. (Returned to a destroyed but empty one, nothing freed is read, and the fault
// would go unseen.)
//
// In "sqlite" and "mariadb" the probe also checks that the program let go of both
// panels' connections when it quit, before the static destructors run.
//
// Status 0: the scenario ran as described and the process ended cleanly. 2: the
// scenario could not be run (a file, a server, a step failed), or the program kept a
// panel's connection past its end; the reason is printed.
#include "platform/app/Application.h"
#include "platform/app/FolderItem.h"
#include "platform/db/MySQLCommunityServer.h"
#include "platform/db/SQLiteDatabase.h"
#include "platform/ui/Window.h"
#include "shell/Avvio.h"
#include "shell/SplashWin.h"
#include "support/Recorder.h"
#include "workbench/Connessioni.h"
#include "workbench/FinestraPrincipale.h"

#include <QCoreApplication>
#include <QTimer>

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// Made before main (as the program's own panel connections are), so destroyed after
// everything a driver creates on first use.
std::shared_ptr<platform::SQLiteDatabase> heldSqlite;
std::shared_ptr<platform::SQLiteDatabase> closedSqlite;
std::shared_ptr<platform::MySQLCommunityServer> heldMysql;
std::shared_ptr<platform::MySQLCommunityServer> closedMysql;

int scenario = 2; // set to 0 once every step has been seen to work
std::string mode;
std::string folder; // the temp folder of the files, once made
std::string fileZero, fileOne, fileTwo;
testing_support::Recorder* recorder = nullptr;

int Fail(const std::string& why)
{
    std::fprintf(stderr, "exit_probe %s: %s\n", mode.c_str(), why.c_str());
    return 2;
}

bool WriteDatabase(const std::string& path, const char* sql)
{
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) == SQLITE_OK
        && sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        Fail("cannot write " + path + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
    sqlite3_close(db);
    return ok;
}

// Three small files in a fresh temp folder: "one" and "two" differ in one field's
// type; "zero" is the file panel 1 reads first.
bool MakeFiles()
{
    std::string dir = (std::filesystem::temp_directory_path() / "brelvo-exit-XXXXXX").string();
    if (!mkdtemp(dir.data()))
        return Fail("mkdtemp failed") == 0;
    folder = dir;
    fileZero = dir + "/zero.sqlite";
    fileOne = dir + "/one.sqlite";
    fileTwo = dir + "/two.sqlite";
    return WriteDatabase(fileZero, "CREATE TABLE prima (x TEXT);")
        && WriteDatabase(fileOne, "CREATE TABLE clienti (id INTEGER, nome TEXT); CREATE TABLE ordini (n INTEGER);")
        && WriteDatabase(fileTwo, "CREATE TABLE clienti (id INTEGER, nome DATE); CREATE TABLE ordini (n INTEGER);");
}

void RemoveFiles()
{
    if (folder.empty())
        return;
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    folder.clear();
}

struct Server {
    std::string host, user, password;
};

bool MariaDBFromEnvironment(Server& s)
{
    const char* host = std::getenv("BRELVO_TEST_MYSQL_HOST");
    const char* user = std::getenv("BRELVO_TEST_MYSQL_USER");
    const char* password = std::getenv("BRELVO_TEST_MYSQL_PASSWORD");
    if (!host || !*host || !user || !*user || !password) {
        Fail("the MariaDB test server is not configured; start it with\n"
             "    eval \"$(scripts/mariadb-test-server.sh start)\"");
        return false;
    }
    s = Server{host, user, password};
    return true;
}

// The databases read on the MariaDB server, which every server has; they are only
// read. Both panels compare `mysql`; panel 1 reads `information_schema` first.
constexpr const char* kServerDatabase = "mysql";
constexpr const char* kFirstServerDatabase = "information_schema";

// Runs in the event loop of the program, once the splash window is up.
void Drive()
{
    const auto done = [](int result) {
        scenario = result;
        if (platform::Window* main = platform::Window::FindOpen(FinestraPrincipale::kQualifiedName))
            main->Close(); // the program quits as when the user closes its window
        else
            QCoreApplication::exit(0);
    };
    auto* splash = static_cast<SplashWin*>(platform::Window::FindOpen(SplashWin::kQualifiedName));
    if (!splash)
        return done(Fail("no splash window"));
    splash->Timer1()->_CallAction();
    auto* w = static_cast<FinestraPrincipale*>(platform::Window::FindOpen(FinestraPrincipale::kQualifiedName));
    if (!w)
        return done(Fail("no main window"));

    if (mode == "sqlite") {
        recorder->fileAnswers = {fileZero, fileOne, fileTwo};
        w->DB1Type()->ListIndex(4); // "SQLite": the file dialog answers
        w->BevelButton1()->Push();
        w->DB1Type()->ListIndex(3); // and again, for the next file
        w->DB1Type()->ListIndex(4);
        w->DB2Type()->ListIndex(4);
    } else {
        Server s;
        if (!MariaDBFromEnvironment(s))
            return done(2);
        for (auto* field : {w->DB1server(), w->DB2server()})
            field->Text(s.host);
        for (auto* field : {w->DB1user(), w->DB2user()})
            field->Text(s.user);
        for (auto* field : {w->DB1pass(), w->DB2pass()})
            field->Text(s.password);
        w->DB1database()->Text(kFirstServerDatabase);
        w->BevelButton1()->Push();
        for (auto* field : {w->DB1database(), w->DB2database()})
            field->Text(kServerDatabase);
    }
    if (!recorder->messages.empty())
        return done(Fail("a message was shown: " + recorder->messages.front()));
    w->BevelButton1()->Push();
    w->BevelButton2()->Push();
    if (w->DB1tables()->ListCount() < 1 || w->DB2tables()->ListCount() < 1)
        return done(Fail("Connect listed no tables"));
    w->BevelButton3()->Push();
    if (w->DiffTables()->ListCount() < 1 || w->DiffTables()->Cell(0, 1).empty())
        return done(Fail("Compare gave no verdict"));
    w->DiffTables()->ListIndex(0);
    if (w->DiffFields()->ListCount() < 1)
        return done(Fail("the selected row shows no field notes"));
    if (!recorder->messages.empty())
        return done(Fail("a message was shown: " + recorder->messages.front()));
    // The state that matters at exit: both panels' connections still open.
    for (const auto& connection : {DB1Connection, DB2Connection}) {
        if (!connection || !connection->TableSchema())
            return done(Fail("a panel's connection is not open after the field notes"));
    }
    done(0);
}

int RunProgram(int argc, char** argv)
{
    const struct Cleanup {
        ~Cleanup() { RemoveFiles(); }
    } cleanup;
    if (mode == "sqlite") {
        if (!MakeFiles())
            return 2;
        // Handles of files written just now are not kept by the driver's cache; with
        // its clock ahead they are, as for files left alone for a while.
        platform::SQLiteDatabase::ClockAheadForTesting(60);
    }
    testing_support::Recorder seen;
    seen.quitEndsEventLoop = true;
    recorder = &seen;
    platform::RuntimeAddInitializer([] { QTimer::singleShot(0, &Drive); });
    const int status = AvvioProgramma(argc, argv);
    recorder = nullptr;
    if (status != 0)
        return status;
    // The program closes its panels' connections when it quits, before static
    // destruction, while the libraries under the drivers all still work.
    if (scenario == 0 && (DB1Connection || DB2Connection))
        return Fail("a panel's connection was kept after the program ended");
    return scenario;
}

// The drivers alone: SQLite always, MariaDB when its test server is configured (it
// must be: the probe fails without it, as the other MariaDB tests do).
int RunPlatform()
{
    // The files go on every way out; open handles keep theirs (unlinked) until closed.
    const struct Cleanup {
        ~Cleanup() { RemoveFiles(); }
    } cleanup;
    if (!MakeFiles())
        return 2;
    platform::SQLiteDatabase::ClockAheadForTesting(60);
    for (auto [held, file] : {std::pair{&heldSqlite, fileOne}, std::pair{&closedSqlite, fileTwo}}) {
        *held = std::make_shared<platform::SQLiteDatabase>();
        (*held)->DatabaseFile(std::make_shared<platform::FolderItem>(file));
        if (!(*held)->Connect())
            return Fail("SQLite: " + (*held)->ErrorMessage());
    }
    closedSqlite->Close(); // its handle waits in the cache

    Server s;
    if (!MariaDBFromEnvironment(s))
        return 2;
    for (auto* held : {&heldMysql, &closedMysql}) {
        *held = std::make_shared<platform::MySQLCommunityServer>();
        (*held)->Host(s.host);
        (*held)->DatabaseName(kServerDatabase);
        (*held)->UserName(s.user);
        (*held)->Password(s.password);
        if (!(*held)->Connect())
            return Fail("MariaDB: " + (*held)->ErrorMessage());
    }
    closedMysql->Close(); // its session waits in the pool
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    mode = argc > 1 ? argv[1] : "";
    // "platform" uses the drivers without the program's entry, which makes this decision.
    platform::RuntimeIgnoreSigpipe();
    if (mode == "sqlite" || mode == "mariadb")
        return RunProgram(1, argv);
    if (mode == "platform")
        return RunPlatform();
    std::fprintf(stderr, "usage: exit_probe sqlite|mariadb|platform\n");
    return 2;
}
