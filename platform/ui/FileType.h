#pragma once
// File types and the runtime's file-type registry.
#include <memory>
#include <string>
#include <vector>

namespace platform {

class FileType {
public:
    FileType() = default;
    ~FileType();
    FileType(const FileType&) = delete;
    FileType& operator=(const FileType&) = delete;

    const std::string& Name() const { return name_; }
    const std::string& Extensions() const { return extensions_; }
    const std::string& MacType() const { return macType_; }
    const std::string& MacCreator() const { return macCreator_; }
    const std::string& MimeType() const { return mimeType_; }
    const std::string& ConformsTo() const { return conformsTo_; }
    const std::string& UTI() const { return uti_; }
    bool Imported() const { return imported_; }

    // Every setter first withdraws a registered type from the registry.
    void Name(const std::string& v);
    void Extensions(const std::string& v);
    void MacType(const std::string& v);
    void MacCreator(const std::string& v);
    void MimeType(const std::string& v);
    void ConformsTo(const std::string& v);
    void Imported(bool v);

    // The type's text form, its Name; the first call registers the type.
    std::string Operator_Convert();
    bool IsRegistered() const { return registered_; }

private:
    void Withdraw();

    std::string name_, extensions_, macType_, macCreator_, mimeType_, conformsTo_, uti_;
    bool imported_ = false;
    bool registered_ = false;
};

using FileTypePtr = std::shared_ptr<FileType>;

struct RegisteredFileType {
    std::string name, creator, type, extensions, uti;
};

void RuntimeRegisterFileType(const RegisteredFileType& entry);
void RuntimeDeregisterFileType(const std::string& name);
// What the registry holds now, in registration order.
std::vector<RegisteredFileType> RegisteredFileTypes();
// For testing only.
void ClearFileTypeRegistryForTesting();
// For testing only: while true, registering a type fails with a RuntimeException.
void FailFileTypeRegistrationForTesting(bool fail);

} // namespace platform
