#pragma once
// A connection to a MariaDB or MySQL server (MariaDB Connector/C).
//
// Host is a name or address; "host:port" (also "[v6-address]:port", and ":port" for
// this machine) connects over TCP to that port, even for "localhost"; without a port
// the driver's defaults apply ("localhost": the local socket; else TCP port 3306).
// Neither a dead host nor a server that trickles its replies can hang the program:
// each read, write and connect has its time-out (Timeouts, MySQLSession.h), and every
// exchange as a whole its limits of time and size, inside TLS as on a plain connection
// (MySQLExchange.h, beside their constants; MySQLWatch.h says how they are kept). A
// connection given up in the middle of a reply is not used again. TLS is used whenever
// the server offers it; a login method that would reveal the password is used only
// over TLS. Table and field names longer than kMaxNameBytes (TableNames.h) are refused.
#include "platform/db/Database.h"

#include <memory>
#include <string>
#include <vector>

namespace platform {

class MySQLCommunityServer : public Database {
public:
    MySQLCommunityServer();
    ~MySQLCommunityServer() override;

    bool Connect() override;
    // The base tables (also system-versioned ones; not views, not sequences) of
    // DatabaseName, column 1 "TableName", in name order.
    std::shared_ptr<RecordSet> TableSchema() override;
    // Columns "ColumnName", "FieldType", in the table's column order (generated
    // columns included). The table is found by the rule of TableNames.h.
    std::shared_ptr<RecordSet> FieldSchema(const std::string& table) override;
    std::shared_ptr<RecordSet> SQLSelect(const std::string& sql) override;
    void Close() override;

    // For testing only: shorter time-outs (connect, and each read or write; the limits
    // of a whole exchange follow from them as above).
    static void SetTimeoutsForTesting(unsigned int connectSeconds, unsigned int readSeconds);

    struct Connection; // one physical connection, see the .cpp

private:
    void ReleaseConnection();
    // The rows of information_schema.COLUMNS of the table spelt exactly `table`.
    bool ColumnsOf(const std::string& table, std::vector<RecordSet::Row>& rows, std::string& error);

    std::unique_ptr<Connection> conn_;
};

} // namespace platform
