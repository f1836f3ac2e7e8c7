/*
 * Keeps each menu item's children in the order they were added, and finds a child by comparing
 * Name exactly, returning the first match.
 */
#include "platform/ui/Menu.h"

namespace platform {

void MenuItem::AddMenu(std::shared_ptr<MenuItem> item)
{
    children_.push_back(std::move(item));
}

MenuItem* MenuItem::Child(const std::string& name) const
{
    for (const auto& c : children_)
        if (c->Name == name)
            return c.get();
    return nullptr;
}

} // namespace platform
