#include "platform/net/EmailMessage.h"

#include <QByteArray>
#include <QDateTime>

#include <algorithm>
#include <string>

namespace platform {

namespace {

constexpr const char* kCRLF = "\r\n";
// Recommended maximum length of a line, CRLF excluded (RFC 5322 2.1.1).
constexpr size_t kHeaderLineLimit = 78;
// Maximum length of a quoted-printable line, CRLF excluded (RFC 2045 6.7).
constexpr size_t kQPLineLimit = 76;

// Header text on one line: every run of CR/LF becomes one space (what
// unfolding would do), so the text cannot start a new header field.
std::string OneLine(const std::string& text)
{
    std::string out;
    out.reserve(text.size());
    bool inBreak = false;
    for (char c : text) {
        if (c == '\r' || c == '\n') {
            if (!inBreak)
                out += ' ';
            inBreak = true;
        } else {
            out += c;
            inBreak = false;
        }
    }
    return out;
}

bool IsPlainPrintableAscii(const std::string& text)
{
    for (unsigned char c : text) {
        if (c >= 0x7F || (c < 0x20 && c != '\t'))
            return false;
    }
    return true;
}

// RFC 2047 "B" encoded-words, folded onto continuation lines. A word never
// splits a UTF-8 sequence, so each word decodes to valid text on its own.
// firstLineUsed: characters already on the first line ("Subject: ").
std::string EncodeWords(const std::string& text, size_t firstLineUsed)
{
    constexpr size_t kWordOverhead = std::char_traits<char>::length("=?UTF-8?B?") + 2; // + "?="
    constexpr size_t kMaxWord = 75;
    // Text bytes whose base64 fits in `room` characters.
    const auto bytesFor = [](size_t room) { return room / 4 * 3; };
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        // Continuation lines start with one space.
        const size_t lineRoom = out.empty() ? kHeaderLineLimit - firstLineUsed : kHeaderLineLimit - 1;
        const size_t maxChunk = bytesFor(std::min(kMaxWord, lineRoom) - kWordOverhead);
        size_t len = std::min(maxChunk, text.size() - pos);
        if (pos + len < text.size()) {
            size_t cut = len;
            // Back off while the next byte continues a UTF-8 sequence.
            while (cut > 0 && (static_cast<unsigned char>(text[pos + cut]) & 0xC0) == 0x80)
                --cut;
            if (cut > 0)
                len = cut;
        }
        const QByteArray chunk(text.data() + pos, static_cast<qsizetype>(len));
        if (!out.empty())
            out += "\r\n ";
        out += "=?UTF-8?B?";
        out += chunk.toBase64().toStdString();
        out += "?=";
        pos += len;
    }
    return out;
}

std::string EncodeSubject(const std::string& subject)
{
    const std::string line = OneLine(subject);
    if (IsPlainPrintableAscii(line) && std::string("Subject: ").size() + line.size() <= kHeaderLineLimit)
        return line;
    return EncodeWords(line, std::string("Subject: ").size());
}

// "To" addresses separated by commas, folded after a comma when a line
// would grow past the recommended length.
std::string AddressList(const std::vector<std::string>& addresses)
{
    std::string out;
    size_t lineLength = std::string("To: ").size();
    for (size_t i = 0; i < addresses.size(); ++i) {
        const std::string address = OneLine(addresses[i]);
        if (i > 0) {
            out += ',';
            ++lineLength;
            if (lineLength + 1 + address.size() > kHeaderLineLimit) {
                out += "\r\n";
                lineLength = 0;
            }
            out += ' ';
            ++lineLength;
        }
        out += address;
        lineLength += address.size();
    }
    return out;
}

void AppendQPLine(std::string& out, const std::string& line)
{
    static const char kHex[] = "0123456789ABCDEF";
    size_t lineLength = 0;
    for (size_t i = 0; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        const bool last = i + 1 == line.size();
        std::string token;
        if ((c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !last)) {
            token.assign(1, static_cast<char>(c));
        } else {
            token = {'=', kHex[c >> 4], kHex[c & 0x0F]};
        }
        // Leave room for the "=" of a soft line break.
        if (lineLength + token.size() > kQPLineLimit - 1) {
            out += "=\r\n";
            lineLength = 0;
        }
        out += token;
        lineLength += token.size();
    }
    out += kCRLF;
}

// Quoted-printable body (RFC 2045 6.7); LF, CR and CRLF all end a line.
std::string QuotedPrintable(const std::string& text)
{
    std::string out;
    std::string line;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            AppendQPLine(out, line);
            line.clear();
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
        } else {
            line += c;
        }
    }
    if (!line.empty())
        AppendQPLine(out, line);
    return out;
}

} // namespace

std::string EmailMessage::RenderRFC5322() const
{
    std::string out;
    out += "Date: " + QDateTime::currentDateTime().toString(Qt::RFC2822Date).toStdString() + kCRLF;
    out += "From: " + OneLine(from_) + kCRLF;
    out += "To: " + AddressList(recipients_) + kCRLF;
    out += "Subject: " + EncodeSubject(subject_) + kCRLF;
    out += "MIME-Version: 1.0\r\n";
    out += "Content-Type: text/plain; charset=UTF-8\r\n";
    out += "Content-Transfer-Encoding: quoted-printable\r\n";
    out += kCRLF;
    out += QuotedPrintable(body_);
    return out;
}

} // namespace platform
