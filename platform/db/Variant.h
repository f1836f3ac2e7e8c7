#pragma once
// A value read from a database: nil, a 64-bit integer, a double, a boolean or a text.
#include <cstdint>
#include <string>
#include <variant>

namespace platform {

class Variant {
public:
    enum class Kind { Nil, Integer, Double, Boolean, Text };

    Variant() = default;
    Variant(int64_t v) : value_(v) {}
    Variant(int v) : value_(static_cast<int64_t>(v)) {}
    Variant(double v) : value_(v) {}
    Variant(bool v) : value_(v) {}
    Variant(std::string v) : value_(std::move(v)) {}
    Variant(const char* v) : value_(std::string(v)) {}

    Kind GetKind() const { return static_cast<Kind>(value_.index()); }
    bool IsNil() const { return GetKind() == Kind::Nil; }

    // Only valid for the matching kind (std::bad_variant_access otherwise).
    int64_t AsInteger() const { return std::get<int64_t>(value_); }
    double AsDouble() const { return std::get<double>(value_); }
    bool AsBoolean() const { return std::get<bool>(value_); }
    const std::string& AsText() const { return std::get<std::string>(value_); }

private:
    std::variant<std::monostate, int64_t, double, bool, std::string> value_;
};

// Integer: decimal text; double: the shortest text that reads back as the same
// double; boolean: "True"/"False"; nil: "".
std::string VariantToString(const Variant& v);

// Three-way comparison (0 when equal):
//  - nil equals nil and is less than anything else;
//  - integers, doubles and booleans (as 0/1) compare numerically;
//  - texts compare with StringStrCompare mode 1 (letter case ignored);
//  - a text against a number or a boolean compares the text forms (VariantToString).
int VariantCompare(const Variant& a, const Variant& b);

} // namespace platform
