#pragma once
// The About window: the maker's logo, a short text about the program and two
// buttons, one to the maker's web page and one to a mail to the maker.
#include "platform/ui/UI.h"

class AboutWin : public platform::Window {
public:
    static constexpr const char* kQualifiedName = "AboutWin.AboutWin";
    AboutWin();

    platform::Canvas* Canvas1() const;
    platform::Label* StaticText1() const;
    platform::BevelButton* BevelButton1() const;
    platform::BevelButton* BevelButton3() const;

    void BevelButton1_Action(platform::BevelButton& sender);
    void BevelButton3_Action(platform::BevelButton& sender);
    bool IsEventImplemented(const std::string& eventName) const override;

protected:
    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void Event_Open() override;
};
