#include "platform/db/MySQLCommunityServer.h"

#include "platform/db/TypeCodes.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>

#include <algorithm>
#include <charconv>
#include <list>
#include <mutex>
#include <tuple>

namespace platform {

namespace {

constexpr unsigned int kConnectTimeoutSeconds = 5;
constexpr unsigned int kReadTimeoutSeconds = 10;
constexpr unsigned int kWriteTimeoutSeconds = 10;

// Everything that identifies a login: a connection is only reused for the same one.
struct Key {
    std::string host;
    unsigned int port = 0;
    std::string user;
    std::string password;
    std::string database;

    bool operator==(const Key& o) const
    {
        return std::tie(host, port, user, password, database)
            == std::tie(o.host, o.port, o.user, o.password, o.database);
    }
};

} // namespace

struct MySQLCommunityServer::Connection {
    MYSQL* mysql = nullptr;
    Key key;
    // False once the connection may carry session state of its own (a query given to
    // SQLSelect) or has lost the server: it is then closed instead of pooled.
    bool reusable = true;

    Connection() = default;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection()
    {
        if (mysql)
            mysql_close(mysql);
    }
};

namespace {

using ConnectionPtr = std::unique_ptr<MySQLCommunityServer::Connection>;

// Connecting costs a round trip and an authentication, and the program opens a new
// connection for every table it compares. So Close hands the physical connection to
// this process-wide pool of idle connections, keyed by host, port, user, password
// and database; Connect takes one back for exactly the same login and checks it
// (COM_INIT_DB: the server is alive and the database still exists) before using it.
// Nothing read from the database is cached.
class ConnectionPool {
public:
    ConnectionPtr Take(const Key& key)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = idle_.begin(); it != idle_.end(); ++it) {
            if ((*it)->key == key) {
                ConnectionPtr c = std::move(*it);
                idle_.erase(it);
                return c;
            }
        }
        return nullptr;
    }

    void Give(ConnectionPtr c)
    {
        std::list<ConnectionPtr> closed; // closed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        size_t sameKey = 0;
        for (const auto& i : idle_)
            sameKey += i->key == c->key ? 1 : 0;
        if (sameKey >= kMaxIdlePerKey) {
            closed.push_back(std::move(c));
            return;
        }
        idle_.push_front(std::move(c));
        while (idle_.size() > kMaxIdle) {
            closed.push_back(std::move(idle_.back()));
            idle_.pop_back();
        }
    }

private:
    static constexpr size_t kMaxIdlePerKey = 4;
    static constexpr size_t kMaxIdle = 16;
    std::mutex mutex_;
    std::list<ConnectionPtr> idle_; // most recently returned first
};

ConnectionPool& Pool()
{
    static ConnectionPool pool;
    return pool;
}

void InitLibraryOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// "host", "host:port", "[v6]:port" or a bare IPv6 address. False for a bad port.
bool SplitHost(const std::string& text, std::string& host, unsigned int& port, std::string& error)
{
    host = text;
    port = 0;
    bool hasPort = false;
    std::string portText;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            error = "The host \"" + text + "\" is not valid: write an IPv6 address as [address]:port.";
            return false;
        }
        host = text.substr(1, close - 1);
        hasPort = close + 1 < text.size();
        if (hasPort)
            portText = text.substr(close + 2);
    } else {
        const auto colon = text.find(':');
        // Two or more colons: an IPv6 address without a port.
        hasPort = colon != std::string::npos && text.find(':', colon + 1) == std::string::npos;
        if (hasPort) {
            host = text.substr(0, colon);
            portText = text.substr(colon + 1);
        }
    }
    if (!hasPort)
        return true;
    unsigned int p = 0;
    const char* b = portText.data();
    const char* e = b + portText.size();
    const auto res = std::from_chars(b, e, p);
    if (portText.empty() || res.ec != std::errc() || res.ptr != e || p == 0 || p > 65535) {
        error = "The port in \"" + text + "\" is not valid: write the host as host:port with a port from 1 to 65535.";
        return false;
    }
    port = p;
    return true;
}

std::string Literal(MYSQL* m, const std::string& s)
{
    std::string out(s.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(m, out.data(), s.data(), static_cast<unsigned long>(s.size()));
    out.resize(n == static_cast<unsigned long>(-1) ? 0 : n);
    return "'" + out + "'";
}

bool IsConnectionLost(unsigned int err)
{
    return err == CR_SERVER_GONE_ERROR || err == CR_SERVER_LOST || err == CR_CONNECTION_ERROR
        || err == CR_CONN_HOST_ERROR;
}

Variant FieldValue(const MYSQL_FIELD& f, const char* data, unsigned long len)
{
    if (!data)
        return Variant();
    const char* end = data + len;
    switch (f.type) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR: {
        int64_t v = 0;
        const auto res = std::from_chars(data, end, v);
        if (res.ec == std::errc() && res.ptr == end)
            return Variant(v);
        break; // an unsigned value above the int64 range stays text
    }
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE: {
        double v = 0;
        const auto res = std::from_chars(data, end, v);
        if (res.ec == std::errc() && res.ptr == end)
            return Variant(v);
        break;
    }
    default:
        break;
    }
    return Variant(std::string(data, len));
}

} // namespace

MySQLCommunityServer::MySQLCommunityServer() = default;

MySQLCommunityServer::~MySQLCommunityServer()
{
    ReleaseConnection();
}

bool MySQLCommunityServer::Connect()
{
    ReleaseConnection();
    ClearError();

    Key key;
    std::string error;
    if (!SplitHost(Host(), key.host, key.port, error)) {
        SetError(error);
        return false;
    }
    key.user = UserName();
    key.password = Password();
    key.database = DatabaseName();

    // A pooled connection for the same login, if it still works.
    while (ConnectionPtr c = Pool().Take(key)) {
        const int rc = key.database.empty() ? mysql_ping(c->mysql) : mysql_select_db(c->mysql, key.database.c_str());
        if (rc == 0) {
            conn_ = std::move(c);
            return true;
        }
        if (!IsConnectionLost(mysql_errno(c->mysql))) {
            // The server answered with an error (the database is gone, access was
            // revoked): exactly what a new connection would report.
            SetError(mysql_error(c->mysql));
            return false;
        }
    }

    InitLibraryOnce();
    auto c = std::make_unique<Connection>();
    c->key = key;
    c->mysql = mysql_init(nullptr);
    if (!c->mysql) {
        SetError("The MySQL client could not be initialised (out of memory).");
        return false;
    }
    mysql_optionsv(c->mysql, MYSQL_OPT_CONNECT_TIMEOUT, &kConnectTimeoutSeconds);
    mysql_optionsv(c->mysql, MYSQL_OPT_READ_TIMEOUT, &kReadTimeoutSeconds);
    mysql_optionsv(c->mysql, MYSQL_OPT_WRITE_TIMEOUT, &kWriteTimeoutSeconds);
    mysql_optionsv(c->mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");

    if (!mysql_real_connect(c->mysql, key.host.empty() ? nullptr : key.host.c_str(), key.user.c_str(),
                            key.password.c_str(), key.database.empty() ? nullptr : key.database.c_str(), key.port,
                            nullptr, 0)) {
        SetError(mysql_error(c->mysql));
        return false;
    }
    conn_ = std::move(c);
    return true;
}

namespace {

// Runs a query and keeps every row. On failure returns false and sets `error`.
bool RunQuery(MySQLCommunityServer::Connection& c, const std::string& sql, std::vector<std::string>& columns,
              std::vector<RecordSet::Row>& rows, std::string& error)
{
    MYSQL* m = c.mysql;
    if (mysql_real_query(m, sql.data(), static_cast<unsigned long>(sql.size())) != 0) {
        error = mysql_error(m);
        if (IsConnectionLost(mysql_errno(m)))
            c.reusable = false;
        return false;
    }
    MYSQL_RES* res = mysql_store_result(m);
    if (!res) {
        if (mysql_field_count(m) == 0)
            return true; // a statement without a result set
        error = mysql_error(m);
        c.reusable = false;
        return false;
    }
    const unsigned int n = mysql_num_fields(res);
    const MYSQL_FIELD* fields = mysql_fetch_fields(res);
    for (unsigned int i = 0; i < n; ++i)
        columns.emplace_back(fields[i].name, fields[i].name_length);
    rows.reserve(static_cast<size_t>(mysql_num_rows(res)));
    while (MYSQL_ROW r = mysql_fetch_row(res)) {
        const unsigned long* lengths = mysql_fetch_lengths(res);
        RecordSet::Row row;
        row.reserve(n);
        for (unsigned int i = 0; i < n; ++i)
            row.push_back(FieldValue(fields[i], r[i], lengths[i]));
        rows.push_back(std::move(row));
    }
    mysql_free_result(res);
    // Anything but a single result set (not expected without multi-statements).
    while (mysql_next_result(m) == 0) {
        if (MYSQL_RES* more = mysql_store_result(m))
            mysql_free_result(more);
    }
    return true;
}

const std::string& TextOf(const Variant& v)
{
    static const std::string empty;
    return v.GetKind() == Variant::Kind::Text ? v.AsText() : empty;
}

int64_t IntegerOf(const Variant& v)
{
    return v.GetKind() == Variant::Kind::Integer ? v.AsInteger() : 0;
}

// information_schema compares names without regard to case, but a server on a
// case-sensitive file system may hold names that differ only in case. When rows of
// more than one such name came back, keep the rows whose name matches exactly.
void KeepExactName(std::vector<RecordSet::Row>& rows, size_t col, const std::string& wanted)
{
    const bool oneName = std::all_of(rows.begin(), rows.end(), [&](const RecordSet::Row& r) {
        return TextOf(r[col]) == TextOf(rows.front()[col]);
    });
    if (oneName)
        return;
    std::vector<RecordSet::Row> kept;
    for (auto& r : rows)
        if (TextOf(r[col]) == wanted)
            kept.push_back(std::move(r));
    rows = std::move(kept);
}

} // namespace

std::shared_ptr<RecordSet> MySQLCommunityServer::TableSchema()
{
    ClearError();
    if (!conn_)
        return NotConnected();
    if (DatabaseName().empty()) {
        SetError("No database name was given, so there are no tables to list.");
        return nullptr;
    }
    const std::string& db = conn_->key.database;
    std::vector<std::string> columns;
    std::vector<RecordSet::Row> rows;
    std::string error;
    const std::string sql = "SELECT TABLE_NAME, TABLE_SCHEMA FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        + Literal(conn_->mysql, db) + " AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY TABLE_NAME";
    if (!RunQuery(*conn_, sql, columns, rows, error)) {
        SetError("The list of tables cannot be read: " + error);
        return nullptr;
    }
    KeepExactName(rows, 1, db);
    for (auto& r : rows)
        r.resize(1);
    return std::make_shared<RecordSet>(std::vector<std::string>{"TableName"}, std::move(rows));
}

std::shared_ptr<RecordSet> MySQLCommunityServer::FieldSchema(const std::string& table)
{
    ClearError();
    if (!conn_)
        return NotConnected();
    if (DatabaseName().empty()) {
        SetError("No database name was given, so the fields of table \"" + table + "\" cannot be read.");
        return nullptr;
    }
    const std::string& db = conn_->key.database;
    MYSQL* m = conn_->mysql;
    std::vector<std::string> columns;
    std::vector<RecordSet::Row> rows;
    std::string error;
    // Names are escaped for the connection's character set, never pasted raw.
    // One lookup of the table by schema and name (no scan of the server's databases);
    // rows are put in column order here, which spares the server a sort.
    const std::string sql = "SELECT COLUMN_NAME, COLUMN_TYPE, TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION"
                            " FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
        + Literal(m, db) + " AND TABLE_NAME = " + Literal(m, table);
    if (!RunQuery(*conn_, sql, columns, rows, error)) {
        SetError("The fields of table \"" + table + "\" cannot be read: " + error);
        return nullptr;
    }
    KeepExactName(rows, 2, db);
    KeepExactName(rows, 3, table);
    if (rows.empty()) {
        SetError("There is no table named \"" + table + "\" in database \"" + db + "\".");
        return nullptr;
    }
    std::stable_sort(rows.begin(), rows.end(), [](const RecordSet::Row& a, const RecordSet::Row& b) {
        return IntegerOf(a[4]) < IntegerOf(b[4]);
    });
    for (auto& r : rows) {
        const int code = TypeCodeForDeclaredType(TextOf(r[1]));
        r.resize(2);
        r[1] = Variant(static_cast<int64_t>(code));
    }
    return std::make_shared<RecordSet>(std::vector<std::string>{"ColumnName", "FieldType"}, std::move(rows));
}

std::shared_ptr<RecordSet> MySQLCommunityServer::SQLSelect(const std::string& sql)
{
    ClearError();
    if (!conn_)
        return NotConnected();
    // The query may change the session (variables, default database): this physical
    // connection is not pooled afterwards.
    conn_->reusable = false;
    std::vector<std::string> columns;
    std::vector<RecordSet::Row> rows;
    std::string error;
    if (!RunQuery(*conn_, sql, columns, rows, error)) {
        SetError(error);
        return nullptr;
    }
    return std::make_shared<RecordSet>(std::move(columns), std::move(rows));
}

void MySQLCommunityServer::Close()
{
    ReleaseConnection();
}

void MySQLCommunityServer::ReleaseConnection()
{
    if (!conn_)
        return;
    ConnectionPtr c = std::move(conn_);
    if (c->reusable)
        Pool().Give(std::move(c));
}

} // namespace platform
