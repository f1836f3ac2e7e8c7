// CapServerText: what is kept of a server's text is bounded, never ends inside a
// UTF-8 sequence, and says that it was cut.
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <string>

using namespace platform;

namespace {

// One row of the table: a label for failure messages, the input, a byte limit and the exact
// expected result, which carries kCutMark whenever anything was dropped.
struct CapCase {
    const char* what;
    std::string text;
    size_t limit;
    std::string expected;
};

TEST(CapServerText, KeepsWholeCharactersAndMarksTheCut)
{
    // Each multibyte character here is placed so that the limit falls before, inside or right
    // after it. For example, with "abc" + è + "x" and limit 4, byte 4 is the second byte of è, so
    // the whole è goes and only "abc" is kept.
    const std::string e = "\xC3\xA8";          // è, two bytes
    const std::string euro = "\xE2\x82\xAC";   // €, three bytes
    const std::string clef = "\xF0\x9D\x84\x9E"; // 𝄞, four bytes
    const CapCase cases[] = {
        {"shorter than the limit", "abc", 4, "abc"},
        {"exactly the limit", "abcd", 4, "abcd"},
        {"ASCII over the limit", "abcdef", 4, std::string("abcd") + kCutMark},
        {"two-byte character across the limit", "abc" + e + "x", 4, std::string("abc") + kCutMark},
        {"two-byte character ending at the limit", "ab" + e + "x", 4, "ab" + e + kCutMark},
        {"three-byte character across the limit", "ab" + euro, 4, std::string("ab") + kCutMark},
        {"four-byte character across the limit, last byte out", clef + "z", 3, std::string() + kCutMark},
        {"four-byte character ending at the limit", clef + "z", 4, clef + kCutMark},
        {"invalid continuation bytes are cut where they stand", std::string("\x80\x80\x80\x80\x80\x80", 6), 4,
         std::string("\x80\x80\x80\x80", 4) + kCutMark},
        {"a NUL byte is an ordinary byte", std::string("a\0bcd", 5), 3, std::string("a\0b", 3) + kCutMark},
    };
    // The size bound holds for every case: at most limit bytes of text plus the mark, since a cut
    // only ever moves back to a character start.
    for (const CapCase& c : cases) {
        const std::string got = CapServerText(c.text, c.limit);
        EXPECT_EQ(got, c.expected) << c.what;
        EXPECT_LE(got.size(), c.limit + std::string(kCutMark).size()) << c.what;
    }
}

TEST(CapServerText, DefaultLimitBoundsAHugeText)
{
    // 32 MiB of ASCII: with no limit given the result is exactly kServerTextLimit bytes plus the
    // mark, so the default limit is kServerTextLimit.
    const std::string huge(32u * 1024 * 1024, 'x');
    const std::string got = CapServerText(huge);
    EXPECT_EQ(got, std::string(kServerTextLimit, 'x') + kCutMark);
    std::string accents;
    for (int i = 0; i < 3000; ++i)
        accents += "x\xC3\xA8"; // odd offsets put every other cut inside a character
    // Three consecutive limits take every remainder mod 3, so a cut in the 3-byte "x è" unit can
    // fall after x, inside è, or after è. Where the text is longer than the limit, each of these
    // must still give valid UTF-8.
    for (size_t limit : {kServerTextLimit, kServerTextLimit - 1, kServerTextLimit + 1})
        EXPECT_TRUE(IsValidUTF8(CapServerText(accents, limit))) << limit;
}

} // namespace
