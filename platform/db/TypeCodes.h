#pragma once
// The type codes reported in column 2 of FieldSchema, shared by every driver so that
// the same column design gets the same code whatever database holds it.
#include <string>

namespace platform {

enum TypeCode : int {
    kTypeNull = 0,
    kTypeByte = 1,
    kTypeSmallInt = 2,
    kTypeInteger = 3,
    kTypeChar = 4,
    kTypeText = 5, // Text or VarChar
    kTypeFloat = 6,
    kTypeDouble = 7,
    kTypeDate = 8,
    kTypeTime = 9,
    kTypeTimeStamp = 10,
    kTypeCurrency = 11,
    kTypeBoolean = 12,
    kTypeDecimal = 13,
    kTypeBinary = 14,
    kTypeLongText = 15, // Long Text (Blob)
    kTypeLongVarBinary = 16, // Long VarBinary (Blob)
    kTypeMacPict = 17,
    kTypeString = 18,
    kTypeInt64 = 19,
};

// The code for a declared column type as written in SQL: an SQLite declared type
// ("VARCHAR(40)", "UNSIGNED BIG INT", "") or a MariaDB COLUMN_TYPE ("int(10) unsigned",
// "tinyint(1)", "enum('a','b')"). Letter case, blanks, sizes in parentheses and the
// words UNSIGNED, SIGNED and ZEROFILL do not matter; TINYINT(1) is a boolean.
// Names not in the table follow SQLite's column-affinity rules; an empty type is 0.
int TypeCodeForDeclaredType(const std::string& declaredType);

// The base name the table is keyed by: upper case, single blanks, without the
// parenthesised part and the sign words ("int(10) unsigned" -> "INT").
std::string NormalizedTypeName(const std::string& declaredType);

} // namespace platform
