#include "platform/db/MySQLCommunityServer.h"

#include "platform/db/HostLookup.h"
#include "platform/db/MySQLExchange.h"
#include "platform/db/MySQLLogin.h"
#include "platform/db/MySQLPool.h"
#include "platform/db/ServerAddress.h"
#include "platform/db/TableNames.h"
#include "platform/db/TypeCodes.h"

#include <errmsg.h>
#include <mysql.h>
#include <netdb.h>

#include <algorithm>
#include <chrono>

namespace platform {

using namespace mysql;

namespace {

// The server as written in the panel (see ServerAddress.h). False for a bad address.
// `hasPort` tells whether a port was written.
bool SplitHost(const std::string& text, std::string& host, unsigned int& port, bool& hasPort, std::string& error)
{
    ServerAddress address;
    if (!ParseServerAddress(text, "host", address, error))
        return false;
    host = address.host;
    port = address.port;
    hasPort = address.hasPort;
    // The library takes "localhost" (and no host) as its local socket, whatever the
    // port; with a port written the connection goes over TCP to the local machine.
    if (hasPort && host.empty())
        host = "localhost";
    return true;
}

std::string Literal(MYSQL* m, const std::string& s)
{
    std::string out(s.size() * 2 + 1, '\0');
    const unsigned long n = mysql_real_escape_string(m, out.data(), s.data(), static_cast<unsigned long>(s.size()));
    out.resize(n == static_cast<unsigned long>(-1) ? 0 : n);
    return "'" + out + "'";
}

// The message of a failed connect: the server's own words, except where the library
// gives only a number for "nobody there".
std::string ConnectError(MYSQL* m, const Key& key)
{
    const unsigned int err = mysql_errno(m);
    if (OverTcp(key) && (err == CR_CONNECTION_ERROR || err == CR_CONN_HOST_ERROR))
        return "Nothing answers at " + Address(key) + ": no database server accepts connections at that address"
               " and port (" + mysql_error(m) + ").";
    return mysql_error(m);
}

std::string PasswordWithheldMessage(const Key& key);
std::string LoginMethodRefusedMessage(const Key& key);

// The message of a failed connect or re-authentication.
std::string LoginError(MYSQL* m, const Key& key)
{
    if (PasswordWasWithheld())
        return PasswordWithheldMessage(key);
    if (mysql_errno(m) == CR_PLUGIN_NOT_ALLOWED)
        return LoginMethodRefusedMessage(key);
    return ConnectError(m, key);
}

std::string SlowLoginMessage(const Key& key, unsigned int seconds)
{
    return "The server at " + Address(key) + " answers too slowly: the login did not end within "
        + SecondsText(seconds) + ".";
}

// Nothing accepted the connection at that address (another address may).
bool NothingAnswered(MYSQL* m)
{
    const unsigned int err = mysql_errno(m);
    return err == CR_CONNECTION_ERROR || err == CR_CONN_HOST_ERROR;
}

// The message of a new session's connect that failed at one of the driver's limits, as
// far as the library's state tells which one; "" when it tells of none (its own message
// is shown then). `seconds`: the connect time-out the library was given; `ranOut`:
// whether that much time has passed since the connect began.
std::string BrokenConnectLimit(MYSQL* m, const Key& key, bool libraryTimedOut, unsigned int seconds, bool ranOut)
{
    const unsigned int err = mysql_errno(m);
    const std::string server = "The server at " + Address(key);
    // The server's capabilities are known once its greeting has been read.
    if (PacketTooLarge(m))
        return m->server_capabilities != 0
            ? PacketTooLargeMessage(key)
            : server + " sent a greeting (its first packet) of " + std::to_string((kMaxGreeting + 1) >> 20)
                + " MiB or more, more than this program takes; the connection was given up.";
    // The library waits for each step of a TLS handshake no longer than the connect
    // time-out, and then names only the system's error.
    if (err == CR_SSL_CONNECTION_ERROR && ranOut)
        return server + " stopped answering during the TLS handshake: nothing came for " + SecondsText(seconds)
            + " (the connect time-out).";
    // The connect time-out of the whole Connect has run out (an address tried after
    // another is given what is left of it).
    if (libraryTimedOut && NothingAnswered(m))
        return NoAnswerMessage(key);
    // One read ran out of time (the library's words would only say "system error: 11").
    if (libraryTimedOut && err == CR_SERVER_LOST)
        return server + " stopped answering during the login.";
    return "";
}

std::string PasswordWithheldMessage(const Key& key)
{
    return "The server at " + Address(key) + " asks for a login method that sends the password itself, on a"
           " connection that is not encrypted (TLS): the password was not sent.";
}

std::string LoginMethodRefusedMessage(const Key& key)
{
    // The library's own text may misquote the method's name, so it is not shown.
    return "The server at " + Address(key) + " asks for a login method that this program does not use, because"
           " it could reveal the password (mysql_old_password, for instance).";
}

// Opens a new session at `host` (for TCP, one numeric address of the server, which
// the library then need not look up): TLS when the server offers it, the allowed login
// methods only. The connection is made by `connectEnd` (to the second: the library
// counts whole seconds, and is given at least one) and the whole login ends by
// `loginEnd`; `late` tells when it did not, or could not be watched (the session is
// then not usable, and `givenUp` says why).
ConnectionPtr Open(const Key& key, const std::string& host, const std::string& password, Clock::time_point connectEnd,
                   Clock::time_point loginEnd, bool& late)
{
    late = false;
    const std::string& methods = AllowedLoginMethods();
    auto c = std::make_unique<MySQLCommunityServer::Connection>();
    c->key = key;
    c->mysql = mysql_init(nullptr);
    if (!c->mysql)
        return c;
    MYSQL* m = c->mysql;
    const Timeouts& t = CurrentTimeouts();
    const auto connectLeft = std::chrono::ceil<std::chrono::seconds>(connectEnd - Clock::now()).count();
    const unsigned int connectSeconds =
        static_cast<unsigned int>(std::clamp<long long>(connectLeft, 1, static_cast<long long>(t.connect)));
    mysql_optionsv(m, MYSQL_OPT_CONNECT_TIMEOUT, &connectSeconds);
    mysql_optionsv(m, MYSQL_OPT_READ_TIMEOUT, &t.read);
    mysql_optionsv(m, MYSQL_OPT_WRITE_TIMEOUT, &t.write);
    mysql_optionsv(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    // The library refuses a packet whose length reaches the value it is given, so that
    // a packet of kMaxPacket itself is taken.
    const unsigned long packetLimit = kMaxPacket + 1;
    mysql_optionsv(m, MYSQL_OPT_MAX_ALLOWED_PACKET, &packetLimit);
    // A server may answer any query by naming a file of ours for the client to send
    // (LOAD DATA LOCAL INFILE). The program reads schemas and never sends files.
    const unsigned int noLocalFiles = 0;
    mysql_optionsv(m, MYSQL_OPT_LOCAL_INFILE, &noLocalFiles);
    // Every exchange is driven through the non-blocking calls and watched, so that a
    // deadline can bound the whole of it (see Await and MySQLWatch.h).
    mysql_optionsv(m, MYSQL_OPT_NONBLOCK, 0);
    if (key.tcp) {
        const unsigned int tcp = MYSQL_PROTOCOL_TCP;
        mysql_optionsv(m, MYSQL_OPT_PROTOCOL, &tcp);
    }
    // TLS whenever the server offers it. The server's certificate is not verified
    // (there is no place to configure a CA): TLS keeps the session from being read on
    // the way, not from a server that pretends to be another.
    mysql_ssl_set(m, nullptr, nullptr, nullptr, nullptr, nullptr);
    const my_bool noVerify = 0;
    mysql_optionsv(m, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &noVerify);
    mysql_optionsv(m, MARIADB_OPT_RESTRICTED_AUTH, methods.c_str());
    ExchangeWatch watch(loginEnd, c->socket);
    if (!watch.Watched()) {
        late = true;
        c->reusable = false;
        c->givenUp = UnwatchedMessage(key);
        return c;
    }
    const auto begun = Clock::now();
    MYSQL* connected = nullptr;
    bool libraryTimedOut = false;
    int status = mysql_real_connect_start(&connected, m, host.empty() ? nullptr : host.c_str(),
                                          key.user.c_str(), password.c_str(),
                                          key.database.empty() ? nullptr : key.database.c_str(), key.port, nullptr, 0);
    if (!Await(m, status, watch, libraryTimedOut,
               [&](int ready) { return mysql_real_connect_cont(&connected, m, ready); })) {
        // The watch has shut the socket (when it was known): nothing more is read.
        late = true;
        connected = nullptr;
        c->givenUp = SlowLoginMessage(key, t.connect + t.read);
    } else if (!connected) {
        c->givenUp = BrokenConnectLimit(m, key, libraryTimedOut, connectSeconds,
                                        Clock::now() - begun >= std::chrono::seconds(connectSeconds));
        // Where nothing answered, the next address may be tried.
        late = !c->givenUp.empty() && !NothingAnswered(m);
    }
    if (!connected)
        c->reusable = false;
    return c;
}

// The hosts to give the library for a new session. Over TCP, the server's addresses,
// numeric, in the resolver's order: the name is looked up here, within the connect
// time-out (the library's own lookup inside its connect could not be bounded: a
// resolver that does not answer would hold the window for its own time-outs). The
// local socket needs no lookup. False with `error` set when there is no address.
bool HostsToTry(const Key& key, Clock::time_point connectEnd, std::vector<std::string>& hosts, std::string& error)
{
    hosts.clear();
    if (!OverTcp(key)) {
        hosts.push_back(key.host);
        return true;
    }
    const unsigned int seconds = CurrentTimeouts().connect;
    std::vector<HostAddress> found;
    std::string why;
    if (!LookUpHost(key.host, key.port ? key.port : MYSQL_PORT, connectEnd, found, why)) {
        // The limit is named when it is what ended the lookup.
        error = "The server at " + Address(key) + " cannot be reached: " + why
            + (Clock::now() >= connectEnd ? " (within " + SecondsText(seconds) + ")." : ".");
        return false;
    }
    for (const HostAddress& a : found) {
        char text[NI_MAXHOST];
        if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a.address), a.length, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST)
            == 0)
            hosts.emplace_back(text);
    }
    if (hosts.empty()) {
        error = "The server at " + Address(key) + " cannot be reached: the name has no usable address.";
        return false;
    }
    return true;
}

enum class ReAuth { Accepted, Refused, Lost, NoAnswer, Unwatched };

// Re-authenticates a pooled session with this Connect's credentials (COM_CHANGE_USER,
// which also selects the database and resets the session), waiting no longer than
// `deadline`.
ReAuth ReAuthenticate(MySQLCommunityServer::Connection& c, const std::string& password, Clock::time_point deadline)
{
    MYSQL* m = c.mysql;
    my_bool failed = 0;
    bool timedOut = false; // the library's own time-out ran out
    ExchangeWatch watch(deadline, c.socket); // before the call: inside TLS it may not return
    if (!watch.Watched())
        return ReAuth::Unwatched;
    int status = mysql_change_user_start(&failed, m, c.key.user.c_str(), password.c_str(),
                                         c.key.database.empty() ? nullptr : c.key.database.c_str());
    if (!Await(m, status, watch, timedOut, [&](int ready) { return mysql_change_user_cont(&failed, m, ready); }))
        return ReAuth::NoAnswer;
    if (!failed)
        return ReAuth::Accepted;
    if (!IsConnectionLost(mysql_errno(m)))
        return ReAuth::Refused;
    return timedOut ? ReAuth::NoAnswer : ReAuth::Lost;
}

} // namespace

MySQLCommunityServer::MySQLCommunityServer() = default;

MySQLCommunityServer::~MySQLCommunityServer()
{
    ReleaseConnection();
}

void MySQLCommunityServer::SetTimeoutsForTesting(unsigned int connectSeconds, unsigned int readSeconds)
{
    CurrentTimeouts() = Timeouts{connectSeconds, readSeconds, readSeconds};
}

bool MySQLCommunityServer::Connect()
{
    ReleaseConnection();
    ClearError();
    // Every limit of a Connect counts from here: a kept session that is slow to be
    // re-authenticated leaves that much less to a new one.
    const auto start = Clock::now();
    const Timeouts& t = CurrentTimeouts();
    const auto connectEnd = start + std::chrono::seconds(t.connect);
    const auto loginEnd = start + std::chrono::seconds(t.connect + t.read);

    Key key;
    std::string error;
    if (!SplitHost(Host(), key.host, key.port, key.tcp, error)) {
        SetError(error);
        return false;
    }
    key.user = UserName();
    key.database = DatabaseName();
    const std::string& password = Password();

    // A pooled session, once the server has accepted this Connect's credentials on it.
    ForgetWithheldPassword();
    while (ConnectionPtr c = Pool().Take(key)) {
        switch (ReAuthenticate(*c, password, connectEnd)) {
        case ReAuth::Accepted:
            conn_ = std::move(c);
            return true;
        case ReAuth::Refused:
            SetError(LoginError(c->mysql, key));
            return false;
        case ReAuth::NoAnswer:
            SetError(NoAnswerMessage(key));
            return false;
        case ReAuth::Unwatched:
            SetError(UnwatchedMessage(key));
            Pool().Give(std::move(c), true); // nothing was sent on it
            return false;
        case ReAuth::Lost:
            // The server closed it meanwhile: the next one, or a new one while the
            // connect time-out lasts (a re-authentication is bounded by it alone).
            if (Clock::now() >= connectEnd) {
                SetError(NoAnswerMessage(key));
                return false;
            }
            continue;
        }
    }

    // A new session: the whole login, the name's lookup included, ends within connect +
    // read seconds. An address where nothing answers gives way to the next one.
    std::vector<std::string> hosts;
    if (!HostsToTry(key, connectEnd, hosts, error)) {
        SetError(error);
        return false;
    }
    for (size_t i = 0;; ++i) { // hosts is not empty; the last one always ends the loop
        bool late = false;
        ConnectionPtr c = Open(key, hosts[i], password, connectEnd, loginEnd, late);
        if (!c->mysql) {
            SetError("The MySQL client could not be initialised (out of memory).");
            return false;
        }
        if (late) {
            SetError(c->givenUp);
            return false;
        }
        if (!c->reusable) {
            if (i + 1 < hosts.size() && NothingAnswered(c->mysql) && Clock::now() < connectEnd)
                continue;
            SetError(c->givenUp.empty() ? LoginError(c->mysql, key) : c->givenUp);
            return false;
        }
        conn_ = std::move(c);
        return true;
    }
}

namespace {

const std::string& TextOf(const Variant& v)
{
    static const std::string empty;
    return v.GetKind() == Variant::Kind::Text ? v.AsText() : empty;
}

int64_t IntegerOf(const Variant& v)
{
    return v.GetKind() == Variant::Kind::Integer ? v.AsInteger() : 0;
}

// Runs one of the driver's own queries, which name their `width` columns. Their rows
// are read by column number, so a reply of another width is no answer to the query,
// and the connection, out of step with the server, is not used again.
bool RunOwnQuery(MySQLCommunityServer::Connection& c, const std::string& sql, size_t width,
                 std::vector<RecordSet::Row>& rows, std::string& error)
{
    std::vector<std::string> columns;
    if (!RunQuery(c, sql, columns, rows, error))
        return false;
    if (columns.size() == width)
        return true;
    rows.clear();
    c.reusable = false;
    error = "The server at " + Address(c.key) + " answered with " + std::to_string(columns.size())
        + (columns.size() == 1 ? " column where " : " columns where ") + std::to_string(width) + " were asked for.";
    return false;
}

std::string InDatabase(const std::string& db)
{
    return "in database \"" + db + "\"";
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
    std::vector<RecordSet::Row> rows;
    std::string error;
    const std::string sql = "SELECT TABLE_NAME, TABLE_SCHEMA FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
        + Literal(conn_->mysql, db) + " AND TABLE_TYPE IN ('BASE TABLE', 'SYSTEM VERSIONED') ORDER BY TABLE_NAME";
    if (!RunOwnQuery(*conn_, sql, 2, rows, error)) {
        SetError("The list of tables cannot be read: " + error);
        return nullptr;
    }
    KeepExactName(rows, 1, db);
    if (const std::string tooLong = CheckNameLengths(rows, 0, "table", InDatabase(db)); !tooLong.empty()) {
        SetError(tooLong);
        return nullptr;
    }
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
    // Only a name that could have been listed is looked for: a longer one is never sent.
    if (const std::string tooLong = CheckAskedTableName(table); !tooLong.empty()) {
        SetError(tooLong);
        return nullptr;
    }
    const std::string& db = conn_->key.database;
    std::string error;
    std::vector<RecordSet::Row> rows;
    if (!ColumnsOf(table, rows, error)) {
        SetError("The fields of table \"" + table + "\" cannot be read: " + error);
        return nullptr;
    }
    if (rows.empty()) {
        // No table is spelt exactly so. How information_schema compares a name depends
        // on the server (lower_case_table_names, the collation: it may ignore accents),
        // so the real names are read and the one meant is chosen by the program's rule.
        std::vector<RecordSet::Row> names;
        const std::string sql = "SELECT TABLE_NAME, TABLE_SCHEMA FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
            + Literal(conn_->mysql, db);
        if (!RunOwnQuery(*conn_, sql, 2, names, error)) {
            SetError("The fields of table \"" + table + "\" cannot be read: " + error);
            return nullptr;
        }
        KeepExactName(names, 1, db);
        std::vector<std::string> tables;
        for (const auto& r : names)
            tables.push_back(TextOf(r[0]));
        // The name found is sent back in the next request.
        if (const std::string tooLong = CheckNameLengths(tables, "table", InDatabase(db)); !tooLong.empty()) {
            SetError(tooLong);
            return nullptr;
        }
        const TableNameMatch match = ResolveTableName(table, tables);
        if (match.kind == TableNameMatch::Kind::Ambiguous) {
            SetError(AmbiguousTableMessage(table, match.candidates, InDatabase(db)));
            return nullptr;
        }
        if (match.kind == TableNameMatch::Kind::Found && !ColumnsOf(match.name, rows, error)) {
            SetError("The fields of table \"" + table + "\" cannot be read: " + error);
            return nullptr;
        }
    }
    if (rows.empty()) {
        SetError("There is no table named \"" + table + "\" in database \"" + db + "\".");
        return nullptr;
    }
    if (const std::string tooLong = CheckNameLengths(rows, 0, "field", "of table \"" + table + "\" " + InDatabase(db));
        !tooLong.empty()) {
        SetError(tooLong);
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

bool MySQLCommunityServer::ColumnsOf(const std::string& table, std::vector<RecordSet::Row>& rows, std::string& error)
{
    const std::string& db = conn_->key.database;
    MYSQL* m = conn_->mysql;
    rows.clear();
    // Names are escaped for the connection's character set, never pasted raw.
    // One lookup of the table by schema and name (no scan of the server's databases);
    // rows are put in column order by the caller, which spares the server a sort.
    const std::string sql = "SELECT COLUMN_NAME, COLUMN_TYPE, TABLE_SCHEMA, TABLE_NAME, ORDINAL_POSITION"
                            " FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
        + Literal(m, db) + " AND TABLE_NAME = " + Literal(m, table);
    if (!RunOwnQuery(*conn_, sql, 5, rows, error))
        return false;
    KeepExactName(rows, 2, db);
    // Only the table spelt exactly so: the server may have matched other spellings.
    std::erase_if(rows, [&](const RecordSet::Row& r) { return TextOf(r[3]) != table; });
    return true;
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
    Pool().Give(std::move(conn_));
}

} // namespace platform
