#pragma once
// Text helpers of the runtime: equality and ordering of texts, encodings, Base64.
//
// Letter case. Texts are byte strings that are shown as UTF-8. Both TextEquals and
// StringStrCompare in mode 1 ignore letter case, because the names they compare
// (tables and fields) are case-insensitive in MariaDB and in SQLite:
//  - byte-identical texts are always equal;
//  - when both texts are valid UTF-8 they are compared after Unicode simple case
//    folding (so "Città" equals "CITTÀ" and "Straße" equals "STRASSE" does NOT, since
//    simple folding maps one character to one character);
//  - when either text is not valid UTF-8 the two are compared byte by byte with only
//    the ASCII letters folded; nothing is ever decoded lossily, so two different
//    invalid byte strings never compare equal.
// StringStrCompare in mode 0 is the binary comparison: case-sensitive, byte order.
// StringReplace matches exactly (case-sensitive).
#include <cstdint>
#include <string>

namespace platform {

enum class Encoding { UTF8 };

// The line ending of this platform.
inline const std::string EndOfLine = "\n";

// The ordinary text equality (ignores letter case, see above).
bool TextEquals(const std::string& a, const std::string& b);

// A text folded once into a key: two keys are byte for byte equal exactly when
// TextEquals calls the two texts equal. For comparing one text with many.
std::string TextKey(const std::string& text);

// Three-way comparison: negative, 0 or positive. Mode 0 compares bytes,
// mode 1 ignores letter case (see above). Any other mode throws RuntimeException.
int StringStrCompare(const std::string& a, const std::string& b, int mode);

// Marks the text as being in the given encoding. The bytes are not changed: texts
// are UTF-8 byte strings throughout.
std::string StringSetEncoding(std::string text, Encoding encoding);

// Decimal text of the number: no grouping, a leading "-" only for negatives.
std::string StringStrInt64(int64_t value);

// Base64. Decoding skips characters outside the Base64 alphabet.
std::string EncodeBase64(const std::string& bytes);
std::string DecodeBase64(const std::string& text);

// Replaces the first occurrence of `find` (exact, case-sensitive match) with `with`.
// An empty `find` changes nothing.
std::string StringReplace(const std::string& s, const std::string& find, const std::string& with);

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsValidUTF8(const std::string& bytes);

// What a program keeps of a text that came from a server (an error message, a
// reply line, a value shown in a dialog): at most `maxBytes` bytes, cut before a
// UTF-8 sequence that would not fit whole, followed by kCutMark when anything was
// dropped. A text within the limit is returned unchanged.
inline constexpr size_t kServerTextLimit = 4096;
inline constexpr const char* kCutMark = " [...]";
std::string CapServerText(const std::string& text, size_t maxBytes = kServerTextLimit);

} // namespace platform
