// The shared table of type codes, type by type, as SQLite declares types and as
// MariaDB reports COLUMN_TYPE.
#include "platform/db/TypeCodes.h"

#include <gtest/gtest.h>

using namespace platform;

TEST(TypeCodes, DeclaredTypeByType)
{
    struct Case {
        const char* declared;
        int code;
    } cases[] = {
        // integers
        {"TINYINT", 1}, {"tinyint(4)", 1}, {"tinyint(3) unsigned", 1}, {"BIT", 1}, {"bit(1)", 1},
        {"SMALLINT", 2}, {"smallint(6) unsigned", 2}, {"YEAR", 2}, {"year(4)", 2},
        {"MEDIUMINT", 3}, {"INT", 3}, {"int(11)", 3}, {"int(10) unsigned zerofill", 3}, {"INTEGER", 3},
        {"INT UNSIGNED", 3},
        {"BIGINT", 19}, {"bigint(20) unsigned", 19}, {"UNSIGNED BIG INT", 19}, {"INT8", 19},
        // booleans: MariaDB stores BOOLEAN as tinyint(1)
        {"BOOLEAN", 12}, {"BOOL", 12}, {"tinyint(1)", 12}, {"TINYINT( 1 )", 12}, {"tinyint(1) unsigned", 12},
        // texts
        {"CHAR(3)", 4}, {"char(10)", 4}, {"CHARACTER(20)", 4}, {"NCHAR(55)", 4}, {"NATIVE CHARACTER(70)", 4},
        {"VARCHAR(40)", 5}, {"varchar(255)", 5}, {"VARYING CHARACTER(255)", 5}, {"NVARCHAR(100)", 5},
        {"CHARACTER VARYING(9)", 5}, {"TEXT", 5}, {"tinytext", 5}, {"enum('a','b')", 5},
        {"enum('x)y','z')", 5}, {"set('r','w')", 5},
        {"MEDIUMTEXT", 15}, {"LONGTEXT", 15}, {"JSON", 15}, {"CLOB", 15},
        // numbers with fractions
        {"FLOAT", 6}, {"float unsigned", 6},
        // FLOAT(p): a double from 25 bits of precision on, as MariaDB stores it;
        // FLOAT(M,D) stays single precision
        {"FLOAT(24)", 6}, {"float(0)", 6}, {"FLOAT(25)", 7}, {"FLOAT( 53 )", 7}, {"float(30) unsigned", 7},
        {"FLOAT(+30)", 7}, {"FLOAT(-30)", 6}, {"float(10,2)", 6}, {"FLOAT(30,2)", 6}, {"FLOAT(x)", 6}, {"DOUBLE", 7}, {"double", 7}, {"REAL", 7}, {"DOUBLE PRECISION", 7},
        {"DECIMAL(10,2)", 13}, {"decimal(10,2) unsigned", 13}, {"NUMERIC(8, 3)", 13}, {"NUMERIC", 13},
        {"MONEY", 11}, {"CURRENCY", 11},
        // dates and times
        {"DATE", 8}, {"TIME", 9}, {"time(3)", 9}, {"DATETIME", 10}, {"datetime(6)", 10}, {"TIMESTAMP", 10},
        // binary
        {"BINARY(4)", 14}, {"varbinary(8)", 14},
        {"BLOB", 16}, {"TINYBLOB", 16}, {"MEDIUMBLOB", 16}, {"longblob", 16},
        // spatial types are blobs, not integers ("POINT" contains "INT")
        {"GEOMETRY", 16}, {"geometry", 16}, {"POINT", 16}, {"point", 16}, {"MULTIPOINT", 16},
        {"LINESTRING", 16}, {"multilinestring", 16}, {"POLYGON", 16}, {"MULTIPOLYGON", 16},
        {"GEOMETRYCOLLECTION", 16}, {"geomcollection", 16},
        // UUID and network addresses: fixed-size binary values
        {"UUID", 14}, {"uuid", 14}, {"INET4", 14}, {"inet6", 14},
        // not in the table: SQLite's affinity rules
        {"", 0}, {"   ", 0},
        {"UNSIGNED", 13}, // a declared type, though no base name is left
        {"BIGGISH INTEGRAL", 3}, {"STRINGCHAR", 5}, {"MYTEXT", 5}, {"IMAGEBLOB", 16}, {"FLOATY", 7},
        {"DOUBTFUL", 7}, {"SURREAL", 7}, {"BOOLEANISH", 13}, {"DATETIME2", 13},
        {"POINTLESS", 3},
    };
    for (const auto& c : cases)
        EXPECT_EQ(TypeCodeForDeclaredType(c.declared), c.code) << "declared type \"" << c.declared << "\"";
}

TEST(TypeCodes, NormalizedName)
{
    EXPECT_EQ(NormalizedTypeName("  int(10)   unsigned "), "INT");
    EXPECT_EQ(NormalizedTypeName("double\tprecision"), "DOUBLE PRECISION");
    EXPECT_EQ(NormalizedTypeName("varying character (255)"), "VARYING CHARACTER");
    EXPECT_EQ(NormalizedTypeName("enum('a b','(c)')"), "ENUM");
}
