#pragma once
// The first window: the maker's logo and a short text; after three seconds it
// opens the main window and closes itself.
#include "platform/ui/UI.h"

class SplashWin : public platform::Window {
public:
    static constexpr const char* kQualifiedName = "SplashWin.SplashWin";
    SplashWin();

    platform::Canvas* Canvas1() const;
    platform::Label* StaticText1() const;
    platform::Timer* Timer1() const;

    void Timer1_Action(platform::Timer& sender);
    bool IsEventImplemented(const std::string& eventName) const override;

protected:
    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    void Event_Open() override;
};
