// Rendering of EmailMessage as an RFC 5322 / MIME message.
#include <gtest/gtest.h>

#include "platform/net/EmailMessage.h"

#include <QByteArray>
#include <QRegularExpression>
#include <QString>

#include <ostream>
#include <string>
#include <vector>

using platform::EmailMessage;

namespace {

// A rendered message split at its first blank line.
struct Rendered {
    std::vector<std::string> headerLines; // physical lines, CRLF removed
    std::string body;                     // after the blank line, as rendered
};

// The header keeps the CRLF of its last line (blank + 2), so every header line, the last included,
// finds its own line end in the loop. For "A: 1\r\nB: 2\r\n\r\nbody", blank is 10, the lines are
// "A: 1" and "B: 2", and the body is "body".
Rendered Split(const std::string& text)
{
    Rendered out;
    const size_t blank = text.find("\r\n\r\n");
    EXPECT_NE(blank, std::string::npos) << "no empty line after the header";
    // A missing blank line fails the test but still returns an empty result, so the caller's
    // checks run and report too.
    if (blank == std::string::npos)
        return out;
    const std::string header = text.substr(0, blank + 2);
    size_t pos = 0;
    while (pos < header.size()) {
        const size_t eol = header.find("\r\n", pos);
        out.headerLines.push_back(header.substr(pos, eol - pos));
        pos = eol + 2;
    }
    out.body = text.substr(blank + 4);
    return out;
}

// The logical field (continuation lines unfolded) named name, without "Name: ".
std::string Field(const Rendered& r, const std::string& name)
{
    std::string value;
    bool inside = false;
    for (const auto& line : r.headerLines) {
        // A continuation line starts with a space or tab and is appended with that blank kept.
        // Only lines that continue the chosen field are taken.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t')) {
            if (inside)
                value += line;
            continue;
        }
        // The first unindented line after the field ends it, so only the first field with that
        // name is returned.
        if (inside)
            break;
        // rfind at position 0 is a starts-with test. It is case-sensitive and needs the ": " right
        // after the name.
        if (line.rfind(name + ": ", 0) == 0) {
            inside = true;
            value = line.substr(name.size() + 2);
        }
    }
    return value;
}

// Decodes a header value made of RFC 2047 "B" encoded-words (UTF-8) or plain
// text, the way a mail reader does: whitespace between adjacent encoded-words
// is dropped.
std::string DecodeHeader(const std::string& value)
{
    // Only upper-case "UTF-8" and "B" words match, so any other encoding stays undecoded and fails
    // the comparison.
    static const QRegularExpression word(QStringLiteral("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?="));
    const QString text = QString::fromStdString(value);
    std::string out;
    qsizetype last = 0;
    bool previousWasEncoded = false;
    auto it = word.globalMatch(text);
    while (it.hasNext()) {
        const auto match = it.next();
        const QString between = text.mid(last, match.capturedStart() - last);
        // Text before the first word, and non-blank text between words, is kept. Only blanks
        // between two encoded words are dropped.
        if (!(previousWasEncoded && between.trimmed().isEmpty()))
            out += between.toStdString();
        out += QByteArray::fromBase64(match.captured(1).toLatin1()).toStdString();
        last = match.capturedEnd();
        previousWasEncoded = true;
    }
    // Whatever follows the last encoded word, or the whole value when none matched, is appended
    // unchanged.
    out += text.mid(last).toStdString();
    return out;
}

std::shared_ptr<EmailMessage> Message(const std::string& subject, const std::string& body)
{
    auto m = std::make_shared<EmailMessage>();
    m->FromAddress("Servizio Mail <mittente@example.com>");
    m->AddRecipient("primo@example.com");
    m->AddRecipient("secondo@example.com");
    m->Subject(subject);
    m->BodyPlainText(body);
    return m;
}

TEST(EmailMessageRender, HeaderFieldsAndLineEnds)
{
    const std::string text = Message("Report pronto", "Ciao,\nil confronto e' finito.\n")->RenderRFC5322();

    // Only CRLF line ends.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n') {
            ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
        }
        if (text[i] == '\r') {
            ASSERT_TRUE(i + 1 < text.size() && text[i + 1] == '\n') << "bare CR at " << i;
        }
    }
    ASSERT_GE(text.size(), 2u);
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");

    const Rendered r = Split(text);
    // An optional weekday, a day of one or two digits, a three-letter month, a four-digit year,
    // the time, and a numeric zone such as +0100.
    EXPECT_TRUE(QRegularExpression(QStringLiteral(R"(^(\w{3}, )?\d{1,2} \w{3} \d{4} \d{2}:\d{2}:\d{2} [+-]\d{4}$)"))
                    .match(QString::fromStdString(Field(r, "Date")))
                    .hasMatch())
        << Field(r, "Date");
    EXPECT_EQ(Field(r, "From"), "Servizio Mail <mittente@example.com>");
    // Recipients appear in the order added, joined by ", ".
    EXPECT_EQ(Field(r, "To"), "primo@example.com, secondo@example.com");
    EXPECT_EQ(Field(r, "Subject"), "Report pronto");
    EXPECT_EQ(Field(r, "MIME-Version"), "1.0");
    EXPECT_EQ(Field(r, "Content-Type"), "text/plain; charset=UTF-8");
    EXPECT_EQ(Field(r, "Content-Transfer-Encoding"), "quoted-printable");
    // The ASCII body needs no escapes, so it only has its LF line ends turned into CRLF.
    EXPECT_EQ(r.body, "Ciao,\r\nil confronto e' finito.\r\n");
}

struct SubjectCase {
    const char* name;
    std::string subject;
    std::string expectedDecoded;
};

// Makes gtest name each parameter by its case name rather than dumping its bytes.
void PrintTo(const SubjectCase& c, std::ostream* os) { *os << c.name; }

class EmailMessageSubject : public ::testing::TestWithParam<SubjectCase> {};

TEST_P(EmailMessageSubject, StaysOneFieldWithinLineLimitsAndDecodesBack)
{
    const SubjectCase& c = GetParam();
    const Rendered r = Split(Message(c.subject, "x")->RenderRFC5322());

    // Every physical header line must be at most 78 bytes and 7-bit. A non-ASCII subject therefore
    // has to be encoded, and a long one folded over several lines.
    for (const auto& line : r.headerLines) {
        EXPECT_LE(line.size(), 78u) << line;
        for (unsigned char ch : line)
            EXPECT_LT(ch, 0x80) << "8-bit byte in header line: " << line;
        // Nothing of the subject may become a header field of its own.
        EXPECT_NE(line.rfind("Bcc:", 0), 0u) << line;
    }
    EXPECT_EQ(DecodeHeader(Field(r, "Subject")), c.expectedDecoded);
    // Every encoded-word carries whole UTF-8 characters.
    static const QRegularExpression word(QStringLiteral("=\\?UTF-8\\?B\\?([A-Za-z0-9+/=]*)\\?="));
    auto it = word.globalMatch(QString::fromStdString(Field(r, "Subject")));
    while (it.hasNext()) {
        const QByteArray bytes = QByteArray::fromBase64(it.next().captured(1).toLatin1());
        // A cut UTF-8 sequence would be replaced on its way through QString, so the bytes would no
        // longer match.
        EXPECT_EQ(QString::fromUtf8(bytes).toUtf8(), bytes) << "split UTF-8 sequence";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmailMessageSubject,
    ::testing::Values(
        SubjectCase{"Accented", "Confronto completato: è tutto ok", "Confronto completato: è tutto ok"},
        SubjectCase{"LongAccented",
                    std::string(40, 'a') + " " + [] {
                        std::string s;
                        for (int i = 0; i < 40; ++i)
                            s += "è€";
                        return s;
                    }(),
                    std::string(40, 'a') + " " + [] {
                        std::string s;
                        for (int i = 0; i < 40; ++i)
                            s += "è€";
                        return s;
                    }()},
        SubjectCase{"LongAscii", std::string(120, 'x'), std::string(120, 'x')},
        SubjectCase{"LineBreaksInjectNothing", "Avviso\r\nBcc: spia@example.com\nFine",
                    "Avviso Bcc: spia@example.com Fine"}),
    [](const ::testing::TestParamInfo<SubjectCase>& info) { return info.param.name; });

struct BodyCase {
    const char* name;
    std::string body;
    std::string expected; // the quoted-printable body
};

void PrintTo(const BodyCase& c, std::ostream* os) { *os << c.name; }

class EmailMessageBody : public ::testing::TestWithParam<BodyCase> {};

TEST_P(EmailMessageBody, QuotedPrintable)
{
    const BodyCase& c = GetParam();
    const Rendered r = Split(Message("s", c.body)->RenderRFC5322());
    // The expected text is the whole quoted-printable body, with its CRLF line ends.
    EXPECT_EQ(r.body, c.expected);
    size_t pos = 0;
    while (pos < r.body.size()) {
        const size_t eol = r.body.find("\r\n", pos);
        // A body not ending in CRLF stops the test here; otherwise pos would wrap around from
        // npos.
        ASSERT_NE(eol, std::string::npos);
        // 76 characters before CRLF is the quoted-printable line limit, soft-break "=" included.
        EXPECT_LE(eol - pos, 76u) << r.body.substr(pos, eol - pos);
        pos = eol + 2;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EmailMessageBody,
    ::testing::Values(
        BodyCase{"EqualsSign", "a=b", "a=3Db\r\n"},
        BodyCase{"NonAscii", "perché", "perch=C3=A9\r\n"},
        BodyCase{"TrailingBlanksAreEncoded", "fine \nriga\t\n", "fine=20\r\nriga=09\r\n"},
        BodyCase{"InnerBlanksStay", "a b\tc", "a b\tc\r\n"},
        BodyCase{"AllLineEndsBecomeCRLF", "uno\rdue\r\ntre\nquattro", "uno\r\ndue\r\ntre\r\nquattro\r\n"},
        BodyCase{"EmptyLinesKept", "a\n\nb\n", "a\r\n\r\nb\r\n"},
        BodyCase{"LongLineGetsSoftBreaks", std::string(100, 'k'),
                 std::string(75, 'k') + "=\r\n" + std::string(25, 'k') + "\r\n"},
        BodyCase{"SoftBreakNeverSplitsAnEscape", std::string(74, 'k') + "é",
                 std::string(74, 'k') + "=\r\n=C3=A9\r\n"},
        BodyCase{"Empty", "", ""}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

} // namespace
