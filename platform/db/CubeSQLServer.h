#pragma once
// A connection to a CubeSQL server. No CubeSQL client library exists for this
// platform, so Connect always fails with a message saying so; nothing pretends to
// connect.
#include "platform/db/Database.h"

#include <functional>
#include <memory>

namespace platform {

class CubeSQLServer : public Database {
public:
    CubeSQLServer();
    ~CubeSQLServer() override;

    bool Connect() override;
    std::shared_ptr<RecordSet> TableSchema() override;
    std::shared_ptr<RecordSet> FieldSchema(const std::string& table) override;
    std::shared_ptr<RecordSet> SQLSelect(const std::string& sql) override;
    void Close() override;

    // FOR TESTING ONLY. While a factory is installed, each CubeSQLServer creates a
    // backend with it on Connect, copies Host, DatabaseName, UserName and Password to
    // it, and hands every call to it. nullptr restores the normal behaviour.
    static void SetBackendForTesting(std::function<std::shared_ptr<Database>()> factory);

private:
    // Copies the backend's error state after a delegated call.
    void TakeErrorFromBackend();
    // Runs one query on the backend of a connected object and takes its error over.
    std::shared_ptr<RecordSet> AskBackend(const std::function<std::shared_ptr<RecordSet>(Database&)>& ask);

    std::shared_ptr<Database> backend_;
    bool connected_ = false;
};

} // namespace platform
