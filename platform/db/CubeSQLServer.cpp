#include "platform/db/CubeSQLServer.h"

#include "platform/db/CubeSQLWire.h"
#include "platform/db/TableNames.h"
#include "platform/db/TypeCodes.h"

#include <atomic>
#include <charconv>

namespace platform {

namespace {

std::atomic<int64_t> g_connectMs{0};
std::atomic<int64_t> g_replyMs{0};

cubesql::Timeouts CurrentTimeouts()
{
    cubesql::Timeouts t;
    if (const int64_t ms = g_connectMs.load(); ms > 0)
        t.connect = std::chrono::milliseconds(ms);
    if (const int64_t ms = g_replyMs.load(); ms > 0)
        t.reply = std::chrono::milliseconds(ms);
    return t;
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
    g_connectMs = connect.count();
    g_replyMs = reply.count();
}

bool CubeSQLServer::Connect()
{
    Close();
    ClearError();

    cubesql::Endpoint where;
    std::string error;
    if (!cubesql::ParseEndpoint(Host(), where, error)) {
        SetError(error);
        return false;
    }
    auto session = std::make_unique<cubesql::Session>(CurrentTimeouts());
    if (session->Open(where, UserName(), Password()) != cubesql::Session::Outcome::Ok) {
        SetError(session->Error());
        return false;
    }
    if (!DatabaseName().empty()) {
        if (DatabaseName().find('\0') != std::string::npos) {
            SetError("A database name cannot contain a NUL character.");
            session->Close();
            return false;
        }
        if (session->Execute(UseDatabase(DatabaseName())) != cubesql::Session::Outcome::Ok) {
            SetError(session->Error());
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
        SetError("The list of tables cannot be read: " + session_->Error());
        return nullptr;
    }
    std::vector<RecordSet::Row> rows;
    for (const auto& r : c.rows)
        if (!r.empty() && r[0])
            rows.push_back({Variant(*r[0])});
    return std::make_shared<RecordSet>(std::vector<std::string>{"TableName"}, std::move(rows));
}

std::shared_ptr<RecordSet> CubeSQLServer::FieldSchema(const std::string& table)
{
    ClearError();
    if (!session_ || !session_->IsOpen())
        return NotConnected();
    using Outcome = cubesql::Session::Outcome;
    const auto failed = [&] {
        SetError("The fields of table \"" + table + "\" cannot be read: " + session_->Error());
        return nullptr;
    };

    // The table is found by the same rule as everywhere: its exact spelling, else the
    // one table equal to it by letter case. SQLite's own lookup (the pragmas) ignores
    // ASCII letter case and no other, so rows from it do not prove that a table is
    // spelt exactly so: that is proved by a name compared byte for byte (the binary
    // collation), in the same query as the field list. pragma_table_list (SQLite 3.37)
    // does it without reading sqlite_master, whose scan grows with the database; a
    // server with an older SQLite gets the scan, and one without pragma_table_xinfo
    // (or a table whose list the pragma cannot give) gets the plain check and then
    // the fields by themselves. Only when no table is spelt exactly so are all the
    // names read.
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
    bool found = false;
    cubesql::Cursor c;
    // A name holding a NUL character cannot go into a statement; no table has one, so
    // it is looked for among the names, which say that it does not exist.
    if (table.find('\0') == std::string::npos) {
        const std::string wanted = Literal(table);
        const std::string fieldsIfExact = "SELECT name, type FROM pragma_table_xinfo(" + wanted + ", 'main')"
                                          " WHERE hidden IN (0, 2, 3) AND EXISTS (SELECT 1 FROM ";
        Outcome o = session_->Select(fieldsIfExact + "pragma_table_list(" + wanted + ") WHERE schema = 'main'"
                                         " AND name = " + wanted + " AND type <> 'view')",
                                     c);
        if (o == Outcome::ServerError)
            o = session_->Select(fieldsIfExact + "sqlite_master WHERE type = 'table' AND name = " + wanted + ")", c);
        found = o == Outcome::Ok && !c.rows.empty();
        if (o == Outcome::ServerError) {
            cubesql::Cursor exact;
            if (session_->Select("SELECT name FROM sqlite_master WHERE type = 'table' AND name = " + wanted, exact)
                != Outcome::Ok)
                return failed();
            if (!exact.rows.empty()) {
                if (readFields(table, c) != Outcome::Ok)
                    return failed();
                found = true;
            }
        } else if (o != Outcome::Ok) {
            return failed();
        }
    }
    if (!found) {
        // Not spelt exactly so (or spelt so, with no field the query could show: the
        // names tell).
        cubesql::Cursor names;
        if (session_->Select("SELECT name FROM sqlite_master WHERE type = 'table'", names) != Outcome::Ok)
            return failed();
        std::vector<std::string> tables;
        for (const auto& r : names.rows)
            if (!r.empty() && r[0])
                tables.push_back(*r[0]);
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
    for (const auto& r : c.rows) {
        const auto& name = r[static_cast<size_t>(nameCol)];
        const auto& type = r[static_cast<size_t>(typeCol)];
        rows.push_back({Variant(name.value_or("")),
                        Variant(static_cast<int64_t>(TypeCodeForDeclaredType(type.value_or(""))))});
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
        SetError(session_->Error());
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
