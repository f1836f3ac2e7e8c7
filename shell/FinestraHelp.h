#pragma once
// The help window: one read-only text area with the help text, filling the window.
#include "platform/ui/UI.h"

class FinestraHelp : public platform::Window {
public:
    static constexpr const char* kQualifiedName = "FinestraHelp.FinestraHelp";
    FinestraHelp();

    platform::TextArea* TextArea1() const;

    bool IsEventImplemented(const std::string& eventName) const override;

protected:
    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
};
