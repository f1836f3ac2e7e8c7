#pragma once
// The sending socket of the outgoing-mail service: one per send. Its events
// arrive on the UI thread; they advance the sending-status window, report
// failures and settle the mail state when the send ends.
#include "platform/net/SMTPSecureSocket.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

class InvioMailS : public platform::SMTPSecureSocket {
public:
    // Connection failure: unless its number is 0 or 102, shows the error
    // state, disconnects and puts the unsent messages back into CodaMail.
    void Event_Error(const platform::RuntimeException& err) override;
    // All messages accepted: alert sound, send over, status window closed.
    void Event_MailSent() override;
    // One message accepted: the progress bar goes up by one.
    void Event_MessageSent(std::shared_ptr<platform::EmailMessage> email) override;
    // Error reply of the server: error state, message box, the send dropped.
    void Event_ServerError(int64_t code, const std::string& text,
                           std::shared_ptr<platform::EmailMessage> email) override;
    // Nothing to do when the connection is up.
    void Event_ConnectionEstablished(const std::string& greeting) override;

    // For testing only: the failure number that Event_Error reads in place of
    // LastErrorCode() (the socket layer never reports some numbers, e.g. 102).
    void ImpostaCodiceErrorePerTest(int64_t code) { codicePerTest_ = code; }

private:
    int64_t CodiceErrore() const { return codicePerTest_ ? *codicePerTest_ : LastErrorCode(); }

    std::optional<int64_t> codicePerTest_;
};

// The text declared as UTF-8, bytes unchanged; an empty text stays empty.
std::string TestoUTF8(const std::string& text);
