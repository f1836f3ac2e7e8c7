#pragma once
// Menu bar and menu items. Items are handled by name: a window binds a handler
// to an item's name; items without a handler are left to the runtime.
#include <memory>
#include <string>
#include <vector>

namespace platform {

class MenuItem {
public:
    MenuItem() = default;
    virtual ~MenuItem() = default;
    MenuItem(const MenuItem&) = delete;
    MenuItem& operator=(const MenuItem&) = delete;

    std::string Name;
    std::string Text;
    std::string Shortcut;
    bool AutoEnable = true;
    bool Visible = true;

    // Appends an entry as the last child.
    void AddMenu(std::shared_ptr<MenuItem> item);
    // The child of this name, or nullptr.
    MenuItem* Child(const std::string& name) const;
    size_t Count() const { return children_.size(); }
    MenuItem* Item(size_t index) const { return children_.at(index).get(); }
    bool IsSeparator() const { return Text == "-"; }

private:
    std::vector<std::shared_ptr<MenuItem>> children_;
};

// The application-menu item; on this platform an entry like any other.
class AppleMenuItem : public MenuItem {};

class MenuBar : public MenuItem {};

} // namespace platform
