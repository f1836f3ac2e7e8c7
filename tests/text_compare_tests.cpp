// Text equality and ordering, replacement, Base64 and integer text.
#include "platform/app/Exceptions.h"
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

using namespace platform;

namespace {

// A row compared both ways and in both modes; the expected values are signs, so any magnitude
// StringStrCompare returns is accepted.
struct CompareCase {
    const char* what;
    std::string a;
    std::string b;
    int ignoringCase; // expected sign of StringStrCompare(a, b, 1); 0 also means TextEquals
    int binary; // expected sign of StringStrCompare(a, b, 0)
};

// Reduces a comparison result to -1, 0 or 1, for example Sign(-7) = 0 - 1 = -1, so rows can state
// only the direction.
int Sign(int v)
{
    return (v > 0) - (v < 0);
}

// Binary results follow byte values: "CLIENTI" < "clienti" because 'C' is 0x43 and 'c' is 0x63,
// and "apple" > "Banana" because 0x61 > 0x42. Invalid bytes are compared as bytes in both modes
// and fold only ASCII letters.
const CompareCase kCompareCases[] = {
    {"identical", "Clienti", "Clienti", 0, 0},
    {"ASCII case differs", "CLIENTI", "clienti", 0, -1},
    {"ASCII order ignores case", "apple", "Banana", -1, 1},
    {"prefix is less", "id", "ID_cliente", -1, 1}, // binary: "i" > "I"
    {"empty texts", "", "", 0, 0},
    {"empty against text", "", "a", -1, -1},
    {"accented letters fold (Città/CITTÀ)", "Citt\xC3\xA0", "CITT\xC3\x80", 0, 1},
    {"Greek folds (σ/Σ)", "\xCF\x83", "\xCE\xA3", 0, 1},
    {"Cyrillic folds (д/Д)", "\xD0\xB4", "\xD0\x94", 0, 1},
    {"different accents stay different", "caf\xC3\xA9", "caf\xC3\xA8", 1, 1},
    {"ß is not SS (simple folding)", "Stra\xC3\x9F" "e", "STRASSE", 1, 1},
    {"invalid UTF-8 identical bytes", "ab\xFF", "ab\xFF", 0, 0},
    {"invalid UTF-8 ASCII letters fold", "AB\xFF", "ab\xFF", 0, -1},
    {"two different invalid byte strings are never equal", "x\xFF", "x\xFE", 1, 1},
    {"lone continuation bytes differ", "\x80", "\x81", -1, -1},
    {"overlong encoding of A is not A", "\xC1\x81", "A", 1, 1},
    {"invalid bytes against their lossy replacement", "a\xFF", "a\xEF\xBF\xBD", 1, 1},
    {"embedded NUL counts", std::string("a\0b", 3), std::string("a\0c", 3), -1, -1},
    {"digits are not numbers", "10", "9", -1, -1},
};

} // namespace

TEST(TextCompare, TableOfCases)
{
    // Each row is checked from both sides: swapping a and b must flip the sign, and TextEquals
    // must agree with the case-ignoring mode exactly when that sign is 0.
    for (const auto& c : kCompareCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Sign(StringStrCompare(c.a, c.b, 1)), c.ignoringCase);
        EXPECT_EQ(Sign(StringStrCompare(c.b, c.a, 1)), -c.ignoringCase) << "not antisymmetric";
        EXPECT_EQ(TextEquals(c.a, c.b), c.ignoringCase == 0);
        EXPECT_EQ(Sign(StringStrCompare(c.a, c.b, 0)), c.binary);
    }
}

TEST(TextCompare, UnknownModeIsAnError)
{
    // Only modes 0 and 1 are valid, and any other value must throw rather than fall back to one of
    // them.
    EXPECT_THROW(StringStrCompare("a", "b", 2), RuntimeException);
}

// A valid result needs well-formed UTF-8: surrogates, values above U+10FFFF, truncated sequences
// and overlong encodings are all rejected, and a 4-byte emoji is accepted.
TEST(TextCompare, Utf8Validation)
{
    EXPECT_TRUE(IsValidUTF8("plain"));
    EXPECT_TRUE(IsValidUTF8("\xF0\x9F\x98\x80")); // U+1F600
    EXPECT_FALSE(IsValidUTF8("\xED\xA0\x80")); // a surrogate
    EXPECT_FALSE(IsValidUTF8("\xF4\x90\x80\x80")); // above U+10FFFF
    EXPECT_FALSE(IsValidUTF8("\xE2\x82")); // truncated
    EXPECT_FALSE(IsValidUTF8("\xE0\x80\xAF")); // overlong
}

// Only the first exact-case match is replaced and the inserted text is not searched again, so "%1
// of %1" gives "%1%1 of %1". An empty find text or an empty input leaves the input unchanged.
TEST(TextReplace, FirstOccurrenceOnlyAndExactCase)
{
    struct Case {
        std::string s, find, with, expected;
    } cases[] = {
        {"a-b-c", "-", "+", "a+b-c"},
        {"Table TABLE table", "table", "X", "Table TABLE X"},
        {"abc", "", "X", "abc"},
        {"abc", "zz", "X", "abc"},
        {"abcabc", "abc", "", "abc"},
        {"%1 of %1", "%1", "%1%1", "%1%1 of %1"},
        {"", "a", "b", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(StringReplace(c.s, c.find, c.with), c.expected) << "in \"" << c.s << "\" find \"" << c.find << "\"";
}

// All 256 byte values must survive a round trip. "Korvath" is 7 bytes, 7 mod 3 = 1, so the last
// group encodes to two characters plus "==", giving 12 characters.
TEST(TextBase64, RoundTripsEveryByteAndDecodesKnownText)
{
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(DecodeBase64(EncodeBase64(all)), all);
    EXPECT_EQ(EncodeBase64("Korvath"), "S29ydmF0aA==");
    EXPECT_EQ(DecodeBase64("S29ydmF0aA=="), "Korvath");
    EXPECT_EQ(DecodeBase64("S29y\ndmF0\r\naA=="), "Korvath"); // line breaks are skipped
    EXPECT_EQ(EncodeBase64(""), "");
}

// The int64 minimum is included because its magnitude has no positive int64 counterpart.
TEST(TextNumbers, Int64AsDecimalText)
{
    EXPECT_EQ(StringStrInt64(0), "0");
    EXPECT_EQ(StringStrInt64(1234567), "1234567");
    EXPECT_EQ(StringStrInt64(-42), "-42");
    EXPECT_EQ(StringStrInt64(std::numeric_limits<int64_t>::max()), "9223372036854775807");
    EXPECT_EQ(StringStrInt64(std::numeric_limits<int64_t>::min()), "-9223372036854775808");
}

// Setting UTF-8 leaves the bytes untouched, even the invalid trailing 0xFF.
TEST(TextEncoding, SetEncodingKeepsTheBytes)
{
    const std::string bytes = "caf\xC3\xA9 \xFF";
    EXPECT_EQ(StringSetEncoding(bytes, Encoding::UTF8), bytes);
}
