#include "platform/db/TypeCodes.h"

#include <string_view>
#include <unordered_map>
#include <vector>

namespace platform {

namespace {

// The one mapping of type names to codes, used by every driver.
const std::unordered_map<std::string_view, int>& TypeTable()
{
    static const std::unordered_map<std::string_view, int> table = {
        {"TINYINT", kTypeByte},
        {"INT1", kTypeByte},
        {"BIT", kTypeByte},
        {"SMALLINT", kTypeSmallInt},
        {"INT2", kTypeSmallInt},
        {"YEAR", kTypeSmallInt},
        {"MEDIUMINT", kTypeInteger},
        {"INT3", kTypeInteger},
        {"INT4", kTypeInteger},
        {"INT", kTypeInteger},
        {"INTEGER", kTypeInteger},
        {"BIGINT", kTypeInt64},
        {"BIG INT", kTypeInt64}, // "UNSIGNED BIG INT" without the sign word
        {"INT8", kTypeInt64},
        {"SERIAL", kTypeInt64}, // BIGINT UNSIGNED in MariaDB
        {"CHAR", kTypeChar},
        {"CHARACTER", kTypeChar},
        {"NCHAR", kTypeChar},
        {"NATIVE CHARACTER", kTypeChar},
        {"NATIONAL CHARACTER", kTypeChar},
        {"NATIONAL CHAR", kTypeChar},
        {"VARCHAR", kTypeText},
        {"NVARCHAR", kTypeText},
        {"CHARACTER VARYING", kTypeText},
        {"VARYING CHARACTER", kTypeText},
        {"NATIONAL VARCHAR", kTypeText},
        {"TEXT", kTypeText},
        {"TINYTEXT", kTypeText},
        {"ENUM", kTypeText},
        {"SET", kTypeText},
        {"FLOAT", kTypeFloat},
        {"FLOAT4", kTypeFloat},
        {"FLOAT8", kTypeDouble},
        {"DOUBLE", kTypeDouble},
        {"DOUBLE PRECISION", kTypeDouble},
        {"REAL", kTypeDouble},
        {"DATE", kTypeDate},
        {"TIME", kTypeTime},
        {"DATETIME", kTypeTimeStamp},
        {"TIMESTAMP", kTypeTimeStamp},
        {"MONEY", kTypeCurrency},
        {"CURRENCY", kTypeCurrency},
        {"BOOLEAN", kTypeBoolean},
        {"BOOL", kTypeBoolean},
        {"DECIMAL", kTypeDecimal},
        {"NUMERIC", kTypeDecimal},
        {"DEC", kTypeDecimal},
        {"FIXED", kTypeDecimal},
        {"BINARY", kTypeBinary},
        {"VARBINARY", kTypeBinary},
        {"MEDIUMTEXT", kTypeLongText},
        {"LONGTEXT", kTypeLongText},
        {"JSON", kTypeLongText},
        {"CLOB", kTypeLongText},
        {"LONG", kTypeLongText}, // MEDIUMTEXT in MariaDB
        {"LONG VARCHAR", kTypeLongText},
        {"BLOB", kTypeLongVarBinary},
        {"TINYBLOB", kTypeLongVarBinary},
        {"MEDIUMBLOB", kTypeLongVarBinary},
        {"LONGBLOB", kTypeLongVarBinary},
        {"LONG VARBINARY", kTypeLongVarBinary},
        // Spatial values are variable-length binary data (well-known binary with its
        // SRID in MariaDB, BLOBs in SQLite's spatial extensions): blobs, not numbers.
        {"GEOMETRY", kTypeLongVarBinary},
        {"POINT", kTypeLongVarBinary},
        {"MULTIPOINT", kTypeLongVarBinary},
        {"LINESTRING", kTypeLongVarBinary},
        {"MULTILINESTRING", kTypeLongVarBinary},
        {"POLYGON", kTypeLongVarBinary},
        {"MULTIPOLYGON", kTypeLongVarBinary},
        {"GEOMETRYCOLLECTION", kTypeLongVarBinary},
        {"GEOMCOLLECTION", kTypeLongVarBinary}, // MySQL 8's name for it
        // Fixed-size binary values shown as text: a UUID is 16 bytes, an IPv4 address
        // 4 and an IPv6 address 16, stored like BINARY(16) and BINARY(4).
        {"UUID", kTypeBinary},
        {"INET4", kTypeBinary},
        {"INET6", kTypeBinary},
    };
    return table;
}

char Upper(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c;
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Splits the declared type into the words outside parentheses (upper case) and the
// text of the first parenthesised group (blanks removed). Quoted text inside
// parentheses ("enum('a)','b')") is skipped as a whole.
void SplitDeclaredType(const std::string& declared, std::vector<std::string>& words, std::string& firstArgs)
{
    std::string word;
    int depth = 0;
    bool seenGroup = false;
    char quote = 0;
    for (char c : declared) {
        if (depth > 0) {
            if (quote) {
                if (c == quote)
                    quote = 0;
            } else if (c == '\'' || c == '"' || c == '`') {
                quote = c;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                if (--depth == 0) {
                    seenGroup = true;
                    continue;
                }
            }
            if (!seenGroup && !IsBlank(c))
                firstArgs += c;
            continue;
        }
        if (c == '(') {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
            depth = 1;
            continue;
        }
        if (IsBlank(c)) {
            if (!word.empty())
                words.push_back(std::move(word));
            word.clear();
            continue;
        }
        word += Upper(c);
    }
    if (!word.empty())
        words.push_back(std::move(word));
}

std::string JoinBaseName(const std::vector<std::string>& words)
{
    std::string name;
    for (const auto& w : words) {
        if (w == "UNSIGNED" || w == "SIGNED" || w == "ZEROFILL")
            continue;
        if (!name.empty())
            name += ' ';
        name += w;
    }
    return name;
}

// True when `args` is one precision in bits above 24 ("25", "+53").
bool DoublePrecisionBits(const std::string& args)
{
    std::string_view digits = args;
    if (!digits.empty() && digits.front() == '+')
        digits.remove_prefix(1);
    if (digits.empty() || digits.size() > 9)
        return false;
    int bits = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9')
            return false;
        bits = bits * 10 + (c - '0');
    }
    return bits > 24;
}

} // namespace

std::string NormalizedTypeName(const std::string& declaredType)
{
    std::vector<std::string> words;
    std::string args;
    SplitDeclaredType(declaredType, words, args);
    return JoinBaseName(words);
}

int TypeCodeForDeclaredType(const std::string& declaredType)
{
    std::vector<std::string> words;
    std::string args;
    SplitDeclaredType(declaredType, words, args);
    if (words.empty() && args.empty())
        return kTypeNull; // no declared type at all
    const std::string name = JoinBaseName(words);
    // MariaDB and MySQL store BOOLEAN as TINYINT(1).
    if (name == "TINYINT" && args == "1")
        return kTypeBoolean;

    // FLOAT(p) is single precision up to 24 bits of mantissa and a double above
    // (MariaDB stores FLOAT(25) to FLOAT(53) as DOUBLE). FLOAT(M,D) stays a float.
    if (name == "FLOAT" && DoublePrecisionBits(args))
        return kTypeDouble;

    const auto& table = TypeTable();
    if (const auto it = table.find(name); it != table.end())
        return it->second;

    // Anything else: SQLite's column-affinity rules, in their order.
    const auto has = [&name](std::string_view part) { return name.find(part) != std::string::npos; };
    if (has("INT"))
        return kTypeInteger;
    if (has("CHAR") || has("CLOB") || has("TEXT"))
        return kTypeText;
    if (has("BLOB"))
        return kTypeLongVarBinary;
    if (has("REAL") || has("FLOA") || has("DOUB"))
        return kTypeDouble;
    return kTypeDecimal;
}

} // namespace platform
