#pragma once
// The small window that follows one send of the outgoing-mail queue: a
// progress bar, an error label, and a cancel button offered after a minute.
// It opens over the bottom-left corner of the main window.
#include "platform/ui/UI.h"

class FinestraStatoInvioMail : public platform::DesktopWindow {
public:
    static constexpr const char* kQualifiedName = "FinestraStatoInvioMail.FinestraStatoInvioMail";
    FinestraStatoInvioMail();

    platform::ProgressBar* BarraProgresso() const;
    platform::BevelButton* BottoneAnnullaInvio() const;
    platform::Timer* Timer1() const;
    platform::Label* TestoErrore() const;

    // Ends the wait on the user's word: the send is no longer in progress
    // (the socket is left to go on) and the window closes.
    void BottoneAnnullaInvio_Action(platform::BevelButton& sender);
    // A minute after opening: offers the cancel button.
    void Timer1_Action(platform::Timer& sender);

    bool IsEventImplemented(const std::string& eventName) const override;

protected:
    void Layout() override;
    void CreateControls() override;
    void _CreateControls0();
    // Places the window over the main window's bottom-left corner.
    void Event_Opening() override;
};
