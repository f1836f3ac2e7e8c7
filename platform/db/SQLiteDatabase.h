#pragma once
// A connection to an SQLite database file, always opened read-only: the file is
// never created, never written.
#include "platform/app/FolderItem.h"
#include "platform/db/Database.h"

#include <memory>

namespace platform {

class SQLiteDatabase : public Database {
public:
    SQLiteDatabase();
    ~SQLiteDatabase() override;

    void DatabaseFile(FolderItemPtr file) { file_ = std::move(file); }
    FolderItemPtr DatabaseFile() const { return file_; }

    // Opens DatabaseFile read-only and reads its first schema row, so a file that is
    // not a database is refused here. An empty (0-byte) file is what SQLite takes it
    // for, an empty database: Connect succeeds and TableSchema has no rows.
    bool Connect() override;
    // User tables (not sqlite_*), column 1 "TableName", in name order with the ASCII
    // letters compared without regard to case.
    std::shared_ptr<RecordSet> TableSchema() override;
    // Columns "ColumnName", "FieldType", in the table's column order.
    std::shared_ptr<RecordSet> FieldSchema(const std::string& table) override;
    std::shared_ptr<RecordSet> SQLSelect(const std::string& sql) override;
    void Close() override;

    struct Handle; // an open read-only sqlite3 handle with its prepared statements

    // For testing only: the handle cache reads the files' time stamps cut to whole
    // seconds, as a file system with coarse time stamps gives them.
    static void CoarseTimestampsForTesting(bool on);
    // For testing only: the handle cache's clock runs this many seconds ahead, so a
    // file just written counts as left alone since long.
    static void ClockAheadForTesting(int seconds);

private:
    void ReleaseHandle();

    FolderItemPtr file_;
    std::unique_ptr<Handle> handle_;
};

} // namespace platform
