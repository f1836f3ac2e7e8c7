#pragma once
// Pictures loaded by name from the program's compiled-in resources.
#include <memory>
#include <string>

class QPixmap;

namespace platform {

class Picture {
public:
    explicit Picture(std::string name);
    ~Picture();
    Picture(const Picture&) = delete;
    Picture& operator=(const Picture&) = delete;

    // The picture of this name: loaded on first use and kept for the rest of the run.
    static std::shared_ptr<Picture> Named(const std::string& name);

    const std::string& Name() const { return name_; }
    bool IsNull() const;
    int Width() const;
    int Height() const;
    const QPixmap& Pixmap() const;

private:
    std::string name_;
    std::unique_ptr<QPixmap> pixmap_;
};

using PicturePtr = std::shared_ptr<Picture>;

} // namespace platform
