#pragma once
// A connection to a MariaDB or MySQL server (MariaDB Connector/C).
//
// Host is a name or address; "host:port" (or "[v6-address]:port") picks a port,
// otherwise the driver's default port is used. Time-outs: 5 s to connect, 10 s for
// each read or write, so a dead host cannot hang the program.
#include "platform/db/Database.h"

#include <memory>

namespace platform {

class MySQLCommunityServer : public Database {
public:
    MySQLCommunityServer();
    ~MySQLCommunityServer() override;

    bool Connect() override;
    // The base tables (also system-versioned ones; not views, not sequences) of
    // DatabaseName, column 1 "TableName", in name order.
    std::shared_ptr<RecordSet> TableSchema() override;
    // Columns "ColumnName", "FieldType", in the table's column order.
    std::shared_ptr<RecordSet> FieldSchema(const std::string& table) override;
    std::shared_ptr<RecordSet> SQLSelect(const std::string& sql) override;
    void Close() override;

    struct Connection; // one physical connection, see the .cpp

private:
    void ReleaseConnection();

    std::unique_ptr<Connection> conn_;
};

} // namespace platform
