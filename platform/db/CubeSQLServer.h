#pragma once
// A connection to a CubeSQL server, through our own client (CubeSQLWire.h).
//
// Host is a name or address; "host:port" (or "[v6-address]:port") picks a port,
// otherwise 4430, the CubeSQL default. Only unencrypted sessions with the
// challenge login are spoken; the password itself never travels. Time-outs: 5 s to
// connect, 10 s for each wait for the server, a pace and 60 s for a whole reply
// (CubeSQLWire.h), so a dead, silent or slow server cannot hang the program. Connect selects DatabaseName on the server; the schema is read
// from the server's SQLite catalogue. Nothing is ever written, and no session is
// kept after Close.
#include "platform/db/Database.h"

#include <chrono>
#include <memory>

namespace platform {

namespace cubesql {
class Session;
struct Timeouts;
}

class CubeSQLServer : public Database {
public:
    CubeSQLServer();
    ~CubeSQLServer() override;

    bool Connect() override;
    // The user tables of the database (not SQLite's own), column 1 "TableName", in
    // name order without regard to letter case (as the SQLite driver lists them).
    std::shared_ptr<RecordSet> TableSchema() override;
    // Columns "ColumnName", "FieldType", in the table's column order; generated
    // columns count, hidden columns of virtual tables do not.
    std::shared_ptr<RecordSet> FieldSchema(const std::string& table) override;
    std::shared_ptr<RecordSet> SQLSelect(const std::string& sql) override;
    void Close() override;

    // FOR TESTING ONLY: forgets where tables were seen (see FieldSchema), so that a
    // scripted server gets the requests of a first call.
    static void ForgetTableRowsForTesting();
    // FOR TESTING ONLY: shorter waits, so a test of a silent server need not wait ten
    // seconds. Zero durations restore the normal ones.
    static void SetTimeoutsForTesting(std::chrono::milliseconds connect, std::chrono::milliseconds reply);
    // FOR TESTING ONLY: every limit of a session (CubeSQLWire.h); ResetTimeoutsForTesting
    // restores the normal ones.
    static void SetTimeoutsForTesting(const cubesql::Timeouts& timeouts);
    static void ResetTimeoutsForTesting();

private:
    std::unique_ptr<cubesql::Session> session_;
};

} // namespace platform
