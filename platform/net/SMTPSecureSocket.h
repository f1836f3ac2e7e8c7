#pragma once
// SMTP client: sends a list of messages over one connection, in the
// background, and reports progress through events raised on the UI thread.
//
// Usage: derive, override the events of interest, create the object with
// std::make_shared, set the server, append to Messages(), call SendMail().
// The caller may drop its reference right after SendMail: a socket that is
// sending keeps itself alive until its send has ended (the last event has
// been delivered, or Disconnect was called).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/app/Exceptions.h"
#include "platform/net/EmailMessage.h"

namespace platform {

class SMTPSecureSocket : public std::enable_shared_from_this<SMTPSecureSocket> {
public:
    // Failure numbers reported by LastErrorCode() when Event_Error is raised.
    // 0 is never used.
    //   100  could not connect: connection refused, network or host unreachable
    //   102  the server closed the connection after the exchange had ended.
    //        Harmless; reserved for that meaning and currently never raised
    //        (the client closes the connection itself once the list is sent).
    //   103  the server's host name could not be resolved
    //   104  the connection was lost during the exchange (the server cut it,
    //        or it was reset)
    //   105  timed out: connecting, or waiting for an answer from the server
    //        (see TimeLimits)
    //   106  the secure connection (TLS) could not be negotiated, when TLS was
    //        not required (see the security notes at SendMail)
    //   107  the server refused the session outside of any message (error
    //        answer to the greeting or to EHLO), or answered in a way the
    //        client does not understand: a reply line longer than 4 KiB, a
    //        reply longer than 64 KiB, a line that is not a reply line (not
    //        three digits alone or followed by " " or "-"), or a reply whose
    //        lines change their code (the session ends there)
    //   108  the server refused the login (AUTH)
    //   109  any other failure of the transport
    //   110  the server refused a message for now (a 4xx reply to MAIL FROM,
    //        RCPT TO, DATA or the end of the message data); Messages() still
    //        holds it, to be sent again later
    static constexpr int64_t kErrorCouldNotConnect = 100;
    static constexpr int64_t kErrorClosedAfterExchange = 102;
    static constexpr int64_t kErrorHostNotResolved = 103;
    static constexpr int64_t kErrorConnectionLost = 104;
    static constexpr int64_t kErrorTimedOut = 105;
    static constexpr int64_t kErrorTLSFailure = 106;
    static constexpr int64_t kErrorSessionRefused = 107;
    static constexpr int64_t kErrorLoginRefused = 108;
    static constexpr int64_t kErrorOther = 109;
    static constexpr int64_t kErrorTemporaryRefusal = 110;

    // Codes of Event_ServerError that are not SMTP reply numbers.
    //   -1  a secure connection was required but could not be established;
    //       the text is kSecureConnectionFailedText and the email is null.
    //   -2  the message cannot be sent as it stands (no recipient, or an
    //       address containing control characters); nothing of it reached
    //       the server. The email is the message concerned.
    static constexpr int64_t kServerErrorSecureConnection = -1;
    static constexpr int64_t kServerErrorInvalidMessage = -2;
    static constexpr const char* kSecureConnectionFailedText = "A secure connection could not be established.";

    // SMTPConnectionType: STARTTLS on the submission port.
    static constexpr int kSMTPConnectionSTARTTLS = 0;
    // ConnectionType: TLS 1.2 or newer.
    static constexpr int kSecureTLSv12 = 1;

    // How long the client waits, in milliseconds, before it gives up with
    // failure 105. Each wait has its own limit, counted from its own start,
    // whatever the waits before it took:
    //   connectMs    the connection and the server's greeting, counted from
    //                the start of the connection (the lookup of the server's
    //                name included);
    //   replyMs      each later reply before the end of a message's data
    //                (EHLO, STARTTLS, each step of the login, MAIL FROM,
    //                RCPT TO, DATA, and QUIT after the last message),
    //                counted from its command. The TLS
    //                handshake after STARTTLS is a step of its own with this
    //                limit, counted from the server's reply to STARTTLS, for
    //                the whole handshake: a server slow to say yes to STARTTLS
    //                does not shorten it, and a handshake trickled out does
    //                not stretch it. While a message's data goes out, the
    //                data may stand still no longer than this;
    //   endOfDataMs  the reply to the end of a message's data.
    // A reply's limit holds for the whole reply, up to its last line: a server
    // that keeps sending lines without ending its reply is given up all the
    // same, and so is a reply that ends after its limit.
    // Giving up before the end of the data costs nothing: the server cannot
    // have taken the message, and it is sent again later. Giving up after it
    // may send the message twice, since the server may have taken it just the
    // same; RFC 5321 (4.5.3.2.6) asks the client to wait ten minutes there, so
    // endOfData is never shorter than ten minutes in the program and never
    // shorter than either other limit.
    struct TimeLimits {
        int64_t connectMs;
        int64_t replyMs;
        int64_t endOfDataMs;
    };
    static constexpr TimeLimits kDefaultTimeLimits{10'000, 20'000, 600'000};
    static TimeLimits CurrentTimeLimits();
    // For testing only: other limits for the sends started from now on. Throws
    // RuntimeException when a limit is not positive or endOfDataMs is shorter
    // than either other limit.
    static void SetTimeLimitsForTesting(const TimeLimits& limits);

    SMTPSecureSocket();
    virtual ~SMTPSecureSocket();
    SMTPSecureSocket(const SMTPSecureSocket&) = delete;
    SMTPSecureSocket& operator=(const SMTPSecureSocket&) = delete;

    // Server host name or address.
    const std::string& Address() const { return address_; }
    void Address(const std::string& host) { address_ = host; }
    int Port() const { return port_; }
    void Port(int port) { port_ = port; }
    // 0 (kSMTPConnectionSTARTTLS): plain connection switched to TLS with
    // STARTTLS. It is the only mode; other values are treated the same.
    int SMTPConnectionType() const { return smtpConnectionType_; }
    void SMTPConnectionType(int type) { smtpConnectionType_ = type; }
    // Secure protocol: 1 (kSecureTLSv12) means TLS 1.2 or newer. The client
    // never accepts anything older, whatever the value.
    int ConnectionType() const { return connectionType_; }
    void ConnectionType(int type) { connectionType_ = type; }
    const std::string& Username() const { return username_; }
    void Username(const std::string& name) { username_ = name; }
    const std::string& Password() const { return password_; }
    void Password(const std::string& password) { password_ = password; }

    // The messages still to send, in sending order. While a send runs, the
    // list holds exactly the messages the server has neither accepted nor
    // refused for good (a message refused for now stays): a message leaves the front of the list, on the UI thread, just
    // before Event_MessageSent or Event_ServerError is raised for it. The
    // list must not be changed from another thread while a send runs;
    // messages added after SendMail are not part of that send.
    std::vector<std::shared_ptr<EmailMessage>>& Messages() { return messages_; }

    // Starts sending the messages of Messages() and returns at once; the
    // exchange runs on a worker thread, one message at a time over one
    // connection, and ends with QUIT after the last one. May be called from
    // any thread; touches no widget. Does nothing when the list is empty.
    //
    // Security: the connection is switched to TLS with STARTTLS. When a
    // Username is set TLS is required: if the server does not offer STARTTLS
    // or the handshake fails, nothing is sent and Event_ServerError(-1,
    // kSecureConnectionFailedText, nullptr) is raised; the password never
    // travels in the clear. Without a Username, STARTTLS is used when the
    // server offers it. Server certificates are always verified.
    //
    // Throws RuntimeException when the object is not owned by a
    // std::shared_ptr, when a send of this socket is still running, or when
    // there is no application object (events need the UI thread).
    void SendMail();

    // Closes the connection at once and ends the send: no further event of
    // that send is raised. Messages() keeps what was not yet reported. May
    // be called from an event handler and from any thread.
    void Disconnect();

    // The failure number of the last Event_Error (see the table above).
    int64_t LastErrorCode() const { return lastErrorCode_; }

    // For testing only: the PEM file of the certificate authorities trusted
    // for the server certificate; empty = the system's default store.
    static void SetCAFileForTesting(const std::string& pemPath);

protected:
    // All events are raised on the UI thread, in the order things happened.

    // The server greeted: greeting is its 220 reply line as received, e.g.
    // "220 smtp.example.com ESMTP ready" (lines of a multi-line greeting are
    // joined with "\n").
    virtual void Event_ConnectionEstablished(const std::string& greeting);
    // The server accepted email (already removed from Messages()).
    virtual void Event_MessageSent(std::shared_ptr<EmailMessage> email);
    // The last message of the list was accepted; the client then ends the
    // exchange by itself.
    virtual void Event_MailSent();
    // The server refused email with an error reply (5xx) to MAIL FROM,
    // RCPT TO, DATA or the end of the message data. A temporary refusal
    // (4xx) is not reported here but as Event_Error with failure 110, the
    // message staying in Messages(). code is the reply number;
    // text is the reply text after the number and its separator, e.g.
    // "550 5.7.1 Message refused" gives 550 and "5.7.1 Message refused"; for
    // a multi-line reply the texts of its lines are joined with "\n". Like
    // every text of these events that quotes the server (the greeting, the
    // messages of Event_Error), it is capped with CapServerText. email
    // has been removed from Messages(). The send stops here: the remaining
    // messages stay in the list. See also the codes -1 and -2 above.
    virtual void Event_ServerError(int64_t code, const std::string& text, std::shared_ptr<EmailMessage> email);
    // The connection failed; LastErrorCode() tells how. Messages() still
    // holds every message not yet accepted or refused. The send stops here.
    virtual void Event_Error(const RuntimeException& err);

private:
    struct Job;

    void RemoveMessage(const std::shared_ptr<EmailMessage>& email);

    std::string address_;
    int port_ = 587;
    int smtpConnectionType_ = kSMTPConnectionSTARTTLS;
    int connectionType_ = kSecureTLSv12;
    std::string username_;
    std::string password_;
    std::vector<std::shared_ptr<EmailMessage>> messages_;
    int64_t lastErrorCode_ = 0;
    std::shared_ptr<Job> job_; // the running send, guarded by the registry lock
};

} // namespace platform
