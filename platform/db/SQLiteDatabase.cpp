#include "platform/db/SQLiteDatabase.h"

#include "platform/db/TableNames.h"
#include "platform/db/TypeCodes.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

namespace platform {

namespace {

// Longer than the coarsest timestamp resolution in use (FAT's 2 s) plus the lag of
// the kernel's coarse clock that stamps files.
constexpr time_t kSettledAfter = 3; // seconds

bool Same(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool Before(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

} // namespace

// Opening a file and preparing the first statement parses the whole schema, which
// is slow for files with many tables, and the program opens a new connection for
// every table it compares. So a closed connection hands its sqlite3 handle to a
// small process-wide cache, keyed by the file's device and inode; the next Connect to
// the same file takes it back only when it can prove that the file is still the one
// the handle read, otherwise it opens the file afresh. A handle is in the cache or in
// one connection, never both. Cached handles have every statement reset and no
// transaction open, so they hold no lock on the file.
//
// Why a reused handle can never show an old schema. Changes made through SQLite
// bump the header's change counter, which SQLite checks at the start of every read;
// but a file overwritten in place by other means (a copy, a restore) can carry the
// same counter and schema cookie, so SQLite would go on serving its cached pages. The
// cache therefore looks at the file itself:
//  - device, inode, size, modification time and inode change time must all be as
//    they were when the handle was opened. The change time is set by the system to
//    "now" on every write, rename, chmod or utimes call and cannot be set back from
//    user space (`touch -r` puts back the modification time, not the change time);
//  - and the file must not have changed within kSettledAfter of the moment its status
//    was taken, before the handle was opened (git's "racily clean" rule). A write
//    made after that moment stamps the file with a time later than the moment minus
//    the file system's timestamp resolution; a file whose remembered change time is
//    older than that can only be unchanged when its change time is still the same,
//    even on file systems with coarse time stamps (FAT: 2 s) where two writes in one
//    tick leave identical times. A handle opened on a file that changed too recently
//    is used once and closed, never cached; the next Connect opens afresh and, once
//    the file has been left alone long enough, the handle it opens is kept.
// This rests on the file's time stamps coming from a clock that agrees with this
// machine's (a local disk, or a file server whose clock is set right).
// Permission: a reused handle reads through a descriptor opened earlier. Changing
// the file's mode or owner sets its change time, so the handle is not reused then;
// losing the right to enter a folder on the path makes the status call fail first.
// Type codes are a function of the declared type alone, so each handle keeps those
// it has worked out.
struct SQLiteDatabase::Handle {
    sqlite3* db = nullptr;
    std::string path; // canonical
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    struct timespec mtime = {};
    struct timespec ctime = {};
    // A WAL-mode file without a -wal file is opened immutable, because a read-only
    // connection would otherwise create -wal and -shm files next to it.
    bool immutable = false;
    // Handles of WAL-mode files in use by a writer are not kept: an idle handle
    // would stop the writer from removing its -wal and -shm files when it ends.
    // Nor are handles of files that had changed just before they were opened.
    bool cacheable = true;
    std::unordered_map<std::string, int> typeCodes; // declared type -> type code
    // The names of the file's tables as of schema version `namesVersion`, read again
    // whenever the schema cookie (which SQLite changes on every change of the schema)
    // differs: FieldSchema needs to know whether a name is spelt exactly as a table's.
    int64_t namesVersion = -1;
    std::vector<std::string> tableNames;
    std::unordered_set<std::string> tableNameSet;
    sqlite3_stmt* probe = nullptr;
    sqlite3_stmt* tables = nullptr;
    sqlite3_stmt* fields = nullptr;
    sqlite3_stmt* tableExists = nullptr;
    sqlite3_stmt* schemaVersion = nullptr;

    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle()
    {
        for (sqlite3_stmt* s : {probe, tables, fields, tableExists, schemaVersion})
            sqlite3_finalize(s);
        sqlite3_close_v2(db);
    }

    bool SameFileAs(const struct stat& st) const
    {
        return device == st.st_dev && inode == st.st_ino && size == st.st_size && Same(mtime, st.st_mtim)
            && Same(ctime, st.st_ctim);
    }

    // True when the file had last changed at least kSettledAfter before `moment`.
    bool SettledBefore(const struct timespec& moment) const
    {
        struct timespec limit = moment;
        limit.tv_sec -= kSettledAfter;
        return Before(mtime, limit) && Before(ctime, limit);
    }

    // `st` is the status taken at `statusTakenAt`, just before the file is opened.
    void Remember(const struct stat& st, const struct timespec& statusTakenAt)
    {
        device = st.st_dev;
        inode = st.st_ino;
        size = st.st_size;
        mtime = st.st_mtim;
        ctime = st.st_ctim;
        if (!SettledBefore(statusTakenAt))
            cacheable = false;
    }

    std::string Message() const { return db ? sqlite3_errmsg(db) : "out of memory"; }

    // The last call failed because another connection holds a lock on the file.
    bool Locked() const
    {
        const int code = db ? (sqlite3_extended_errcode(db) & 0xFF) : SQLITE_OK;
        return code == SQLITE_BUSY || code == SQLITE_LOCKED;
    }

    // Leaves the handle without running statements, so it holds no lock.
    void ResetAll()
    {
        for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s; s = sqlite3_next_stmt(db, s))
            sqlite3_reset(s);
    }
};

namespace {

using HandlePtr = std::unique_ptr<SQLiteDatabase::Handle>;

bool coarseTimestampsForTesting = false;
int clockAheadForTesting = 0;

// The status of the file, with its times cut to whole seconds when a test asks for a
// coarse file system.
int FileStatus(const std::string& path, struct stat& st)
{
    const int rc = ::stat(path.c_str(), &st);
    if (rc == 0 && coarseTimestampsForTesting) {
        st.st_mtim.tv_nsec = 0;
        st.st_ctim.tv_nsec = 0;
    }
    return rc;
}

struct timespec Now()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    now.tv_sec += clockAheadForTesting;
    return now;
}

constexpr size_t kMaxCachedHandles = 4;

class HandleCache {
public:
    // Takes the cached handle of the file described by `st` (the same device and
    // inode, whatever path led there) out of the cache if it can still be trusted
    // with it; a stale one is closed. While a handle is cached it keeps its file open,
    // so the inode number cannot pass to another file meanwhile.
    HandlePtr Take(const struct stat& st)
    {
        HandlePtr stale;
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = handles_.begin(); it != handles_.end(); ++it) {
            if ((*it)->device != st.st_dev || (*it)->inode != st.st_ino)
                continue;
            HandlePtr h = std::move(*it);
            handles_.erase(it);
            if (h->SameFileAs(st))
                return h;
            stale = std::move(h); // closed outside the loop, after the lock is released
            break;
        }
        return nullptr;
    }

    void Give(HandlePtr h)
    {
        std::list<HandlePtr> evicted;
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_) {
            evicted.push_back(std::move(h));
            return;
        }
        for (auto it = handles_.begin(); it != handles_.end();) {
            if ((*it)->device == h->device && (*it)->inode == h->inode) {
                evicted.push_back(std::move(*it));
                it = handles_.erase(it);
            } else {
                ++it;
            }
        }
        handles_.push_front(std::move(h));
        while (handles_.size() > kMaxCachedHandles) {
            evicted.push_back(std::move(handles_.back()));
            handles_.pop_back();
        }
    }

    // Closes the cached handles, and from now on every handle given.
    void CloseAll()
    {
        std::list<HandlePtr> closed; // closed after the lock is released
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        closed.swap(handles_);
    }

private:
    std::mutex mutex_;
    std::list<HandlePtr> handles_; // most recently returned first
    bool closing_ = false;
};

// The cache is never destroyed: a connection object hands its handle over whenever it
// is closed or destroyed, which may be in a static destructor that runs after every
// destructor of this file (a connection object made before the cache, at namespace
// scope, is destroyed after it). The cached handles are closed at exit instead, by
// `closer`; a handle given later is closed then.
HandleCache& Cache()
{
    static HandleCache& cache = *new HandleCache;
    static const struct Closer {
        ~Closer() { cache.CloseAll(); }
    } closer;
    return cache;
}

// Prepares `sql` into `slot` once per handle.
bool Prepared(sqlite3* db, sqlite3_stmt*& slot, const char* sql)
{
    if (slot)
        return true;
    return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &slot, nullptr) == SQLITE_OK;
}

// Resets a cached statement and its bindings when the call that uses it ends.
class StatementUse {
public:
    explicit StatementUse(sqlite3_stmt* s) : s_(s) {}
    ~StatementUse()
    {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    StatementUse(const StatementUse&) = delete;
    StatementUse& operator=(const StatementUse&) = delete;

private:
    sqlite3_stmt* s_;
};

Variant ColumnValue(sqlite3_stmt* s, int col)
{
    switch (sqlite3_column_type(s, col)) {
    case SQLITE_INTEGER:
        return Variant(static_cast<int64_t>(sqlite3_column_int64(s, col)));
    case SQLITE_FLOAT:
        return Variant(sqlite3_column_double(s, col));
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(s, col);
        const int n = sqlite3_column_bytes(s, col);
        return Variant(std::string(static_cast<const char*>(p), p ? static_cast<size_t>(n) : 0));
    }
    default:
        return Variant();
    }
}

std::string Text(sqlite3_stmt* s, int col)
{
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

// Brings the handle's list of table names up to date with the file's schema.
bool ReadTableNames(SQLiteDatabase::Handle& h)
{
    if (!Prepared(h.db, h.schemaVersion, "PRAGMA schema_version"))
        return false;
    int64_t version = 0;
    {
        StatementUse use(h.schemaVersion);
        if (sqlite3_step(h.schemaVersion) != SQLITE_ROW)
            return false;
        version = sqlite3_column_int64(h.schemaVersion, 0);
    }
    if (version == h.namesVersion)
        return true;
    if (!Prepared(h.db, h.tableExists, "SELECT name FROM sqlite_schema WHERE type = 'table'"))
        return false;
    std::vector<std::string> names;
    {
        StatementUse use(h.tableExists);
        int rc;
        while ((rc = sqlite3_step(h.tableExists)) == SQLITE_ROW)
            names.push_back(Text(h.tableExists, 0));
        if (rc != SQLITE_DONE)
            return false;
    }
    h.tableNameSet = std::unordered_set<std::string>(names.begin(), names.end());
    h.tableNames = std::move(names);
    h.namesVersion = version;
    return true;
}

// Steps the statement to its end, keeping every row. False on an error.
bool ReadAll(sqlite3_stmt* s, std::vector<std::string>& columns, std::vector<RecordSet::Row>& rows)
{
    const int n = sqlite3_column_count(s);
    columns.clear();
    for (int c = 0; c < n; ++c) {
        const char* name = sqlite3_column_name(s, c);
        columns.emplace_back(name ? name : "");
    }
    for (;;) {
        const int rc = sqlite3_step(s);
        if (rc == SQLITE_DONE)
            return true;
        if (rc != SQLITE_ROW)
            return false;
        RecordSet::Row row;
        row.reserve(static_cast<size_t>(n));
        for (int c = 0; c < n; ++c)
            row.push_back(ColumnValue(s, c));
        rows.push_back(std::move(row));
    }
}

std::string Quoted(const std::string& s)
{
    return "\"" + s + "\"";
}

// Why a read failed on a locked file; follows "cannot be read: ".
std::string LockedReason(const std::string& path)
{
    return "the database file " + Quoted(path) + " is locked by another program that is writing to it. Try"
           " again when that program has finished, or close it";
}

std::string LockedMessage(const std::string& path)
{
    std::string message = LockedReason(path) + ".";
    message[0] = 'T';
    return message;
}

std::string NoPermissionMessage(const std::string& path)
{
    return "There is no permission to read the database file " + Quoted(path) + ". Ask for read access to it"
           " (and to the folders that hold it), or choose a copy that you can read.";
}

// Why the last call on the handle failed, in the user's terms where SQLite's own
// words would mislead.
std::string Reason(const SQLiteDatabase::Handle& h)
{
    return h.Locked() ? LockedReason(h.path) : h.Message();
}

// 0 when the file can be opened for reading, else the errno of the attempt.
int ReadableOrErrno(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

bool Exists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// True when the database header says the file is in WAL mode (format versions 2).
bool IsWalModeFile(const std::string& path)
{
    unsigned char header[20] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const ssize_t n = ::read(fd, header, sizeof header);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof header) && std::memcmp(header, "SQLite format 3", 16) == 0
        && header[18] == 2 && header[19] == 2;
}

// A "file:" URI for the path, with everything but unreserved characters and "/"
// percent-encoded.
std::string FileUri(const std::string& path)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (const char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-'
            || c == '.' || c == '_' || c == '~') {
            uri += ch;
        } else {
            uri += '%';
            uri += hex[c >> 4];
            uri += hex[c & 0xF];
        }
    }
    return uri;
}

} // namespace

void SQLiteDatabase::CoarseTimestampsForTesting(bool on)
{
    coarseTimestampsForTesting = on;
}

void SQLiteDatabase::ClockAheadForTesting(int seconds)
{
    clockAheadForTesting = seconds;
}

SQLiteDatabase::SQLiteDatabase() = default;

SQLiteDatabase::~SQLiteDatabase()
{
    ReleaseHandle();
}

bool SQLiteDatabase::Connect()
{
    ReleaseHandle();
    ClearError();

    if (!file_ || file_->NativePath().empty()) {
        SetError("No database file was chosen.");
        return false;
    }
    const std::string& path = file_->NativePath();
    const struct timespec statusTakenAt = Now();
    struct stat st {};
    if (FileStatus(path, st) != 0) {
        const int err = errno;
        if (err == ENOENT || err == ENOTDIR)
            SetError("The database file " + Quoted(path) + " does not exist.");
        else if (err == EACCES || err == EPERM)
            SetError(NoPermissionMessage(path));
        else
            SetError("The database file " + Quoted(path) + " cannot be read: " + std::strerror(err) + ".");
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        SetError(Quoted(path) + " is a folder, not a database file.");
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(Quoted(path) + " is not a regular file, so it cannot be a database file.");
        return false;
    }
    HandlePtr h = Cache().Take(st);
    if (h && h->immutable && Exists(h->path + "-wal"))
        h.reset(); // a writer has started using the file since
    if (!h) {
        // SQLite would only say "unable to open database file".
        if (const int err = ReadableOrErrno(path); err == EACCES || err == EPERM) {
            SetError(NoPermissionMessage(path));
            return false;
        }
        char* real = ::realpath(path.c_str(), nullptr);
        const std::string canonical = real ? real : path;
        std::free(real);
        h = std::make_unique<Handle>();
        h->path = canonical;
        h->Remember(st, statusTakenAt);
        if (IsWalModeFile(canonical)) {
            h->immutable = !Exists(canonical + "-wal");
            h->cacheable = h->cacheable && h->immutable;
        }
        // Read-only: SQLite neither creates the file nor writes to it.
        const int rc = h->immutable
            ? sqlite3_open_v2((FileUri(canonical) + "?immutable=1").c_str(), &h->db,
                              SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_URI, nullptr)
            : sqlite3_open_v2(canonical.c_str(), &h->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
        if (rc != SQLITE_OK) {
            SetError("The database file " + Quoted(path) + " cannot be opened: " + h->Message() + ".");
            return false;
        }
        sqlite3_extended_result_codes(h->db, 1);
        // Another program writing the file at this moment delays us a little instead
        // of failing the read.
        sqlite3_busy_timeout(h->db, 2000);
    }

    // Reading the schema here makes "file is not a database" (and a damaged schema)
    // surface at Connect.
    bool ok = Prepared(h->db, h->probe, "SELECT 1 FROM sqlite_schema LIMIT 1");
    if (ok) {
        StatementUse use(h->probe);
        const int rc = sqlite3_step(h->probe);
        ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    }
    if (!ok) {
        if (h->Locked())
            SetError(LockedMessage(path));
        else
            SetError("The file " + Quoted(path) + " cannot be read as an SQLite database: " + h->Message() + ".");
        return false; // the handle is closed, not cached
    }
    handle_ = std::move(h);
    return true;
}

std::shared_ptr<RecordSet> SQLiteDatabase::TableSchema()
{
    ClearError();
    if (!handle_)
        return NotConnected();
    Handle& h = *handle_;
    if (!Prepared(h.db, h.tables,
                  "SELECT name AS TableName FROM sqlite_schema"
                  " WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\'"
                  " ORDER BY name COLLATE NOCASE, name")) {
        SetError("The list of tables cannot be read: " + Reason(h) + ".");
        return nullptr;
    }
    StatementUse use(h.tables);
    std::vector<std::string> columns;
    std::vector<RecordSet::Row> rows;
    if (!ReadAll(h.tables, columns, rows)) {
        SetError("The list of tables cannot be read: " + Reason(h) + ".");
        return nullptr;
    }
    // A name of megabytes would freeze the window while it is listed.
    if (const std::string tooLong = CheckNameLengths(rows, 0, "table", "in this database"); !tooLong.empty()) {
        SetError(tooLong);
        return nullptr;
    }
    return std::make_shared<RecordSet>(std::move(columns), std::move(rows));
}

std::shared_ptr<RecordSet> SQLiteDatabase::FieldSchema(const std::string& table)
{
    ClearError();
    if (!handle_)
        return NotConnected();
    Handle& h = *handle_;
    const auto failed = [&] {
        SetError("The fields of table " + Quoted(table) + " cannot be read: " + Reason(h) + ".");
        return nullptr;
    };
    if (const std::string tooLong = CheckAskedTableName(table); !tooLong.empty()) {
        SetError(tooLong);
        return nullptr;
    }

    // Which table the name means, by the program's letter-case rule (TableNames.h):
    // SQLite itself would take any table whose name differs in ASCII letter case
    // only, even where another table differs from the name only in the case of
    // other letters ("Città" with "città" and "CITTÀ"), and would not find "città"
    // for "CITTÀ" at all.
    if (!ReadTableNames(h))
        return failed();
    std::string name = table;
    if (!h.tableNameSet.count(table)) {
        const TableNameMatch match = ResolveTableName(table, h.tableNames);
        if (match.kind == TableNameMatch::Kind::Ambiguous) {
            SetError(AmbiguousTableMessage(table, match.candidates, "in this database"));
            return nullptr;
        }
        if (match.kind == TableNameMatch::Kind::NotFound) {
            SetError("There is no table named " + Quoted(table) + " in this database.");
            return nullptr;
        }
        name = match.name;
    }

    // The name is bound as a parameter, never pasted into the SQL. Generated columns
    // (hidden 2 and 3) are fields like any other; the hidden columns of virtual tables
    // (hidden 1) are not.
    if (!Prepared(h.db, h.fields, "SELECT name, type FROM pragma_table_xinfo(?1) WHERE hidden <> 1"))
        return failed();
    std::vector<RecordSet::Row> rows;
    {
        StatementUse use(h.fields);
        if (sqlite3_bind_text(h.fields, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT)
            != SQLITE_OK)
            return failed();
        int rc;
        while ((rc = sqlite3_step(h.fields)) == SQLITE_ROW) {
            std::string declared = Text(h.fields, 1);
            auto code = h.typeCodes.find(declared);
            if (code == h.typeCodes.end()) {
                const int value = TypeCodeForDeclaredType(declared);
                code = h.typeCodes.emplace(std::move(declared), value).first;
            }
            rows.push_back({Variant(Text(h.fields, 0)), Variant(static_cast<int64_t>(code->second))});
        }
        if (rc != SQLITE_DONE)
            return failed();
    }
    if (const std::string tooLong = CheckNameLengths(rows, 0, "field", "of table " + Quoted(name)); !tooLong.empty()) {
        SetError(tooLong);
        return nullptr;
    }
    return std::make_shared<RecordSet>(std::vector<std::string>{"ColumnName", "FieldType"}, std::move(rows));
}

std::shared_ptr<RecordSet> SQLiteDatabase::SQLSelect(const std::string& sql)
{
    ClearError();
    if (!handle_)
        return NotConnected();
    Handle& h = *handle_;
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(h.db, sql.data(), static_cast<int>(sql.size()), &s, nullptr) != SQLITE_OK) {
        SetError(h.Message());
        sqlite3_finalize(s);
        return nullptr;
    }
    std::vector<std::string> columns;
    std::vector<RecordSet::Row> rows;
    const bool ok = ReadAll(s, columns, rows);
    if (!ok)
        SetError(h.Message());
    sqlite3_finalize(s);
    if (!ok)
        return nullptr;
    return std::make_shared<RecordSet>(std::move(columns), std::move(rows));
}

void SQLiteDatabase::Close()
{
    ReleaseHandle();
}

void SQLiteDatabase::ReleaseHandle()
{
    if (!handle_)
        return;
    HandlePtr h = std::move(handle_);
    h->ResetAll();
    // A transaction left open (by a query given to SQLSelect) would keep a lock.
    if (h->cacheable && sqlite3_get_autocommit(h->db))
        Cache().Give(std::move(h));
}

} // namespace platform
