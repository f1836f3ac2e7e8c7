// Variants, their comparison, and record sets held in memory.
#include "platform/app/Exceptions.h"
#include "platform/db/RecordSet.h"
#include "platform/db/Variant.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

using namespace platform;

namespace {

// Reduces any comparison result to -1, 0 or 1, because VariantCompare is checked only for its
// sign; for 7, (7 > 0) - (7 < 0) = 1 - 0 = 1.
int Sign(int v)
{
    return (v > 0) - (v < 0);
}

} // namespace

// Nil gives empty text and booleans give "True"/"False". Doubles give their shortest exact form:
// 1.0/3.0 needs 16 digits, and 1e300 comes out in exponent form.
TEST(VariantText, ToStringOfEachKind)
{
    struct Case {
        Variant v;
        std::string expected;
    } cases[] = {
        {Variant(), ""},
        {Variant(int64_t{-17}), "-17"},
        {Variant(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Variant(0.1), "0.1"},
        {Variant(1.0 / 3.0), "0.3333333333333333"},
        {Variant(2.5), "2.5"},
        {Variant(1e300), "1e+300"},
        {Variant(true), "True"},
        {Variant(false), "False"},
        {Variant("testo"), "testo"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VariantToString(c.v), c.expected);
    // Shortest text that reads back as the same double.
    const double d = 0.1 + 0.2;
    // 0.1 + 0.2 is not exactly 0.3, so this passes only if the text carries enough digits to parse
    // back to the identical double.
    EXPECT_EQ(std::stod(VariantToString(Variant(d))), d);
}

TEST(VariantCompareTest, TableOfCases)
{
    // 9007199254740993 is 2^53 + 1, which no double holds. Likewise int64 max turned into a double
    // rounds to 2^63. Both rows expect inequality, so an integer is never converted to a double to
    // be compared. A number against text compares text forms, so 10 sorts below "9".
    struct Case {
        const char* what;
        Variant a, b;
        int expected;
    } cases[] = {
        {"nil equals nil", Variant(), Variant(), 0},
        {"nil below a number", Variant(), Variant(int64_t{-5}), -1},
        {"nil below empty text", Variant(), Variant(""), -1},
        {"integers", Variant(int64_t{2}), Variant(int64_t{10}), -1},
        {"integer equals double", Variant(int64_t{3}), Variant(3.0), 0},
        {"integer against fraction", Variant(int64_t{3}), Variant(3.5), -1},
        {"negative fraction", Variant(int64_t{-3}), Variant(-3.5), 1},
        {"large integers stay exact against doubles", Variant(int64_t{9007199254740993}),
         Variant(9007199254740992.0), 1},
        {"int64 max below 2^63", Variant(std::numeric_limits<int64_t>::max()), Variant(9223372036854775808.0), -1},
        {"numbers are not compared as text", Variant(int64_t{9}), Variant(int64_t{10}), -1},
        {"booleans", Variant(false), Variant(true), -1},
        {"boolean as 1", Variant(true), Variant(int64_t{1}), 0},
        {"texts ignore case", Variant("Nome"), Variant("NOME"), 0},
        {"texts in order", Variant("alfa"), Variant("Beta"), -1},
        {"number against text uses text forms", Variant(int64_t{10}), Variant("9"), -1},
        {"number equal to its text", Variant(int64_t{42}), Variant("42"), 0},
        {"boolean against text", Variant(true), Variant("true"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Sign(VariantCompare(c.a, c.b)), c.expected);
        // Each case is checked with its operands swapped as well, so the comparison must be
        // antisymmetric.
        EXPECT_EQ(Sign(VariantCompare(c.b, c.a)), -c.expected);
    }
}

// Text is trimmed and may carry a sign. Trailing letters, empty text and values outside int64 all
// give 0. Doubles are cut toward zero, so 3.9 gives 3 and -3.9 gives -3. true gives 1 and nil
// gives 0.
TEST(DatabaseFieldTest, IntegerValueOfEachKind)
{
    struct Case {
        Variant v;
        int64_t expected;
    } cases[] = {
        {Variant(int64_t{12}), 12},
        {Variant("  345 "), 345},
        {Variant("-7"), -7},
        {Variant("+8"), 8},
        {Variant("12abc"), 0},
        {Variant("abc"), 0},
        {Variant(""), 0},
        {Variant("99999999999999999999"), 0}, // out of range is not a number we can give
        {Variant(3.9), 3},
        {Variant(-3.9), -3},
        {Variant(true), 1},
        {Variant(), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DatabaseField("f", c.v).IntegerValue(), c.expected) << VariantToString(c.v);
}

class RecordSetTest : public ::testing::Test {
protected:
    // Two columns, Name and Type, and two rows. The fixture is rebuilt for each test, so moves
    // made in one test never reach another.
    RecordSet rs_{{"Name", "Type"},
                  {{Variant("id"), Variant(int64_t{3})}, {Variant("nome"), Variant(int64_t{5})}}};
};

TEST_F(RecordSetTest, WalksRowsAndStartsOverAnyNumberOfTimes)
{
    EXPECT_EQ(rs_.RecordCount(), 2);
    EXPECT_EQ(rs_.FieldCount(), 2);
    // Three passes show that MoveFirst rewinds completely each time. Field indices start at 1.
    for (int pass = 0; pass < 3; ++pass) {
        rs_.MoveFirst();
        std::vector<std::string> seen;
        while (!rs_.Eof()) {
            seen.push_back(rs_.IdxField(1).StringValue() + ":" + rs_.IdxField(2).StringValue());
            rs_.MoveNext();
        }
        EXPECT_EQ(seen, (std::vector<std::string>{"id:3", "nome:5"})) << "pass " << pass;
    }
    rs_.MoveNext(); // at the end it stays at the end
    EXPECT_TRUE(rs_.Eof());
    rs_.MoveFirst();
    EXPECT_EQ(rs_.IdxField(2).Name(), "Type");
}

TEST_F(RecordSetTest, BadReadsThrowAClearError)
{
    rs_.MoveFirst();
    // Valid indices are 1 to FieldCount, so 0, 3 and -1 all throw.
    EXPECT_THROW(rs_.IdxField(0), RuntimeException);
    EXPECT_THROW(rs_.IdxField(3), RuntimeException);
    EXPECT_THROW(rs_.IdxField(-1), RuntimeException);
    rs_.MoveNext();
    rs_.MoveNext();
    ASSERT_TRUE(rs_.Eof());
    // Reading a field at Eof throws. After Close the set reports Eof and every read throws.
    EXPECT_THROW(rs_.IdxField(1), RuntimeException);
    rs_.MoveFirst();
    rs_.Close();
    EXPECT_TRUE(rs_.Eof());
    EXPECT_THROW(rs_.IdxField(1), RuntimeException);
}

TEST(RecordSetEmpty, IsAtEofAtOnce)
{
    // With no rows the set is at Eof from the start, so even field 1 cannot be read.
    RecordSet rs({"TableName"}, {});
    EXPECT_TRUE(rs.Eof());
    EXPECT_EQ(rs.RecordCount(), 0);
    EXPECT_THROW(rs.IdxField(1), RuntimeException);
}
