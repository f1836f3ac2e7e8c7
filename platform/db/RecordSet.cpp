/*
 * Keeps a query's rows in memory and hands out one cell at a time as a DatabaseField. A cursor
 * (current_) walks the rows through MoveFirst, MoveNext and Eof, and Close empties the set so any
 * later IdxField throws. It also estimates the memory that stored rows and texts take.
 */
#include "platform/db/RecordSet.h"

#include "platform/app/Exceptions.h"

#include <charconv>
#include <cmath>

namespace platform {

namespace {
constexpr uint64_t kHeapBlockOverhead = 16; // what the allocator adds to a block
} // namespace

uint64_t StoredRowCost(uint64_t cells)
{
    // The row is counted twice, since a growing list of rows may hold two copies of it while it
    // reallocates, plus its heap block and one Variant per cell.
    return 2 * sizeof(RecordSet::Row) + kHeapBlockOverhead + cells * sizeof(Variant);
}

uint64_t StoredTextCost(uint64_t length)
{
    // An empty string's capacity is its inline buffer, so a text that fits there costs nothing
    // beyond its cell.
    constexpr uint64_t kInline = std::string().capacity();
    if (length <= kInline)
        return 0;
    // Rounded up to whole 16-byte blocks: length 100 gives (100+1+16+15)/16*16 = 128.
    return (length + 1 + kHeapBlockOverhead + 15) / 16 * 16;
}

int64_t DatabaseField::IntegerValue() const
{
    switch (value_.GetKind()) {
    case Variant::Kind::Nil:
        return 0;
    case Variant::Kind::Integer:
        return value_.AsInteger();
    case Variant::Kind::Boolean:
        return value_.AsBoolean() ? 1 : 0;
    case Variant::Kind::Double: {
        const double d = value_.AsDouble();
        // 2^63 itself is excluded because it does not fit int64_t, and casting NaN or an
        // out-of-range double is undefined.
        if (std::isnan(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0)
            return 0;
        return static_cast<int64_t>(d);
    }
    case Variant::Kind::Text: {
        const std::string& s = value_.AsText();
        const char* b = s.data();
        const char* e = b + s.size();
        while (b < e && (*b == ' ' || *b == '\t'))
            ++b;
        while (e > b && (e[-1] == ' ' || e[-1] == '\t'))
            --e;
        // from_chars accepts a leading '-' but not '+', so the '+' is skipped here.
        if (b < e && *b == '+')
            ++b;
        int64_t v = 0;
        const auto res = std::from_chars(b, e, v);
        // Trailing characters ("12ab") or an overflowing number give 0 rather than a partial
        // value.
        if (res.ec != std::errc() || res.ptr != e)
            return 0;
        return v;
    }
    }
    return 0;
}

RecordSet::RecordSet(std::vector<std::string> columnNames, std::vector<Row> rows)
    : columns_(std::move(columnNames)), rows_(std::move(rows))
{
    // Pads short rows with nil and cuts long ones, so each row has exactly one cell per column, as
    // IdxField assumes.
    for (auto& row : rows_)
        row.resize(columns_.size());
}

bool RecordSet::Eof() const
{
    return current_ >= rows_.size();
}

void RecordSet::MoveNext()
{
    if (current_ < rows_.size())
        ++current_;
}

void RecordSet::MoveFirst()
{
    current_ = 0;
}

int64_t RecordSet::FieldCount() const
{
    return static_cast<int64_t>(columns_.size());
}

int64_t RecordSet::RecordCount() const
{
    return static_cast<int64_t>(rows_.size());
}

DatabaseField RecordSet::IdxField(int64_t i) const
{
    if (closed_)
        throw RuntimeException("The record set has been closed.");
    if (i < 1 || i > FieldCount())
        throw RuntimeException("Column " + std::to_string(i) + " does not exist: the record set has "
                               + std::to_string(FieldCount()) + " column(s), counted from 1.");
    if (Eof())
        throw RuntimeException("There is no current record: the record set is at its end.");
    const auto col = static_cast<size_t>(i - 1);
    return DatabaseField(columns_[col], rows_[current_][col]);
}

void RecordSet::Close()
{
    rows_.clear();
    // clear alone would keep the rows' buffer allocated.
    rows_.shrink_to_fit();
    columns_.clear();
    current_ = 0;
    closed_ = true;
}

} // namespace platform
