// Times a full Compare of the main window, headless, on large schemas:
//  - two SQLite files of 1,000, 5,000 and 20,000 tables of 20 fields, against one
//    query that reads both files' field lists (the floor), and at 1,000 tables also
//    against `sqldiff --schema` on the same pair;
//  - two MariaDB databases of 500 tables of 20 fields on the test server, against one
//    information_schema.COLUMNS query that reads the field lists of both (the floor);
//  - an SQLite file as DB 1 against a CubeSQL database of 1,000 and 5,000 tables as
//    DB 2 (a file served by the CubeSQL test server), against one query that reads the
//    SQLite file's field lists and one that reads the served database's over a new
//    CubeSQL session (the floor).
// A few tables and fields differ in each pair; the verdicts are checked too.
//
//   eval "$(scripts/mariadb-test-server.sh start)"; eval "$(scripts/cubesql-test-server.sh start)"
//   build/bench/bench_compare
//
// The files go to a temp folder, the served ones to the CubeSQL server's databases
// folder; the two MariaDB databases are made with the mariadb client and dropped at the
// end, the served files removed. Exit code 1 when a verdict is wrong or a step fails.
#include "platform/app/Application.h"
#include "platform/db/CubeSQLServer.h"
#include "platform/db/MySQLCommunityServer.h"
#include "platform/ui/Timer.h"
#include "platform/ui/Window.h"
#include "shell/Avvio.h"
#include "support/Recorder.h"
#include "workbench/FinestraPrincipale.h"

#include <QApplication>

#include <sqlite3.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>
#include <tuple>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

const char* const kTypes[] = {"INTEGER", "VARCHAR(40)", "TEXT",     "DOUBLE",   "DATE",
                              "DECIMAL(10,2)", "BIGINT", "SMALLINT", "DATETIME", "BLOB"};

// The schema of one side. Side 2 lacks every 100th table (from 50), has the 7th field
// of every 100th table (from 20) retyped and misses the 12th field of every 100th
// table (from 80).
std::string Schema(int tables, int side, char quote, const std::string& tail)
{
    std::string sql;
    for (int t = 0; t < tables; ++t) {
        if (side == 2 && t % 100 == 50)
            continue;
        char name[32];
        std::snprintf(name, sizeof name, "t%04d", t);
        sql += std::string("CREATE TABLE ") + quote + name + quote + " (";
        bool first = true;
        for (int f = 0; f < 20; ++f) {
            if (side == 2 && t % 100 == 80 && f == 11)
                continue;
            std::string type = kTypes[f % 10];
            if (side == 2 && t % 100 == 20 && f == 6)
                type = "TEXT";
            sql += (first ? "" : ", ") + std::string(1, quote) + "f" + std::to_string(f) + quote + " " + type;
            first = false;
        }
        sql += ")" + tail + ";\n";
    }
    return sql;
}

// What the Compare must show for `tables` tables.
std::map<std::string, int> ExpectedVerdicts(int tables)
{
    std::map<std::string, int> v;
    for (int t = 0; t < tables; ++t) {
        if (t % 100 == 50)
            ++v["Table NOT ok"];
        else if (t % 100 == 20 || t % 100 == 80)
            ++v["Fields not ok"];
        else
            ++v["Table ok"];
    }
    return v;
}

std::map<std::string, int> Verdicts(FinestraPrincipale& w)
{
    std::map<std::string, int> v;
    auto& list = *w.DiffTables();
    for (int64_t r = 0; r < list.ListCount(); ++r)
        ++v[list.Cell(r, 1)];
    return v;
}

std::string Describe(const std::map<std::string, int>& v)
{
    std::string s;
    for (const auto& [note, count] : v)
        s += (s.empty() ? "" : ", ") + std::to_string(count) + " \"" + note + "\"";
    return s;
}

bool Run(const std::string& command)
{
    const int rc = std::system(command.c_str());
    if (rc != 0)
        std::fprintf(stderr, "failed (%d): %s\n", rc, command.c_str());
    return rc == 0;
}

bool WriteFile(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// Writes side 1 of the design into the SQLite file `one` and side 2 into `two`, each
// made anew, through the sqlite3 shell and the script file `script`.
bool WriteSqliteSides(const std::string& one, const std::string& two, const std::string& script, int tables)
{
    for (int side : {1, 2}) {
        const std::string& file = side == 1 ? one : two;
        std::filesystem::remove(file);
        if (!WriteFile(script, "BEGIN;\n" + Schema(tables, side, '"', "") + "COMMIT;\n") ||
            !Run("sqlite3 -batch -bail '" + file + "' < '" + script + "'"))
            return false;
    }
    return true;
}

// Presses Compare `runs` times; returns the median time and leaves the last result.
double TimeCompare(FinestraPrincipale& w, int runs, double& first)
{
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        w.BevelButton3()->Push();
        times.push_back(Seconds(start));
    }
    first = times.front();
    return Median(times);
}

bool CheckVerdicts(FinestraPrincipale& w, int tables, const testing_support::Recorder& recorder)
{
    const auto got = Verdicts(w);
    const auto expected = ExpectedVerdicts(tables);
    std::printf("  verdicts:          %s%s\n", Describe(got).c_str(),
                got == expected && recorder.messages.empty() ? " (as expected)" : "  UNEXPECTED");
    for (const auto& m : recorder.messages)
        std::printf("  message shown:     %s\n", m.c_str());
    return got == expected && recorder.messages.empty();
}

// The end of a floor query: steps `s` (prepared on `db` when `ok`) through its rows,
// reading the three columns from `firstColumn` on, then closes both. Returns the
// seconds since `start`, or a negative number on an error.
double ReadFloorRows(Clock::time_point start, sqlite3* db, sqlite3_stmt* s, bool ok, int firstColumn, size_t& rows)
{
    rows = 0;
    size_t bytes = 0;
    int rc = SQLITE_ROW;
    while (ok && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int c = firstColumn; c < firstColumn + 3; ++c)
            bytes += static_cast<size_t>(sqlite3_column_bytes(s, c));
        ++rows;
    }
    ok = ok && rc == SQLITE_DONE && bytes > 0;
    if (!ok)
        std::fprintf(stderr, "floor query failed: %s\n", db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_finalize(s);
    sqlite3_close(db);
    return ok ? Seconds(start) : -1;
}

// The floor: both files' field lists read with one query (sqlite_schema joined with
// pragma_table_info over the file and the other one attached), from opening the
// files to the last row. Returns the seconds, or a negative number on an error.
double SqliteFloor(const std::string& one, const std::string& two, size_t& rows)
{
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(one.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    sqlite3_stmt* s = nullptr;
    ok = ok && sqlite3_prepare_v2(db, "ATTACH DATABASE ?1 AS two", -1, &s, nullptr) == SQLITE_OK
        && sqlite3_bind_text(s, 1, two.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE;
    sqlite3_finalize(s);
    s = nullptr;
    ok = ok
        && sqlite3_prepare_v2(db,
                              "SELECT 1, m.name, p.name, p.type FROM main.sqlite_schema AS m"
                              " JOIN pragma_table_info(m.name, 'main') AS p WHERE m.type = 'table'"
                              " UNION ALL "
                              "SELECT 2, m.name, p.name, p.type FROM two.sqlite_schema AS m"
                              " JOIN pragma_table_info(m.name, 'two') AS p WHERE m.type = 'table'",
                              -1, &s, nullptr)
            == SQLITE_OK;
    return ReadFloorRows(start, db, s, ok, 1, rows);
}

bool BenchSqlite(FinestraPrincipale& w, testing_support::Recorder& recorder, const std::string& dir, int tables)
{
    const std::string one = dir + "/one.sqlite", two = dir + "/two.sqlite", script = dir + "/schema.sql";
    if (!WriteSqliteSides(one, two, script, tables))
        return false;
    // The driver keeps no handle of a file changed within a few seconds before it was
    // opened; let the new files settle so the figures show the steady state.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));

    recorder.fileAnswers = {one, two};
    w.DB1Type()->ListIndex(3);
    w.DB2Type()->ListIndex(3);
    w.DB1Type()->ListIndex(4);
    w.DB2Type()->ListIndex(4);
    w.BevelButton1()->Push();
    w.BevelButton2()->Push();
    recorder.messages.clear();

    // Compare and the floor take turns, so that a slow spell of the machine weighs on
    // both; the ratio is the median of each turn's ratio.
    const int runs = tables >= 20000 ? 5 : 7;
    std::vector<double> compares, floors, ratios;
    size_t rows = 0;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        w.BevelButton3()->Push();
        compares.push_back(Seconds(start));
        const double t = SqliteFloor(one, two, rows);
        if (t < 0)
            return false;
        floors.push_back(t);
        ratios.push_back(compares.back() / t);
    }

    std::printf("SQLite, %d tables of 20 fields per file\n", tables);
    std::printf("  Compare:           %8.1f ms  (median of %d; first run %.1f ms)\n", Median(compares) * 1e3, runs,
                compares.front() * 1e3);
    std::printf("  one-query floor:   %8.1f ms  (median of %d; both files' field lists, %zu rows)\n",
                Median(floors) * 1e3, runs, rows);
    std::printf("  ratio:             %8.2f     (median of each turn's Compare / floor; target: at most 2)\n",
                Median(ratios));
    if (tables <= 1000) {
        std::vector<double> sqldiff;
        for (int i = 0; i < runs; ++i) {
            const auto start = Clock::now();
            if (!Run("sqldiff --schema '" + one + "' '" + two + "' > /dev/null"))
                return false;
            sqldiff.push_back(Seconds(start));
        }
        std::printf("  sqldiff --schema:  %8.1f ms  (median of %d; for reference)\n", Median(sqldiff) * 1e3, runs);
    }
    return CheckVerdicts(w, tables, recorder);
}

bool BenchMariaDB(FinestraPrincipale& w, testing_support::Recorder& recorder, const std::string& dir)
{
    const char* host = std::getenv("BRELVO_TEST_MYSQL_HOST");
    const char* user = std::getenv("BRELVO_TEST_MYSQL_USER");
    const char* password = std::getenv("BRELVO_TEST_MYSQL_PASSWORD");
    if (!host || !user || !password) {
        std::printf("MariaDB: not configured; start the test server first:\n"
                    "  eval \"$(scripts/mariadb-test-server.sh start)\"\n");
        return false;
    }
    const std::string h = host;
    const std::string hostName = h.substr(0, h.rfind(':'));
    const std::string port = h.find(':') == std::string::npos ? "3306" : h.substr(h.rfind(':') + 1);
    const std::string client = "mariadb --no-defaults -h" + hostName + " -P" + port + " -u" + user + " -p'"
        + password + "'";
    const std::string db1 = "brelvo_bench_" + std::to_string(::getpid()) + "_1";
    const std::string db2 = "brelvo_bench_" + std::to_string(::getpid()) + "_2";
    const int tables = 500;
    const std::string script = dir + "/schema.sql";

    bool ok = true;
    const auto setupStart = Clock::now();
    for (int side : {1, 2}) {
        const std::string db = side == 1 ? db1 : db2;
        ok = ok && WriteFile(script, "CREATE DATABASE `" + db + "`;\nUSE `" + db + "`;\n"
                                         + Schema(tables, side, '`', ""))
            && Run(client + " < '" + script + "'");
    }
    std::printf("MariaDB, %d tables of 20 fields per database (made in %.1f s)\n", tables, Seconds(setupStart));

    if (ok) {
        w.DB1Type()->ListIndex(0);
        w.DB2Type()->ListIndex(0);
        for (auto [server, database, userField, pass, name] :
             {std::tuple{w.DB1server(), w.DB1database(), w.DB1user(), w.DB1pass(), db1},
              std::tuple{w.DB2server(), w.DB2database(), w.DB2user(), w.DB2pass(), db2}}) {
            server->Text(host);
            database->Text(name);
            userField->Text(user);
            pass->Text(password);
        }
        w.BevelButton1()->Push();
        w.BevelButton2()->Push();

        double first = 0;
        const double compare = TimeCompare(w, 5, first);

        // The floor: one query that reads the field lists of both databases at once.
        platform::MySQLCommunityServer reader;
        reader.Host(host);
        reader.DatabaseName(db1);
        reader.UserName(user);
        reader.Password(password);
        std::vector<double> floors;
        size_t rows = 0;
        if (reader.Connect()) {
            for (int i = 0; i < 5; ++i) {
                const auto start = Clock::now();
                auto rs = reader.SQLSelect("SELECT TABLE_SCHEMA, TABLE_NAME, COLUMN_NAME, COLUMN_TYPE"
                                           " FROM information_schema.COLUMNS WHERE TABLE_SCHEMA IN ('" + db1 + "', '"
                                           + db2 + "') ORDER BY TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION");
                floors.push_back(Seconds(start));
                rows = rs ? static_cast<size_t>(rs->RecordCount()) : 0;
            }
            reader.Close();
        } else {
            std::printf("  floor query could not connect: %s\n", reader.ErrorMessage().c_str());
            ok = false;
        }

        std::printf("  Compare:           %8.1f ms  (median of 5; first run %.1f ms; target: under 800 ms)\n",
                    compare * 1e3, first * 1e3);
        if (!floors.empty()) {
            const double floor = Median(floors);
            std::printf("  COLUMNS query:     %8.1f ms  (median of 5, %zu rows of both databases: the floor)\n",
                        floor * 1e3, rows);
            std::printf("  ratio:             %8.2f\n", compare / floor);
        }
        ok = CheckVerdicts(w, tables, recorder) && ok;
    }
    Run(client + " -e 'DROP DATABASE IF EXISTS `" + db1 + "`; DROP DATABASE IF EXISTS `" + db2 + "`'");
    return ok;
}

// One file's field lists read with one query, from opening the file to the last row.
// Returns the seconds, or a negative number on an error.
double SqliteFileFloor(const std::string& file, size_t& rows)
{
    const auto start = Clock::now();
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK;
    sqlite3_stmt* s = nullptr;
    ok = ok
        && sqlite3_prepare_v2(db,
                              "SELECT m.name, p.name, p.type FROM sqlite_schema AS m"
                              " JOIN pragma_table_info(m.name) AS p WHERE m.type = 'table'",
                              -1, &s, nullptr)
            == SQLITE_OK;
    return ReadFloorRows(start, db, s, ok, 0, rows);
}

struct CubeSQLAccount {
    std::string host, user, password, data;
};

// The served database's field lists read with one query over a new CubeSQL session,
// from the connect to the close. Returns the seconds, or a negative number on an error.
double CubeSQLFloor(const CubeSQLAccount& a, const std::string& database, size_t& rows)
{
    const auto start = Clock::now();
    platform::CubeSQLServer reader;
    reader.Host(a.host);
    reader.DatabaseName(database);
    reader.UserName(a.user);
    reader.Password(a.password);
    std::shared_ptr<platform::RecordSet> rs;
    if (reader.Connect())
        rs = reader.SQLSelect("SELECT m.name, p.name, p.type FROM sqlite_master AS m"
                              " JOIN pragma_table_xinfo(m.name) AS p WHERE m.type = 'table' AND p.hidden IN (0, 2, 3)");
    if (!rs || rs->RecordCount() == 0) {
        std::fprintf(stderr, "CubeSQL floor query failed: %s\n", reader.ErrorMessage().c_str());
        return -1;
    }
    rows = static_cast<size_t>(rs->RecordCount());
    reader.Close();
    return Seconds(start);
}

// DB 1 an SQLite file, DB 2 the same design (less the differences) served by the
// CubeSQL test server.
bool BenchCubeSQL(FinestraPrincipale& w, testing_support::Recorder& recorder, const std::string& dir,
                  const CubeSQLAccount& a, int tables)
{
    const std::string one = dir + "/one.sqlite", script = dir + "/schema.sql";
    const std::string database =
        "brelvo-bench-" + std::to_string(::getpid()) + "-" + std::to_string(tables) + ".sqlite";
    const std::string served = a.data + "/" + database;
    if (!WriteSqliteSides(one, served, script, tables))
        return false;
    // Both the driver and the server keep no handle of a file changed within a few
    // seconds before it was opened; let the new files settle.
    std::this_thread::sleep_for(std::chrono::milliseconds(4000));

    recorder.fileAnswers = {one};
    w.DB1Type()->ListIndex(3);
    w.DB2Type()->ListIndex(3);
    w.DB1Type()->ListIndex(4);
    w.DB2Type()->ListIndex(2);
    w.DB2server()->Text(a.host);
    w.DB2database()->Text(database);
    w.DB2user()->Text(a.user);
    w.DB2pass()->Text(a.password);
    w.BevelButton1()->Push();
    w.BevelButton2()->Push();
    recorder.messages.clear();

    // Compare and the floor take turns; the ratio is the median of each turn's ratio.
    const int runs = tables >= 5000 ? 3 : 5;
    std::vector<double> compares, floors, sqliteFloors, cubeFloors, ratios;
    size_t rows1 = 0, rows2 = 0;
    bool ok = true;
    for (int i = 0; i < runs && ok; ++i) {
        const auto start = Clock::now();
        w.BevelButton3()->Push();
        compares.push_back(Seconds(start));
        const double t1 = SqliteFileFloor(one, rows1);
        const double t2 = CubeSQLFloor(a, database, rows2);
        ok = t1 >= 0 && t2 >= 0;
        sqliteFloors.push_back(t1);
        cubeFloors.push_back(t2);
        floors.push_back(t1 + t2);
        ratios.push_back(compares.back() / (t1 + t2));
    }
    if (ok) {
        std::printf("CubeSQL, %d tables of 20 fields: DB 1 an SQLite file, DB 2 a CubeSQL database\n", tables);
        std::printf("  Compare:           %8.1f ms  (median of %d; first run %.1f ms)\n", Median(compares) * 1e3, runs,
                    compares.front() * 1e3);
        std::printf("  one-query floor:   %8.1f ms  (median of %d; both databases' field lists, one query each:\n",
                    Median(floors) * 1e3, runs);
        std::printf("                                 the file %.1f ms, %zu rows; the served database over a new\n"
                    "                                 CubeSQL session %.1f ms, %zu rows)\n",
                    Median(sqliteFloors) * 1e3, rows1, Median(cubeFloors) * 1e3, rows2);
        std::printf("  ratio:             %8.2f     (median of each turn's Compare / floor)\n", Median(ratios));
        ok = CheckVerdicts(w, tables, recorder);
    }
    std::filesystem::remove(served);
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The application lives on this stack, as in the test programs, so it is gone
    // before static objects are torn down.
    QApplication qtApp(argc, argv);
    platform::RuntimeInit(argc, argv);
    platform::Timer::SetManualForTesting(true);
    RegistraFinestre();
    CreaApp();
    testing_support::Recorder recorder;

    std::string dir = (std::filesystem::temp_directory_path() / "brelvo-bench-XXXXXX").string();
    if (!mkdtemp(dir.data())) {
        std::perror("mkdtemp");
        return 1;
    }
#ifndef NDEBUG
    std::printf("(built without NDEBUG: build with -DCMAKE_BUILD_TYPE=Release for figures worth comparing)\n");
#endif
    FinestraPrincipale* w = IstanzaFinestraPrincipale();
    bool sqliteOk = true;
    for (const int tables : {1000, 5000, 20000}) {
        sqliteOk = BenchSqlite(*w, recorder, dir, tables) && sqliteOk;
        std::fflush(stdout);
    }
    std::fflush(stdout);
    recorder.messages.clear();
    const bool mariaOk = BenchMariaDB(*w, recorder, dir);
    std::fflush(stdout);
    bool cubeOk = true;
    const char* cubeHost = std::getenv("BRELVO_TEST_CUBESQL_HOST");
    const char* cubeUser = std::getenv("BRELVO_TEST_CUBESQL_USER");
    const char* cubePassword = std::getenv("BRELVO_TEST_CUBESQL_PASSWORD");
    const char* cubeData = std::getenv("BRELVO_TEST_CUBESQL_DATA");
    if (!cubeHost || !cubeUser || !cubePassword || !cubeData) {
        std::printf("CubeSQL: not configured; start the test server first:\n"
                    "  eval \"$(scripts/cubesql-test-server.sh start)\"\n");
        cubeOk = false;
    } else {
        const CubeSQLAccount account{cubeHost, cubeUser, cubePassword, cubeData};
        for (const int tables : {1000, 5000}) {
            recorder.messages.clear();
            cubeOk = BenchCubeSQL(*w, recorder, dir, account, tables) && cubeOk;
            std::fflush(stdout);
        }
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    // Windows go before the application object does.
    platform::Window::CloseAllForTesting();
    return sqliteOk && mariaOk && cubeOk ? 0 : 1;
}
