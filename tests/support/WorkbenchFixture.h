#pragma once
// A fixture for driving the main window's workbench as a user would, against real
// SQLite files made in a temp folder (with the sqlite3 shell), scratch databases
// on the MariaDB test server and databases on the CubeSQL test server.
//
// Everything a test hands to the program is watched: after each test every SQLite
// file must hold the same bytes as when the test last wrote it, the folder must hold
// no file the test did not make, every scratch MariaDB database must have the
// same tables, columns and rows, and every CubeSQL database file the same bytes.
#include "support/AppFixture.h"
#include "support/cubesql_env.h"
#include "support/mariadb_env.h"

#include "workbench/Connessioni.h"
#include "workbench/FinestraPrincipale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// One row of a list box, cell by cell, and the rows of a list.
using Row = std::vector<std::string>;
using RowList = std::vector<Row>;

// The rows of a list box (as many columns as the list shows).
inline RowList Rows(const platform::Listbox& list)
{
    RowList rows;
    for (int64_t r = 0; r < list.ListCount(); ++r) {
        Row row;
        for (int64_t c = 0; c < list.ColumnCount(); ++c)
            row.push_back(list.Cell(r, c));
        rows.push_back(std::move(row));
    }
    return rows;
}

inline std::vector<std::string> Column(const platform::Listbox& list, int64_t column)
{
    std::vector<std::string> cells;
    for (int64_t r = 0; r < list.ListCount(); ++r)
        cells.push_back(list.Cell(r, column));
    return cells;
}

// The names of the row pictures ("" for a row without one).
inline std::vector<std::string> Pictures(const platform::Listbox& list)
{
    std::vector<std::string> names;
    for (int64_t r = 0; r < list.ListCount(); ++r) {
        auto picture = list.RowPicture(r);
        names.push_back(picture ? picture->Name() : "");
    }
    return names;
}

// A table's schema and rows on the MariaDB server, as text, for before/after checks.
inline std::vector<std::vector<std::string>> MariaDBContents(testsupport::ScratchDatabase& db)
{
    auto quote = [](const std::string& s) {
        std::string out;
        for (char c : s) {
            out += c;
            if (c == '\'' || c == '\\')
                out += c == '\\' ? '\\' : '\'';
        }
        return out;
    };
    auto contents = db.Query("SELECT TABLE_NAME, COLUMN_NAME, ORDINAL_POSITION, COLUMN_TYPE, IS_NULLABLE "
                             "FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = '"
                             + quote(db.Name()) + "' ORDER BY BINARY TABLE_NAME, ORDINAL_POSITION");
    for (const auto& table : db.Query("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '"
                                      + quote(db.Name()) + "' ORDER BY BINARY TABLE_NAME")) {
        std::string name;
        for (char c : table[0]) {
            name += c;
            if (c == '`')
                name += '`';
        }
        auto rows = db.Query("SELECT * FROM `" + name + "`");
        std::sort(rows.begin(), rows.end());
        contents.push_back({"rows of", table[0], std::to_string(rows.size())});
        contents.insert(contents.end(), rows.begin(), rows.end());
    }
    return contents;
}

class WorkbenchFixture : public AppFixture {
protected:
    void SetUp() override
    {
        AppFixture::SetUp();
        DB1Connection.reset();
        DB2Connection.reset();
        std::string pattern = (std::filesystem::temp_directory_path() / "brelvo-wb-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        w = IstanzaFinestraPrincipale();
        ASSERT_NE(w, nullptr);
    }

    void TearDown() override
    {
        CheckSqliteFilesUnchanged();
        for (auto& [db, before] : mariadb_)
            EXPECT_EQ(MariaDBContents(*db), before) << "the MariaDB database " << db->Name() << " changed";
        if (cubeFiles_)
            cubeFiles_->ExpectUnchanged();
        cubeFiles_.reset();
        for (const auto& [level, text] : recorder.log)
            EXPECT_EQ(text.find("Unhandled exception"), std::string::npos) << text;
        DB1Connection.reset();
        DB2Connection.reset();
        AppFixture::TearDown();
        mariadb_.clear();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // --- SQLite files ----------------------------------------------------------------

    std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

    // Creates (or changes) the file `name` in the temp folder with the sqlite3 shell
    // and remembers its bytes. Returns its full path.
    std::string Sqlite(const std::string& name, const std::string& sql)
    {
        const std::string path = PathOf(name);
        const std::string script = PathOf(".script.sql");
        {
            std::ofstream out(script, std::ios::binary);
            out << sql;
        }
        const std::string command = "sqlite3 -batch -bail '" + path + "' < '" + script + "' 2>&1";
        const int rc = std::system(command.c_str());
        std::filesystem::remove(script);
        EXPECT_EQ(rc, 0) << "sqlite3 failed on " << name << " with:\n" << sql;
        Remember(path);
        return path;
    }

    // Writes any bytes as the file `name` (a file that is not a database, say).
    std::string RawFile(const std::string& name, const std::string& bytes)
    {
        const std::string path = PathOf(name);
        std::ofstream(path, std::ios::binary) << bytes;
        Remember(path);
        return path;
    }

    // Removes a file the test made (nothing when there is none).
    void Forget(const std::string& path)
    {
        files_.erase(path);
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }

    // --- MariaDB ---------------------------------------------------------------------

    // A fresh scratch database made by `sql` (statements separated by ";\n"), watched
    // from here on. Fails the test when the server is not configured.
    testsupport::ScratchDatabase& MariaDB(const std::string& sql)
    {
        EXPECT_TRUE(testsupport::MariaDBFromEnvironment(server_));
        auto db = std::make_unique<testsupport::ScratchDatabase>(server_);
        EXPECT_TRUE(db->Ok());
        size_t start = 0;
        while (start < sql.size()) {
            size_t end = sql.find(";\n", start);
            if (end == std::string::npos)
                end = sql.size();
            const std::string statement = sql.substr(start, end - start);
            if (statement.find_first_not_of(" \n") != std::string::npos)
                db->Exec(statement);
            start = end + 2;
        }
        auto& ref = *db;
        auto contents = MariaDBContents(ref);
        mariadb_.emplace_back(std::move(db), std::move(contents));
        return ref;
    }

    // Runs a change of the test's own on a watched scratch database.
    void ChangeMariaDB(testsupport::ScratchDatabase& db, const std::string& sql)
    {
        db.Exec(sql);
        for (auto& [watched, contents] : mariadb_)
            if (watched.get() == &db)
                contents = MariaDBContents(db);
    }

    const testsupport::MariaDBSettings& Server() const { return server_; }

    // --- CubeSQL -----------------------------------------------------------------------

    // A database on the CubeSQL test server made by `sql`, watched from here on; returns
    // its database name. Fails the test when the server is not configured.
    std::string CubeSQL(const std::string& stem, const std::string& sql)
    {
        if (!CubeServerKnown())
            return "";
        if (!cubeFiles_)
            cubeFiles_ = std::make_unique<testsupport::CubeSQLFiles>(cubesql_.data);
        return cubeFiles_->Make(stem, sql);
    }

    // Runs `sql` on a database made by CubeSQL(), as another program changing it would.
    void ChangeCubeSQL(const std::string& database, const std::string& sql)
    {
        ASSERT_TRUE(cubeFiles_) << "no CubeSQL database was made";
        cubeFiles_->Change(database, sql);
    }

    // The server's settings; a test failure when they are not in the environment.
    bool CubeServerKnown()
    {
        const auto known = testsupport::CubeSQLFromEnvironment(cubesql_);
        EXPECT_TRUE(known);
        return known;
    }

    const testsupport::CubeSQLSettings& CubeServer() const { return cubesql_; }

    // --- driving the panels ------------------------------------------------------------

    struct Panel {
        platform::TextField *server, *database, *user, *pass, *port;
        platform::PopupMenu* kind;
        platform::BevelButton* connect;
        platform::Listbox *tables, *fields;
        const platform::FolderItemPtr& file;
    };

    Panel P(int n) const
    {
        if (n == 1)
            return {w->DB1server(), w->DB1database(), w->DB1user(), w->DB1pass(), w->DB1port(),
                    w->DB1Type(),   w->BevelButton1(), w->DB1tables(), w->DB1fields(), w->DB1FolderItem};
        return {w->DB2server(), w->DB2database(), w->DB2user(), w->DB2pass(), w->DB2port(),
                w->DB2Type(),   w->BevelButton2(), w->DB2tables(), w->DB2fields(), w->DB2FolderItem};
    }

    enum Kind : int64_t { kMysql = 0, kRealServer = 1, kCubeSQLserver = 2, kDash = 3, kSQLite = 4 };

    // Picks a kind in the pop-up; for "SQLite" the open-file dialog answers `file`
    // (nothing: cancelled). Picking the kind already shown goes through another one first,
    // as a user would have to.
    void ChooseKind(int panel, Kind kind, std::optional<std::string> file = std::nullopt)
    {
        auto p = P(panel);
        if (p.kind->ListIndex() == kind)
            p.kind->ListIndex(kind == kDash ? kMysql : kDash);
        if (kind == kSQLite)
            recorder.fileAnswers.push_back(std::move(file));
        p.kind->ListIndex(kind);
    }

    void ChooseSqlite(int panel, const std::string& path) { ChooseKind(panel, kSQLite, path); }

    // Types the server kind's four texts.
    void Type(int panel, const std::string& server, const std::string& database, const std::string& user,
              const std::string& password)
    {
        auto p = P(panel);
        p.server->Text(server);
        p.database->Text(database);
        p.user->Text(user);
        p.pass->Text(password);
    }

    // "Mysql" on the test server's database `db`.
    void ChooseMariaDB(int panel, const testsupport::ScratchDatabase& db)
    {
        ChooseKind(panel, kMysql);
        Type(panel, server_.host, db.Name(), server_.user, server_.password);
    }

    // A CubeSQL kind ("CubeSQLserver" or "RealServer") on the test server's `database`.
    void ChooseCubeSQL(int panel, Kind kind, const std::string& database)
    {
        ChooseKind(panel, kind);
        Type(panel, cubesql_.host, database, cubesql_.user, cubesql_.password);
    }

    void Connect(int panel) { P(panel).connect->Push(); }
    void Compare() { w->BevelButton3()->Push(); }

    // Selects the row of `list` whose cell 0 is `name`.
    void Select(platform::Listbox* list, const std::string& name)
    {
        for (int64_t r = 0; r < list->ListCount(); ++r) {
            if (list->Cell(r, 0) == name) {
                list->ListIndex(r);
                return;
            }
        }
        ADD_FAILURE() << "no row " << name << " in " << list->Name();
    }

    // Selecting the row `select` of one list shows `shows` in another.
    struct SelectionCase {
        std::string select;
        RowList shows;
    };

    // Selects each case's row of `list`, in order, and checks what `shown` then holds.
    void ExpectEachSelectionShows(platform::Listbox* list, const platform::Listbox* shown,
                                  const std::vector<SelectionCase>& cases)
    {
        for (const SelectionCase& c : cases) {
            SCOPED_TRACE(c.select);
            Select(list, c.select);
            EXPECT_EQ(Rows(*shown), c.shows);
        }
    }

    FinestraPrincipale* w = nullptr;

private:
    void Remember(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        files_[path] = bytes.str();
    }

    void CheckSqliteFilesUnchanged()
    {
        std::set<std::string> present;
        for (const auto& entry : std::filesystem::directory_iterator(dir_))
            present.insert(entry.path().string());
        std::set<std::string> made;
        for (const auto& [path, bytes] : files_) {
            made.insert(path);
            std::ifstream in(path, std::ios::binary);
            std::ostringstream now;
            now << in.rdbuf();
            EXPECT_TRUE(now.str() == bytes) << path << " changed";
        }
        EXPECT_EQ(present, made) << "files appeared or vanished in " << dir_;
    }

    std::filesystem::path dir_;
    std::map<std::string, std::string> files_;
    testsupport::MariaDBSettings server_;
    testsupport::CubeSQLSettings cubesql_;
    std::unique_ptr<testsupport::CubeSQLFiles> cubeFiles_;
    std::vector<std::pair<std::unique_ptr<testsupport::ScratchDatabase>, std::vector<std::vector<std::string>>>>
        mariadb_;
};

} // namespace testing_support
