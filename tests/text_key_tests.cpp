// TextKey: two keys are byte for byte equal exactly when TextEquals calls the texts
// equal, on the hard cases of letter case, Unicode folding and invalid UTF-8, and on
// every code point against its case variants.
#include "platform/text/Text.h"

#include <gtest/gtest.h>

#include <QChar>
#include <QString>

#include <algorithm>
#include <string>

using namespace platform;

namespace {

// The explicit length keeps embedded NUL bytes, which a plain const char* constructor would stop
// at.
std::string Bytes(const char* s, size_t n)
{
    return std::string(s, n);
}

// Encodes one code point as UTF-8 through UCS-4. Callers pass only scalar values.
std::string Utf8(char32_t cp)
{
    return QString::fromUcs4(&cp, 1).toStdString();
}

// equal is both TextEquals' answer and the required result of comparing the two keys.
struct KeyCase {
    const char* what;
    std::string a, b;
    bool equal; // what TextEquals says
};

const KeyCase kKeyCases[] = {
    // letter case
    {"byte-identical", "Clienti", "Clienti", true},
    {"ASCII case", "CLIENTI", "clienti", true},
    {"ASCII differs", "clienti", "client", false},
    {"empty texts", "", "", true},
    {"empty against text", "", "a", false},
    {"ASCII signs stay apart", "a_b", "a-b", false},
    {"@ and ` are not letters", "@", "`", false},
    // Unicode simple folding
    {"accented letters", "Citt\xC3\xA0", "CITT\xC3\x80", true},
    {"different accents", "caf\xC3\xA9", "caf\xC3\xA8", false},
    {"sharp s is not SS", "Stra\xC3\x9F" "e", "STRASSE", false},
    {"capital sharp s folds to sharp s", "\xE1\xBA\x9E", "\xC3\x9F", true},
    {"final sigma folds to sigma", "\xCF\x82", "\xCE\xA3", true},
    {"Kelvin sign is k", "\xE2\x84\xAA", "k", true},
    {"Angstrom sign is a ring", "\xE2\x84\xAB", "\xC3\xA5", true},
    {"dotted capital I is not i", "\xC4\xB0", "i", false},
    {"dotless i is not I", "\xC4\xB1", "I", false},
    {"title-case digraph", "\xC7\x85", "\xC7\x86", true},
    {"Deseret, outside the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\xA8", true},
    {"Adlam, outside the BMP", "\xF0\x9E\xA4\x80", "\xF0\x9E\xA4\xA2", true},
    {"neighbours outside the BMP", "\xF0\x90\x90\x80", "\xF0\x90\x90\x81", false},
    {"CJK has no case", "\xE5\x90\x8D\xE5\x89\x8D", "\xE5\x90\x8D\xE5\x89\x8D", true},
    // a byte order mark is a character of the name, at the start too
    {"leading byte order mark", "\xEF\xBB\xBF" "abc", "abc", false},
    {"leading byte order mark, case differs", "\xEF\xBB\xBF" "ABC\xC3\x80", "\xEF\xBB\xBF" "abc\xC3\xA0", true},
    {"byte order mark inside", "a\xEF\xBB\xBF" "bc", "abc", false},
    // invalid UTF-8
    {"invalid, identical", "ab\xFF", "ab\xFF", true},
    {"invalid, ASCII case", "AB\xFF", "ab\xFF", true},
    {"invalid, different bytes", "ab\xFE", "ab\xFF", false},
    {"invalid: only ASCII folds", "\xC3\xA0\xFF", "\xC3\x80\xFF", false},
    {"overlong slash is not a slash", "\xC0\xAF", "/", false},
    {"encoded surrogate, identical", "\xED\xA0\x80", "\xED\xA0\x80", true},
    {"truncated sequence", "a\xC3", "A\xC3", true},
    // mixed valid and invalid
    {"valid against Latin-1 bytes", "citt\xC3\xA0", "citt\xE0", false},
    {"valid against the same with an invalid tail", "abc\xC3\xA0", "ABC\xC3\xA0\xFF", false},
    {"ASCII against invalid", "abc", "abc\x80", false},
    // embedded NUL
    {"NUL inside, case differs", Bytes("a\0B", 3), Bytes("A\0b", 3), true},
    {"NUL at the end counts", Bytes("a\0", 2), "a", false},
    {"NUL alone against empty", Bytes("\0", 1), "", false},
    {"NUL with accents", Bytes("\xC3\xA0\0X", 4), Bytes("\xC3\x80\0x", 4), true},
    {"NUL inside invalid text", Bytes("\xFF\0A", 3), Bytes("\xFF\0a", 3), true},
};

// Key equality must match in both argument orders, and the key of one text must be the same each
// time it is built.
TEST(TextKey, HardCasesCompareAsTextEquals)
{
    for (const KeyCase& c : kKeyCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TextEquals(c.a, c.b), c.equal);
        EXPECT_EQ(TextKey(c.a) == TextKey(c.b), c.equal);
        EXPECT_EQ(TextKey(c.b) == TextKey(c.a), c.equal);
        EXPECT_EQ(TextKey(c.a), TextKey(c.a));
    }
}

// Every code point against its lower, upper, title-case and folded forms, alone and
// inside a longer text, and against the next code point.
TEST(TextKey, EveryCodePointAgreesWithTextEqualsOnItsCaseVariants)
{
    // Every disagreement is counted, but only the first ten are reported, so a broad mismatch
    // across a million code points stays readable. The final expectation still sees the full
    // count.
    int disagreements = 0;
    const auto check = [&](const std::string& a, const std::string& b) {
        if ((TextKey(a) == TextKey(b)) != TextEquals(a, b) && ++disagreements <= 10)
            ADD_FAILURE() << "\"" << a << "\" against \"" << b << "\": TextEquals says " << TextEquals(a, b);
    };
    // Scalar values are code points up to U+10FFFF outside the surrogate range D800 to DFFF, the
    // only ones that have a UTF-8 form.
    const auto scalar = [](char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); };
    for (char32_t cp = 1; cp <= 0x10FFFF; ++cp) {
        if (!scalar(cp))
            continue;
        const std::string a = Utf8(cp);
        // The neighbour is skipped where it is not a scalar, for example after U+D7FF.
        if (scalar(cp + 1))
            check(a, Utf8(cp + 1));
        // seen holds up to four distinct variants, and only its first n entries are searched, so
        // the initial values are never matched.
        char32_t seen[4] = {cp, cp, cp, cp};
        int n = 0;
        for (const char32_t variant :
             {QChar::toLower(cp), QChar::toUpper(cp), QChar::toTitleCase(cp), QChar::toCaseFolded(cp)}) {
            // Variants equal to the code point itself, repeated ones (toUpper and toTitleCase are
            // often the same) and non-scalar results are skipped. For 'a' this leaves only 'A',
            // checked alone and as "xaY" against "XAy".
            if (!scalar(variant) || std::find(seen, seen + n, variant) != seen + n || variant == cp)
                continue;
            seen[n++] = variant;
            const std::string b = Utf8(variant);
            check(a, b);
            // The ASCII letters around it are flipped in case too, so the key must fold the whole
            // text, not just a single character.
            check("x" + a + "Y", "X" + b + "y");
        }
    }
    EXPECT_EQ(disagreements, 0);
}

} // namespace
