#pragma once
// A plain-text e-mail message, as handed to SMTPSecureSocket.
#include <memory>
#include <string>
#include <vector>

namespace platform {

class EmailMessage {
public:
    EmailMessage() = default;

    // The sender's address ("name@example.com" or "Name <name@example.com>").
    const std::string& FromAddress() const { return from_; }
    void FromAddress(const std::string& address) { from_ = address; }

    // Adds a "To" recipient.
    void AddRecipient(const std::string& address) { recipients_.push_back(address); }
    const std::vector<std::string>& Recipients() const { return recipients_; }

    // UTF-8 text.
    const std::string& Subject() const { return subject_; }
    void Subject(const std::string& subject) { subject_ = subject; }

    // UTF-8 text; line ends may be LF, CR or CRLF.
    const std::string& BodyPlainText() const { return body_; }
    void BodyPlainText(const std::string& text) { body_ = text; }

    // The message in RFC 5322 form, ready for the DATA phase: Date, From, To,
    // Subject (RFC 2047 encoded-words when it is not short plain ASCII),
    // MIME-Version, Content-Type text/plain; charset=UTF-8 and a
    // quoted-printable body. Every line ends with CRLF. Dot-stuffing is left
    // to the transport. Line breaks in the subject become spaces, so no text
    // of the message can add header fields.
    std::string RenderRFC5322() const;

private:
    std::string from_;
    std::vector<std::string> recipients_;
    std::string subject_;
    std::string body_;
};

using EmailMessagePtr = std::shared_ptr<EmailMessage>;

} // namespace platform
