#pragma once
// A record set's rows as plain values, for comparing what a driver listed.
#include "platform/db/RecordSet.h"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

// A field schema as (name, type code) pairs.
using Fields = std::vector<std::pair<std::string, int64_t>>;

// Columns 1 and 2 of every row of a field schema.
inline Fields FieldList(const std::shared_ptr<platform::RecordSet>& rs)
{
    Fields out;
    for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext())
        out.emplace_back(rs->IdxField(1).StringValue(), rs->IdxField(2).IntegerValue());
    return out;
}

// Column 1 of every row (a table schema's table names, say).
inline std::vector<std::string> Column1(const std::shared_ptr<platform::RecordSet>& rs)
{
    std::vector<std::string> out;
    for (rs->MoveFirst(); !rs->Eof(); rs->MoveNext())
        out.push_back(rs->IdxField(1).StringValue());
    return out;
}

} // namespace testing_support
