/*
 * Answers name and existence queries about a stored path through std::filesystem; the error_code
 * overloads make a failing check return false instead of throwing.
 */
#include "platform/app/FolderItem.h"

#include <filesystem>

namespace platform {

std::string FolderItem::Name() const
{
    return std::filesystem::path(path_).filename().string();
}

std::string FolderItem::NameWithoutExtension() const
{
    const std::string name = Name();
    // Example: "archive.tar.gz" gives "archive.tar"; ".profile" keeps its whole name because the
    // dot is at 0.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0)
        return name;
    return name.substr(0, dot);
}

bool FolderItem::Exists() const
{
    std::error_code ec;
    return std::filesystem::exists(path_, ec);
}

bool FolderItem::IsFolder() const
{
    std::error_code ec;
    return std::filesystem::is_directory(path_, ec);
}

} // namespace platform
