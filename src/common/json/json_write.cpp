// The writer and the shortest float text.

#include "common/json/json.h"

#include <charconv>
#include <cmath>

namespace scribolant::json {

namespace {

// Shortest round-trip digits of a finite, non-zero magnitude, with the
// decimal exponent kk such that the value is 0.<digits> x 10^kk.
template <typename F>
void shortest_digits(F value, std::string& digits, int& kk)
{
    // Shortest scientific text of a float or double fits easily in 64 bytes, so the conversion
    // cannot run out of room. to_chars writes no terminator, which is why the scans below stop at
    // result.ptr.
    char buf[64];
    auto result = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const char* p = buf;
    const char* end = result.ptr;
    digits.clear();
    while (p < end && *p != 'e') {
        // Only digits are kept, so the point goes: "1.25e+01" gives "125".
        if (*p >= '0' && *p <= '9')
            digits.push_back(*p);
        ++p;
    }
    int exponent = 0;
    if (p < end && *p == 'e') {
        ++p;
        // from_chars accepts a leading minus but not a plus; without this skip, "1e+20" would
        // leave the exponent at 0.
        if (*p == '+')
            ++p;
        std::from_chars(p, end, exponent);
    }
    // to_chars gives the shortest digits already; drop zeros that can only
    // come from a single-digit mantissa such as "0e+00".
    while (digits.size() > 1 && digits.back() == '0')
        digits.pop_back();
    // Scientific text has one digit before the point, and moving the point in front of it raises
    // the exponent by one: 1.5e300 gives "15" and 301.
    kk = exponent + 1;
}

// Lays out digits d1..dn with value 0.d1..dn x 10^kk: plain notation while
// the number of integer digits stays within `max_int_digits` and small
// numbers need fewer than `max_leading_zeros` zeros after the point,
// scientific ("1e-7", "1.5e300") otherwise.
template <typename F>
std::string layout(F value, int max_int_digits, int min_kk)
{
    if (std::isnan(value))
        return "NaN";
    if (std::isinf(value))
        return value < 0 ? "-inf" : "inf";
    std::string out;
    // signbit also sees the sign of negative zero, which a comparison with 0 would miss, so -0.0
    // is written as "-0.0".
    if (std::signbit(value))
        out.push_back('-');
    if (value == 0)
        return out + "0.0";

    std::string digits;
    int kk = 0;
    shortest_digits(std::fabs(value), digits, kk);
    const int length = static_cast<int>(digits.size());
    // The number of zeros to add after the digits; negative when some digits belong behind the
    // point. 1500 has digits "15" and kk 4, so k is 2 and the text is "1500.0"; 12.5 has kk 2 and
    // k -1.
    const int k = kk - length;

    if (k >= 0 && kk <= max_int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > min_kk && kk <= 0) {
        // For 0.00125 the digits are "125" and kk is -2, which puts two zeros after the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

// Copies unescaped runs in one piece: start marks the first byte not yet written, and each escape
// flushes the run before it. Bytes from 0x80 up pass through unchanged, so UTF-8 text stays as it
// is.
void write_string(std::string& out, const std::string& s)
{
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    std::size_t start = 0;
    for (std::size_t k = 0; k < s.size(); ++k) {
        // Where char is signed, a UTF-8 byte would be negative, fall below 0x20 and be taken for a
        // control character.
        auto c = static_cast<unsigned char>(s[k]);
        const char* escape = nullptr;
        switch (c) {
        case '"': escape = "\\\""; break;
        case '\\': escape = "\\\\"; break;
        case '\b': escape = "\\b"; break;
        case '\f': escape = "\\f"; break;
        case '\n': escape = "\\n"; break;
        case '\r': escape = "\\r"; break;
        case '\t': escape = "\\t"; break;
        default:
            if (c >= 0x20)
                continue;
            break;
        }
        out.append(s, start, k - start);
        if (escape != nullptr) {
            out += escape;
        } else {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
        }
        start = k + 1;
    }
    out.append(s, start, std::string::npos);
    out.push_back('"');
}

void newline_indent(std::string& out, std::size_t depth)
{
    out.push_back('\n');
    out.append(depth * 2, ' ');
}

// Appends to one shared string and recurses for nested values; depth only sets the indentation.
void write_value(std::string& out, const Value& value, Style style, std::size_t depth)
{
    const bool pretty = style == Style::Pretty;
    switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
        out += "null";
        return;
    case Value::value_t::boolean:
        out += value.get<bool>() ? "true" : "false";
        return;
    case Value::value_t::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        return;
    case Value::value_t::number_unsigned:
        // Kept apart from the signed case so that values above the int64 maximum print correctly.
        out += std::to_string(value.get<std::uint64_t>());
        return;
    case Value::value_t::number_float: {
        double d = value.get<double>();
        // JSON has no NaN or infinity, so those become null.
        out += std::isfinite(d) ? shortest(d) : "null";
        return;
    }
    case Value::value_t::string:
        write_string(out, value.get_ref<const std::string&>());
        return;
    case Value::value_t::binary: {
        // No JSON form of its own: written as the array of its bytes.
        const auto& bytes = value.get_binary();
        Value array = Value::array();
        for (std::uint8_t b : bytes)
            array.push_back(b);
        write_value(out, array, style, depth);
        return;
    }
    case Value::value_t::array: {
        const auto& array = value.get_ref<const Value::array_t&>();
        out.push_back('[');
        bool first = true;
        for (const Value& item : array) {
            if (!first)
                out.push_back(',');
            first = false;
            if (pretty)
                newline_indent(out, depth + 1);
            write_value(out, item, style, depth + 1);
        }
        // An empty array stays "[]" in pretty style too; the closing bracket gets its own line
        // only after an item.
        if (pretty && !first)
            newline_indent(out, depth);
        out.push_back(']');
        return;
    }
    case Value::value_t::object: {
        const auto& object = value.get_ref<const Value::object_t&>();
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : object) {
            if (!first)
                out.push_back(',');
            first = false;
            if (pretty)
                newline_indent(out, depth + 1);
            write_string(out, key);
            out += pretty ? ": " : ":";
            write_value(out, member, style, depth + 1);
        }
        if (pretty && !first)
            newline_indent(out, depth);
        out.push_back('}');
        return;
    }
    }
    out += "null";
}

} // namespace

std::string write(const Value& value, Style style)
{
    std::string out;
    write_value(out, value, style, 0);
    return out;
}

// Plain notation runs from 0.00001 up to below 1e16; 1e-6 and 1e16 come out in scientific form.
std::string shortest(double value) { return layout(value, 16, -5); }

// Here 0.000001 is still plain, while 1e-7 and 1e13 are scientific.
std::string shortest(float value) { return layout(value, 13, -6); }

// Goes through the float's shortest decimal text instead of widening it, so 0.1f is stored as the
// double 0.1 and written as "0.1", not as 0.10000000149011612.
Value f32_value(float value)
{
    if (!std::isfinite(value))
        return Value(static_cast<double>(value));
    std::string text = shortest(value);
    double d = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), d);
    return Value(d);
}

} // namespace scribolant::json
