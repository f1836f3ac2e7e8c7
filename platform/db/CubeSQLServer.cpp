#include "platform/db/CubeSQLServer.h"

#include <mutex>

namespace platform {

namespace {

std::mutex& FactoryMutex()
{
    static std::mutex m;
    return m;
}

std::function<std::shared_ptr<Database>()>& Factory()
{
    static std::function<std::shared_ptr<Database>()> factory;
    return factory;
}

} // namespace

CubeSQLServer::CubeSQLServer() = default;

CubeSQLServer::~CubeSQLServer()
{
    if (backend_)
        backend_->Close();
}

void CubeSQLServer::SetBackendForTesting(std::function<std::shared_ptr<Database>()> factory)
{
    std::lock_guard<std::mutex> lock(FactoryMutex());
    Factory() = std::move(factory);
}

void CubeSQLServer::TakeErrorFromBackend()
{
    if (backend_ && backend_->Error())
        SetError(backend_->ErrorMessage());
    else
        ClearError();
}

bool CubeSQLServer::Connect()
{
    Close();
    ClearError();
    std::function<std::shared_ptr<Database>()> factory;
    {
        std::lock_guard<std::mutex> lock(FactoryMutex());
        factory = Factory();
    }
    if (!factory) {
        SetError("CubeSQL connections are not available in this build: no CubeSQL client library exists for "
                 "this platform.");
        return false;
    }
    backend_ = factory();
    if (!backend_) {
        SetError("CubeSQL connections are not available in this build: the test backend could not be created.");
        return false;
    }
    backend_->Host(Host());
    backend_->DatabaseName(DatabaseName());
    backend_->UserName(UserName());
    backend_->Password(Password());
    connected_ = backend_->Connect();
    TakeErrorFromBackend();
    if (!connected_)
        backend_.reset();
    return connected_;
}

std::shared_ptr<RecordSet> CubeSQLServer::AskBackend(
    const std::function<std::shared_ptr<RecordSet>(Database&)>& ask)
{
    ClearError();
    if (!connected_)
        return NotConnected();
    auto rs = ask(*backend_);
    TakeErrorFromBackend();
    return rs;
}

std::shared_ptr<RecordSet> CubeSQLServer::TableSchema()
{
    return AskBackend([](Database& db) { return db.TableSchema(); });
}

std::shared_ptr<RecordSet> CubeSQLServer::FieldSchema(const std::string& table)
{
    return AskBackend([&](Database& db) { return db.FieldSchema(table); });
}

std::shared_ptr<RecordSet> CubeSQLServer::SQLSelect(const std::string& sql)
{
    return AskBackend([&](Database& db) { return db.SQLSelect(sql); });
}

void CubeSQLServer::Close()
{
    if (backend_) {
        backend_->Close();
        backend_.reset();
    }
    connected_ = false;
}

} // namespace platform
