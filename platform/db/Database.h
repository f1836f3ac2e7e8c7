#pragma once
// The database connection the program works with. One object is one connection;
// the program holds it as std::shared_ptr<Database>. Errors are never shown here:
// a failing call sets Error() and ErrorMessage() and returns false or nil.
#include "platform/db/RecordSet.h"
#include "platform/text/Text.h"

#include <memory>
#include <string>

namespace platform {

class Database {
public:
    virtual ~Database();

    Database() = default;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    void Host(const std::string& value) { host_ = value; }
    const std::string& Host() const { return host_; }
    void DatabaseName(const std::string& value) { databaseName_ = value; }
    const std::string& DatabaseName() const { return databaseName_; }
    void UserName(const std::string& value) { userName_ = value; }
    const std::string& UserName() const { return userName_; }
    void Password(const std::string& value) { password_ = value; }
    const std::string& Password() const { return password_; }

    // Opens the connection; false with ErrorMessage set when it cannot.
    virtual bool Connect() = 0;
    // One row per user table, the table's name in column 1; nil on failure.
    virtual std::shared_ptr<RecordSet> TableSchema() = 0;
    // One row per field of the table: column 1 the field's name, column 2 its type
    // code (see TypeCodes.h); nil on failure (not connected, no such table, ...).
    virtual std::shared_ptr<RecordSet> FieldSchema(const std::string& table) = 0;
    // Runs a query and returns all its rows; nil on failure.
    virtual std::shared_ptr<RecordSet> SQLSelect(const std::string& sql) = 0;
    // Ends the connection. Harmless when not connected.
    virtual void Close() = 0;

    // The message of the last failing call ("" after a successful one).
    std::string ErrorMessage() const { return errorMessage_; }
    bool Error() const { return error_; }

protected:
    // Messages often carry a server's own text, which may be of any length: what
    // is kept is bounded (CapServerText), so no server can fill a dialog or memory.
    void SetError(const std::string& message)
    {
        error_ = true;
        errorMessage_ = CapServerText(message);
    }
    void ClearError()
    {
        error_ = false;
        errorMessage_.clear();
    }
    // For a schema call on an object that is not connected: sets the message, returns nil.
    std::shared_ptr<RecordSet> NotConnected();

private:
    std::string host_;
    std::string databaseName_;
    std::string userName_;
    std::string password_;
    bool error_ = false;
    std::string errorMessage_;
};

using DatabasePtr = std::shared_ptr<Database>;

} // namespace platform
