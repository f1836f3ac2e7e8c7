/*
 * Loads a picture from the Qt resource path ":/" plus its name, and keeps one shared instance per
 * name in a cache guarded by a mutex. A name whose resource is missing is cached too; its IsNull
 * stays true.
 */
#include "platform/ui/Picture.h"

#include <QPixmap>
#include <map>
#include <mutex>

namespace platform {

Picture::Picture(std::string name)
    : name_(std::move(name))
    , pixmap_(std::make_unique<QPixmap>(QString::fromStdString(":/" + name_)))
{
}

Picture::~Picture() = default;

std::shared_ptr<Picture> Picture::Named(const std::string& name)
{
    static std::map<std::string, std::shared_ptr<Picture>> cache;
    static std::mutex guard;
    std::lock_guard lock(guard);
    // For a new name, operator[] inserts an empty pointer, so the null check decides whether to
    // load, and the lock keeps two threads from loading one name twice.
    auto& slot = cache[name];
    if (!slot)
        slot = std::make_shared<Picture>(name);
    return slot;
}

bool Picture::IsNull() const { return pixmap_->isNull(); }
int Picture::Width() const { return pixmap_->width(); }
int Picture::Height() const { return pixmap_->height(); }
const QPixmap& Picture::Pixmap() const { return *pixmap_; }

} // namespace platform
