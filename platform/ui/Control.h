#pragma once
// Base of every control, visual or not: a named member of its window.
#include <string>

namespace platform {

class Window;

class Control {
public:
    Control(Window& owner, std::string name) : window_(owner), name_(std::move(name)) {}
    virtual ~Control() = default;
    Control(const Control&) = delete;
    Control& operator=(const Control&) = delete;

    const std::string& Name() const { return name_; }
    Window& OwnerWindow() const { return window_; }

private:
    Window& window_;
    std::string name_;
};

} // namespace platform
