#pragma once
// The rows a query returned, held in memory: a RecordSet stays complete and readable
// after its connection is closed or its Database object destroyed.
#include "platform/db/Variant.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// One column of the current row.
class DatabaseField {
public:
    DatabaseField(std::string name, Variant value) : name_(std::move(name)), value_(std::move(value)) {}

    std::string Name() const { return name_; }
    const Variant& Value() const { return value_; }
    std::string StringValue() const { return VariantToString(value_); }
    // The value as an integer: texts are parsed (surrounding blanks allowed), doubles
    // truncated toward zero; 0 when the value is not a number or is nil.
    int64_t IntegerValue() const;

private:
    std::string name_;
    Variant value_;
};

class RecordSet {
public:
    using Row = std::vector<Variant>;

    RecordSet(std::vector<std::string> columnNames, std::vector<Row> rows);

    // True when there is no current row (at once for an empty set).
    bool Eof() const;
    // Moves to the next row; at the end it stays at the end.
    void MoveNext();
    // Back to the first row; allowed any number of times.
    void MoveFirst();
    int64_t FieldCount() const;
    int64_t RecordCount() const;
    // Column i (counted from 1) of the current row. Throws RuntimeException for a
    // column out of range, a read past the end, or a closed record set.
    DatabaseField IdxField(int64_t i) const;
    // Releases the rows; the record set is then empty and reads throw.
    void Close();

private:
    std::vector<std::string> columns_;
    std::vector<Row> rows_;
    size_t current_ = 0;
    bool closed_ = false;
};

using RecordSetPtr = std::shared_ptr<RecordSet>;

// What rows cost in memory once kept in a record set, estimated from above, for the
// drivers that bound a server's reply by what it costs, not by its bytes: a row of
// `cells` values (its vector with its heap block, in a list of rows that may hold
// twice its size while it grows), and a text of `length` bytes beyond its cell (a
// text longer than the string's own buffer has a heap block of its own).
uint64_t StoredRowCost(uint64_t cells);
uint64_t StoredTextCost(uint64_t length);

} // namespace platform
