/*
 * Keeps a process-wide list of registered file types and ties each FileType object to one entry in
 * it. A FileType registers itself the first time Operator_Convert asks for its text form. Each
 * setter withdraws a registered type first, so the next conversion registers the changed values. A
 * test switch makes registration throw instead.
 */
#include "platform/ui/FileType.h"

#include <algorithm>

#include "platform/app/Exceptions.h"

namespace platform {
namespace {
bool g_failRegistration = false;

std::vector<RegisteredFileType>& Registry()
{
    // Created on first use inside the function, so it exists before any call needs it.
    static std::vector<RegisteredFileType> r;
    return r;
}
} // namespace

FileType::~FileType() = default;

void FileType::Withdraw()
{
    if (registered_) {
        // Withdraw runs before a setter changes a field, so this is still the name the entry was
        // registered under.
        RuntimeDeregisterFileType(name_);
        registered_ = false;
    }
}

void FileType::Name(const std::string& v) { Withdraw(); name_ = v; }
void FileType::Extensions(const std::string& v) { Withdraw(); extensions_ = v; }
void FileType::MacType(const std::string& v) { Withdraw(); macType_ = v; }
void FileType::MacCreator(const std::string& v) { Withdraw(); macCreator_ = v; }
void FileType::MimeType(const std::string& v) { Withdraw(); mimeType_ = v; }
void FileType::ConformsTo(const std::string& v) { Withdraw(); conformsTo_ = v; }
void FileType::Imported(bool v) { Withdraw(); imported_ = v; }

std::string FileType::Operator_Convert()
{
    if (!registered_) {
        // If registration throws, registered_ stays false and the next conversion tries again.
        RuntimeRegisterFileType({name_, macCreator_, macType_, extensions_, uti_});
        registered_ = true;
    }
    return name_;
}

void RuntimeRegisterFileType(const RegisteredFileType& entry)
{
    if (g_failRegistration)
        throw RuntimeException("The file type " + entry.name + " could not be registered");
    Registry().push_back(entry);
}

void RuntimeDeregisterFileType(const std::string& name)
{
    auto& r = Registry();
    auto it = std::find_if(r.begin(), r.end(), [&](const auto& e) { return e.name == name; });
    // Only the first entry with an exactly equal name is removed.
    if (it != r.end())
        r.erase(it);
}

std::vector<RegisteredFileType> RegisteredFileTypes()
{
    // Returns a copy, so callers can keep it while the registry changes.
    return Registry();
}

void ClearFileTypeRegistryForTesting()
{
    Registry().clear();
}

} // namespace platform

namespace platform {
void FailFileTypeRegistrationForTesting(bool fail)
{
    g_failRegistration = fail;
}
} // namespace platform
