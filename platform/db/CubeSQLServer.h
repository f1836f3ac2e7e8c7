#pragma once
// A connection to a CubeSQL server, through our own client (CubeSQLWire.h).
//
// Host is a name or address; "host:port" (or "[v6-address]:port") picks a port,
// otherwise 4430, the CubeSQL default. Only unencrypted sessions with the
// challenge login are spoken; the password itself never travels. Time-outs: 5 s to
// look the name up and connect, 10 s for each wait for the server, a pace and 60 s
// for a whole request and its reply (CubeSQLWire.h), so a dead, silent or slow server
// cannot hang the program; TimeLimit bounds a whole session. Table and field names
// longer than kMaxNameBytes are refused (TableNames.h). Connect selects DatabaseName
// on the server; the schema is read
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

    // One time limit for everything from the next Connect until Close: the name's
    // lookup, the connect, the login, the choice of the database and every query, on
    // top of each step's own limits. When it runs out the call under way fails, the
    // session is closed and TimeLimitReached() is true. Zero (the default) sets none.
    void TimeLimit(std::chrono::milliseconds limit) { timeLimit_ = limit; }
    std::chrono::milliseconds TimeLimit() const { return timeLimit_; }
    bool TimeLimitReached() const { return timeLimitReached_; }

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
    // The message of a failed call; notes whether the time limit ended it.
    void Failed(const cubesql::Session& session, const std::string& message);

    std::unique_ptr<cubesql::Session> session_;
    std::chrono::milliseconds timeLimit_{0};
    bool timeLimitReached_ = false;
};

} // namespace platform
