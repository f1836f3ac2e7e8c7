#pragma once
// A reference to a file or folder on disk, by path.
#include <memory>
#include <string>

namespace platform {

class FolderItem {
public:
    explicit FolderItem(std::string path) : path_(std::move(path)) {}

    // The full path as given.
    const std::string& NativePath() const { return path_; }
    // The name alone, without the folder path.
    std::string Name() const;
    // The name without its extension (the last point and what follows it).
    std::string NameWithoutExtension() const;
    bool Exists() const;
    bool IsFolder() const;

private:
    std::string path_;
};

using FolderItemPtr = std::shared_ptr<FolderItem>;

} // namespace platform
