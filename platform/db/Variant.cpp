/*
 * Turns database values into text and orders them three ways. Nil sorts below everything else.
 * Integers, booleans and doubles compare by exact numeric value. Texts, mixed text and number
 * pairs, and any comparison with a NaN fall back to comparing text forms with StringStrCompare
 * mode 1, whose result is folded to -1, 0 or 1.
 */
#include "platform/db/Variant.h"

#include "platform/text/Text.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace platform {

namespace {

int Sign(int v)
{
    return (v > 0) - (v < 0);
}

template <typename T>
int Cmp(T a, T b)
{
    return (a > b) - (a < b);
}

// Exact comparison of an integer with a (non-NaN) double.
int CompareIntDouble(int64_t i, double d)
{
    // 2^63 is exactly representable; every int64 is below it and at or above -2^63.
    constexpr double two63 = 9223372036854775808.0;
    // A double at or above 2^63 is above every int64, and one below -2^63 is under every int64.
    if (d >= two63)
        return -1;
    if (d < -two63)
        return 1;
    const double whole = std::trunc(d);
    // After the range checks the whole part lies in [-2^63, 2^63), so the cast cannot overflow.
    const auto wi = static_cast<int64_t>(whole); // exact: |whole| < 2^63
    if (i != wi)
        return Cmp(i, wi);
    // With equal whole parts the fraction decides: i=3, d=3.5 gives -1, and i=-3, d=-3.5 gives 1.
    const double frac = d - whole;
    return frac > 0 ? -1 : (frac < 0 ? 1 : 0);
}

bool IsNumeric(Variant::Kind k)
{
    return k == Variant::Kind::Integer || k == Variant::Kind::Double || k == Variant::Kind::Boolean;
}

} // namespace

std::string VariantToString(const Variant& v)
{
    switch (v.GetKind()) {
    case Variant::Kind::Nil:
        return {};
    case Variant::Kind::Integer:
        return StringStrInt64(v.AsInteger());
    case Variant::Kind::Double: {
        const double d = v.AsDouble();
        if (std::isnan(d))
            return "NaN";
        if (std::isinf(d))
            return d > 0 ? "INF" : "-INF";
        char buf[64];
        // Without a format argument to_chars writes the shortest text that reads back as the same
        // double, so 0.1 gives "0.1".
        const auto res = std::to_chars(buf, buf + sizeof buf, d);
        return std::string(buf, res.ptr);
    }
    case Variant::Kind::Boolean:
        return v.AsBoolean() ? "True" : "False";
    case Variant::Kind::Text:
        return v.AsText();
    }
    return {};
}

int VariantCompare(const Variant& a, const Variant& b)
{
    const auto ka = a.GetKind();
    const auto kb = b.GetKind();
    if (ka == Variant::Kind::Nil || kb == Variant::Kind::Nil)
        return Cmp(ka != Variant::Kind::Nil, kb != Variant::Kind::Nil);

    if (IsNumeric(ka) && IsNumeric(kb)) {
        const bool da = ka == Variant::Kind::Double;
        const bool db = kb == Variant::Kind::Double;
        const auto asInt = [](const Variant& v) {
            // A boolean counts as 0 or 1, so true equals the integer 1 and the double 1.0.
            return v.GetKind() == Variant::Kind::Boolean ? int64_t{v.AsBoolean()} : v.AsInteger();
        };
        if (!da && !db)
            return Cmp(asInt(a), asInt(b));
        if (da && db) {
            const double x = a.AsDouble();
            const double y = b.AsDouble();
            if (!std::isnan(x) && !std::isnan(y))
                return Cmp(x, y);
        } else if (da && !std::isnan(a.AsDouble())) {
            // The double is on the left here, so the operands are swapped and the result negated.
            return -CompareIntDouble(asInt(b), a.AsDouble());
        } else if (db && !std::isnan(b.AsDouble())) {
            return CompareIntDouble(asInt(a), b.AsDouble());
        }
        // NaN takes part: fall through to the text forms so the result stays defined.
    }
    if (ka == Variant::Kind::Text && kb == Variant::Kind::Text)
        return Sign(StringStrCompare(a.AsText(), b.AsText(), 1));
    // Mixed kinds compare as text: the integer 9 against the text "10" compares "9" with "10", and
    // a NaN compares as "NaN".
    return Sign(StringStrCompare(VariantToString(a), VariantToString(b), 1));
}

} // namespace platform
