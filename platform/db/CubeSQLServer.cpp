#include "platform/db/CubeSQLServer.h"

#include "platform/db/CubeSQLWire.h"
#include "platform/db/TableNames.h"
#include "platform/db/TypeCodes.h"

#include <algorithm>
#include <charconv>
#include <list>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace platform {

namespace {

// The limits of every new session; tests shorten them. Sessions are made on the UI
// thread and tests set the limits between them, so a lock is all it takes.
std::mutex g_timeoutsLock;
cubesql::Timeouts g_timeouts;

cubesql::Timeouts CurrentTimeouts()
{
    std::lock_guard<std::mutex> lock(g_timeoutsLock);
    return g_timeouts;
}

// A text as an SQL string literal: single quotes doubled, so no name can end the
// literal early.
std::string Literal(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

// The server sends every value as text with a column type as a hint: integers and
// reals become numbers when the whole text reads as one, anything else stays text.
Variant ValueOf(int32_t type, const std::optional<std::string>& field)
{
    if (!field)
        return Variant();
    const std::string& s = *field;
    const char* b = s.data();
    const char* e = b + s.size();
    if (type == 1) {
        int64_t v = 0;
        const auto res = std::from_chars(b, e, v);
        if (!s.empty() && res.ec == std::errc() && res.ptr == e)
            return Variant(v);
    } else if (type == 2) {
        double v = 0;
        const auto res = std::from_chars(b, e, v);
        if (!s.empty() && res.ec == std::errc() && res.ptr == e)
            return Variant(v);
    }
    return Variant(s);
}

// The statement that selects a database. The name goes between single quotes as the
// vendor's C client sends it; a name holding a single quote goes between double
// quotes instead (the form of the vendor's PHP client), and one holding both kinds
// gets its single quotes doubled, so it can never end the quoted name early.
std::string UseDatabase(const std::string& name)
{
    if (name.find('\'') == std::string::npos)
        return "USE DATABASE '" + name + "';";
    if (name.find('"') == std::string::npos)
        return "USE DATABASE \"" + name + "\";";
    return "USE DATABASE " + Literal(name) + ";";
}

// Where FieldSchema last saw each table of a database in sqlite_master (name ->
// rowid), for the last few databases, keyed by server and database name. The program
// makes a new connection object for every table it compares, so this lives as long as
// the program. It is only a hint of which row to look at: a table is taken as spelt
// exactly so only when the server shows that row holding that name at the time of the
// query, so a hint that has gone stale (a table dropped, renamed or replaced, another
// database under that name) costs a reading of the names, never a wrong answer.
class TableRows {
public:
    std::optional<int64_t> Find(const std::string& database, const std::string& table)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, rows] : databases_) {
            if (key != database)
                continue;
            const auto it = rows.find(table);
            if (it == rows.end())
                return std::nullopt;
            return it->second;
        }
        return std::nullopt;
    }

    void Renew(const std::string& database, std::unordered_map<std::string, int64_t> rows)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        databases_.remove_if([&](const auto& entry) { return entry.first == database; });
        databases_.emplace_front(database, std::move(rows));
        while (databases_.size() > kMaxDatabases)
            databases_.pop_back();
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        databases_.clear();
    }

private:
    static constexpr size_t kMaxDatabases = 4;
    std::mutex mutex_;
    std::list<std::pair<std::string, std::unordered_map<std::string, int64_t>>> databases_; // most recent first
};

TableRows& SeenTableRows()
{
    static TableRows rows;
    return rows;
}

int ColumnIndex(const cubesql::Cursor& c, const std::string& name)
{
    for (size_t i = 0; i < c.columns.size(); ++i)
        if (c.columns[i] == name)
            return static_cast<int>(i);
    return -1;
}

} // namespace

CubeSQLServer::CubeSQLServer() = default;

CubeSQLServer::~CubeSQLServer()
{
    Close();
}

void CubeSQLServer::SetTimeoutsForTesting(std::chrono::milliseconds connect, std::chrono::milliseconds reply)
{
    // Zero keeps the normal value; a shorter reply limit shortens the window over
    // which a slow reply's pace is judged with it.
    cubesql::Timeouts t;
    if (connect.count() > 0)
        t.connect = connect;
    if (reply.count() > 0) {
        t.reply = reply;
        t.paceWindow = std::min(t.paceWindow, reply);
    }
    SetTimeoutsForTesting(t);
}

void CubeSQLServer::SetTimeoutsForTesting(const cubesql::Timeouts& timeouts)
{
    std::lock_guard<std::mutex> lock(g_timeoutsLock);
    g_timeouts = timeouts;
}

void CubeSQLServer::ResetTimeoutsForTesting()
{
    SetTimeoutsForTesting(cubesql::Timeouts{});
}

void CubeSQLServer::ForgetTableRowsForTesting()
{
    SeenTableRows().Clear();
}

void CubeSQLServer::Failed(const cubesql::Session& session, const std::string& message)
{
    if (session.DeadlineReached())
        timeLimitReached_ = true;
    SetError(message);
}

bool CubeSQLServer::Connect()
{
    Close();
    ClearError();
    timeLimitReached_ = false;

    cubesql::Endpoint where;
    std::string error;
    if (!cubesql::ParseEndpoint(Host(), where, error)) {
        SetError(error);
        return false;
    }
    auto session = std::make_unique<cubesql::Session>(CurrentTimeouts());
    if (timeLimit_.count() > 0)
        session->SetDeadline(std::chrono::steady_clock::now() + timeLimit_, timeLimit_);
    if (session->Open(where, UserName(), Password()) != cubesql::Session::Outcome::Ok) {
        Failed(*session, session->Error());
        return false;
    }
    if (!DatabaseName().empty()) {
        if (DatabaseName().find('\0') != std::string::npos) {
            SetError("A database name cannot contain a NUL character.");
            session->Close();
            return false;
        }
        if (session->Execute(UseDatabase(DatabaseName())) != cubesql::Session::Outcome::Ok) {
            Failed(*session, session->Error());
            session->Close();
            return false;
        }
    }
    session_ = std::move(session);
    return true;
}

std::shared_ptr<RecordSet> CubeSQLServer::TableSchema()
{
    ClearError();
    if (!session_ || !session_->IsOpen())
        return NotConnected();
    cubesql::Cursor c;
    if (session_->Select("SELECT name FROM sqlite_master"
                         " WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                         " ORDER BY name COLLATE NOCASE, name",
                         c)
        != cubesql::Session::Outcome::Ok) {
        Failed(*session_, "The list of tables cannot be read: " + session_->Error());
        return nullptr;
    }
    std::vector<std::string> names;
    for (auto& r : c.rows)
        if (!r.empty() && r[0])
            names.push_back(std::move(*r[0]));
    // A name of megabytes would freeze the window while it is listed, and travel
    // back in every request about its table.
    if (const std::string tooLong = CheckNameLengths(names, "table", "in database \"" + DatabaseName() + "\"");
        !tooLong.empty()) {
        SetError(tooLong);
        return nullptr;
    }
    std::vector<RecordSet::Row> rows;
    rows.reserve(names.size());
    for (auto& name : names)
        rows.push_back({Variant(std::move(name))});
    return std::make_shared<RecordSet>(std::vector<std::string>{"TableName"}, std::move(rows));
}

std::shared_ptr<RecordSet> CubeSQLServer::FieldSchema(const std::string& table)
{
    ClearError();
    if (!session_ || !session_->IsOpen())
        return NotConnected();
    using Outcome = cubesql::Session::Outcome;
    const auto failed = [&] {
        Failed(*session_, "The fields of table \"" + table + "\" cannot be read: " + session_->Error());
        return nullptr;
    };
    // Only a name that could have been listed is looked for: a longer one is never sent.
    if (const std::string tooLong = CheckAskedTableName(table); !tooLong.empty()) {
        SetError(tooLong);
        return nullptr;
    }

    // The table is found by the same rule as everywhere: its exact spelling, else the
    // one table equal to it by letter case. SQLite's own lookup (the pragmas) ignores
    // ASCII letter case and no other, so rows from it never prove that a table is spelt
    // exactly so; a row of sqlite_master holding the name (compared byte for byte, the
    // binary collation) does. Scanning sqlite_master for it would grow with the
    // database, so the row is looked up by the rowid where the name was last seen, in
    // the same query as the field list; a name never seen, or no longer in that row,
    // has every name read, which also renews where each one is.
    // table_xinfo lists generated columns too (hidden 2 and 3), but not the hidden
    // columns of virtual tables (1). A server whose SQLite is too old for it gets
    // the plain table_info.
    const auto readFields = [&](const std::string& name, cubesql::Cursor& out) {
        Outcome o = session_->Select(
            "SELECT name, type FROM pragma_table_xinfo(" + Literal(name) + ") WHERE hidden IN (0, 2, 3)", out);
        if (o == Outcome::ServerError)
            o = session_->Select("PRAGMA table_info(" + Literal(name) + ");", out);
        return o;
    };
    const std::string database = Host() + '\n' + DatabaseName();
    bool found = false;
    cubesql::Cursor c;
    if (const std::optional<int64_t> seen = SeenTableRows().Find(database, table)) {
        const std::string inRow = "SELECT 1 FROM sqlite_master WHERE rowid = " + std::to_string(*seen)
            + " AND type = 'table' AND name = " + Literal(table);
        Outcome o = session_->Select("SELECT name, type FROM pragma_table_xinfo(" + Literal(table)
                                         + ", 'main') WHERE hidden IN (0, 2, 3) AND EXISTS (" + inRow + ")",
                                     c);
        found = o == Outcome::Ok && !c.rows.empty();
        if (o == Outcome::ServerError) {
            // No pragma_table_xinfo, or none for this table: the row by itself, then
            // the fields as above.
            cubesql::Cursor row;
            if (session_->Select(inRow, row) != Outcome::Ok)
                return failed();
            if (!row.rows.empty()) {
                if (readFields(table, c) != Outcome::Ok)
                    return failed();
                found = true;
            }
        } else if (o != Outcome::Ok) {
            return failed();
        }
    }
    if (!found) {
        // Not spelt exactly so as far as known (or spelt so, with no field the query
        // could show): every name, with its row.
        cubesql::Cursor names;
        if (session_->Select("SELECT rowid, name FROM sqlite_master WHERE type = 'table'", names) != Outcome::Ok)
            return failed();
        const int nameAt = ColumnIndex(names, "name");
        const int rowidAt = ColumnIndex(names, "rowid");
        std::unordered_map<std::string, int64_t> seenRows;
        std::vector<std::string> tables;
        for (const auto& r : names.rows) {
            if (nameAt < 0 || static_cast<size_t>(nameAt) >= r.size() || !r[static_cast<size_t>(nameAt)])
                continue;
            const std::string& name = *r[static_cast<size_t>(nameAt)];
            tables.push_back(name);
            if (rowidAt < 0 || static_cast<size_t>(rowidAt) >= r.size() || !r[static_cast<size_t>(rowidAt)])
                continue;
            const std::string& text = *r[static_cast<size_t>(rowidAt)];
            int64_t rowid = 0;
            const auto res = std::from_chars(text.data(), text.data() + text.size(), rowid);
            if (!text.empty() && res.ec == std::errc() && res.ptr == text.data() + text.size())
                seenRows[name] = rowid;
        }
        SeenTableRows().Renew(database, std::move(seenRows));
        const TableNameMatch match = ResolveTableName(table, tables);
        if (match.kind == TableNameMatch::Kind::NotFound) {
            SetError("There is no table named \"" + table + "\" in database \"" + DatabaseName() + "\".");
            return nullptr;
        }
        if (match.kind == TableNameMatch::Kind::Ambiguous) {
            SetError(AmbiguousTableMessage(table, match.candidates, "in database \"" + DatabaseName() + "\""));
            return nullptr;
        }
        if (readFields(match.name, c) != Outcome::Ok)
            return failed();
    }
    const int nameCol = ColumnIndex(c, "name");
    const int typeCol = ColumnIndex(c, "type");
    if (nameCol < 0 || typeCol < 0) {
        SetError("The fields of table \"" + table + "\" cannot be read: the server's list of fields has no column "
                 "\"name\" or \"type\".");
        return nullptr;
    }
    std::vector<RecordSet::Row> rows;
    for (auto& r : c.rows) {
        const auto& type = r[static_cast<size_t>(typeCol)];
        rows.push_back({Variant(std::move(r[static_cast<size_t>(nameCol)]).value_or("")),
                        Variant(static_cast<int64_t>(TypeCodeForDeclaredType(type.value_or(""))))});
    }
    if (const std::string tooLong =
            CheckNameLengths(rows, 0, "field", "of table \"" + table + "\" in database \"" + DatabaseName() + "\"");
        !tooLong.empty()) {
        SetError(tooLong);
        return nullptr;
    }
    return std::make_shared<RecordSet>(std::vector<std::string>{"ColumnName", "FieldType"}, std::move(rows));
}

std::shared_ptr<RecordSet> CubeSQLServer::SQLSelect(const std::string& sql)
{
    ClearError();
    if (!session_ || !session_->IsOpen())
        return NotConnected();
    cubesql::Cursor c;
    if (session_->Select(sql, c) != cubesql::Session::Outcome::Ok) {
        Failed(*session_, session_->Error());
        return nullptr;
    }
    std::vector<RecordSet::Row> rows;
    rows.reserve(c.rows.size());
    for (const auto& r : c.rows) {
        RecordSet::Row row;
        row.reserve(r.size());
        for (size_t i = 0; i < r.size(); ++i)
            row.push_back(ValueOf(i < c.types.size() ? c.types[i] : 3, r[i]));
        rows.push_back(std::move(row));
    }
    return std::make_shared<RecordSet>(std::move(c.columns), std::move(rows));
}

void CubeSQLServer::Close()
{
    if (session_) {
        session_->Close();
        session_.reset();
    }
}

} // namespace platform
