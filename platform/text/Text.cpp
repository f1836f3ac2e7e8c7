#include "platform/text/Text.h"

#include "platform/app/Exceptions.h"

#include <QByteArray>
#include <QString>
#include <QStringDecoder>

#include <algorithm>

namespace platform {

namespace {

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

bool IsAscii(const std::string& s)
{
    return std::all_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

unsigned char FoldAscii(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

int CompareBytes(const std::string& a, const std::string& b)
{
    // std::string::compare uses char_traits<char>, which compares as unsigned char.
    return Sign(a.compare(b));
}

int CompareBytesFoldingAscii(const std::string& a, const std::string& b)
{
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ca = FoldAscii(static_cast<unsigned char>(a[i]));
        const unsigned char cb = FoldAscii(static_cast<unsigned char>(b[i]));
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    if (a.size() == b.size())
        return 0;
    return a.size() < b.size() ? -1 : 1;
}

// Valid UTF-8 as UTF-16. A leading byte order mark is kept as a character: it is
// part of the name, and dropping it would make "\uFEFFabc" equal "abc".
QString DecodeUtf8(const std::string& text)
{
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
    return decoder(QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

// The one place where letter case is decided for comparisons.
int CompareIgnoringCase(const std::string& a, const std::string& b)
{
    if (a == b)
        return 0;
    // Plain ASCII: Unicode case folding and ASCII folding agree.
    if ((IsAscii(a) && IsAscii(b)) || !IsValidUTF8(a) || !IsValidUTF8(b))
        return CompareBytesFoldingAscii(a, b);
    const QString qa = DecodeUtf8(a);
    const QString qb = DecodeUtf8(b);
    return Sign(QString::compare(qa, qb, Qt::CaseInsensitive));
}

// Appends `value` (up to 21 bits, surrogate values included) in the UTF-8 pattern:
// a prefix-free code, so sequences of values are equal exactly when their bytes are.
void AppendCodeValue(std::string& out, char32_t value)
{
    if (value < 0x80) {
        out += static_cast<char>(value);
    } else if (value < 0x800) {
        out += static_cast<char>(0xC0 | (value >> 6));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else if (value < 0x10000) {
        out += static_cast<char>(0xE0 | (value >> 12));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (value >> 18));
        out += static_cast<char>(0x80 | ((value >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((value >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (value & 0x3F));
    }
}

} // namespace

std::string TextKey(const std::string& text)
{
    // The first byte keeps the two kinds of key apart: a valid and an invalid UTF-8
    // text are never equal (they could only be equal byte for byte with ASCII letters
    // folded, and folding ASCII letters does not change the validity of the rest).
    std::string key;
    key.reserve(text.size() + 1);
    if (IsAscii(text) || !IsValidUTF8(text)) {
        // Plain ASCII: Unicode folding and ASCII folding agree, so its key is the one
        // the Unicode branch below would give.
        key += IsAscii(text) ? 'U' : 'B';
        for (const char c : text)
            key += static_cast<char>(FoldAscii(static_cast<unsigned char>(c)));
        return key;
    }
    // Valid UTF-8: the sequence that the case-insensitive comparison of
    // CompareIgnoringCase compares, one folded value per UTF-16 unit (a surrogate
    // pair gives its high unit and then the folded code point).
    key += 'U';
    const QString q = DecodeUtf8(text);
    char32_t last = 0;
    for (const QChar unit : q) {
        char32_t value = unit.unicode();
        if (QChar::isLowSurrogate(value) && QChar::isHighSurrogate(last))
            value = QChar::surrogateToUcs4(static_cast<char16_t>(last), static_cast<char16_t>(value));
        last = unit.unicode();
        AppendCodeValue(key, QChar::toCaseFolded(value));
    }
    return key;
}

bool IsValidUTF8(const std::string& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1Fu;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0Fu;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07u;
        } else {
            return false; // continuation byte, overlong lead (C0/C1) or F5..FF
        }
        if (n - i < len)
            return false;
        for (size_t k = 1; k < len; ++k) {
            const unsigned char cc = p[i + k];
            if ((cc & 0xC0u) != 0x80u)
                return false;
            cp = (cp << 6) | (cc & 0x3Fu);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF
            || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

bool TextEquals(const std::string& a, const std::string& b)
{
    return CompareIgnoringCase(a, b) == 0;
}

int StringStrCompare(const std::string& a, const std::string& b, int mode)
{
    switch (mode) {
    case 0:
        return CompareBytes(a, b);
    case 1:
        return CompareIgnoringCase(a, b);
    default:
        throw RuntimeException("StringStrCompare: unknown comparison mode " + std::to_string(mode));
    }
}

std::string StringSetEncoding(std::string text, Encoding)
{
    return text;
}

std::string StringStrInt64(int64_t value)
{
    return std::to_string(value);
}

std::string EncodeBase64(const std::string& bytes)
{
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));
    return raw.toBase64().toStdString();
}

std::string DecodeBase64(const std::string& text)
{
    const QByteArray encoded(text.data(), static_cast<qsizetype>(text.size()));
    return QByteArray::fromBase64(encoded).toStdString();
}

std::string StringReplace(const std::string& s, const std::string& find, const std::string& with)
{
    if (find.empty())
        return s;
    const size_t at = s.find(find);
    if (at == std::string::npos)
        return s;
    std::string out = s;
    out.replace(at, find.size(), with);
    return out;
}

std::string CapServerText(const std::string& text, size_t maxBytes)
{
    if (text.size() <= maxBytes)
        return text;
    size_t cut = maxBytes;
    // Step back over continuation bytes to the start of the sequence that crosses
    // the limit, and drop that sequence whole. Bytes that are not UTF-8 are cut
    // where they stand: no more than three are ever stepped over.
    for (size_t back = 0; back < 3 && cut > 0; ++back) {
        const auto c = static_cast<unsigned char>(text[cut]);
        if ((c & 0xC0) != 0x80)
            break;
        --cut;
    }
    if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        cut = maxBytes;
    return text.substr(0, cut) + kCutMark;
}

} // namespace platform
