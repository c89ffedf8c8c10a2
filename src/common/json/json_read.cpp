// Typed reading on top of parsed nodes: the "invalid type" / "invalid value"
// texts and the record (struct) mapping.

#include "common/json/json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace scribolant::json {

namespace {

// Decodes one UTF-8 sequence at s[k]; the reader only keeps valid UTF-8, but
// a caller may build nodes by hand, so a stray byte is returned as itself.
std::uint32_t next_code_point(std::string_view s, std::size_t& k)
{
    // The lead byte alone decides how many continuation bytes follow: 0xF0 and up means three,
    // 0xE0 two, 0xC0 one.
    auto c = static_cast<unsigned char>(s[k]);
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // ASCII takes the short way out, and so does a lead byte whose sequence would run past the
    // end, such as 0xE2 as the last byte. Both move k on by one, so the reads below stay inside s.
    if (c < 0x80 || k + static_cast<std::size_t>(extra) >= s.size()) {
        ++k;
        return c;
    }
    // The mask strips the length marker from the lead byte, leaving 0x1F, 0x0F or 0x07 for one,
    // two or three extra bytes. For C3 A9 this gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = c & (0x3F >> extra);
    for (int j = 1; j <= extra; ++j)
        cp = (cp << 6) | (static_cast<unsigned char>(s[k + static_cast<std::size_t>(j)]) & 0x3F);
    k += static_cast<std::size_t>(extra) + 1;
    return cp;
}

// Characters a debug rendering writes as "\u{..}": controls, format
// characters, separators other than the plain space, private use, and the
// common combining marks (which would otherwise join the quote before them).
bool needs_unicode_escape(std::uint32_t cp)
{
    struct Range {
        std::uint32_t first, last;
    };
    static constexpr Range kRanges[] = {
        {0x0000, 0x001F}, {0x007F, 0x00A0}, {0x00AD, 0x00AD}, {0x0300, 0x036F},
        {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0600, 0x0605}, {0x061C, 0x061C},
        {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x1680, 0x1680}, {0x180E, 0x180E},
        {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x2000, 0x200F}, {0x2028, 0x202F},
        {0x205F, 0x2064}, {0x2066, 0x206F}, {0x20D0, 0x20FF}, {0x3000, 0x3000},
        {0xD800, 0xF8FF}, {0xFE00, 0xFE0F}, {0xFE20, 0xFE2F}, {0xFEFF, 0xFEFF},
        {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF}, {0xE0000, 0xE0FFF}, {0xF0000, 0x10FFFF},
    };
    // The early return relies on the table being sorted and free of overlaps, so a new range must
    // go in at its place. For 0x41 the first range ends too low and the second starts at 0x7F,
    // which settles it as printable.
    for (const Range& r : kRanges) {
        if (cp < r.first)
            return false;
        if (cp <= r.last)
            return true;
    }
    return false;
}

// A string as a debug rendering shows it: in double quotes, with quotes,
// backslashes and unprintable characters escaped.
std::string debug_string(std::string_view s)
{
    std::string out = "\"";
    // The loop header has no increment because next_code_point moves k past what it decoded.
    for (std::size_t k = 0; k < s.size();) {
        std::size_t start = k;
        std::uint32_t cp = next_code_point(s, k);
        switch (cp) {
        case '\t': out += "\\t"; continue;
        case '\r': out += "\\r"; continue;
        case '\n': out += "\\n"; continue;
        case '\\': out += "\\\\"; continue;
        case '"': out += "\\\""; continue;
        case 0: out += "\\0"; continue;
        default: break;
        }
        if (needs_unicode_escape(cp)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        } else {
            // Copies the source bytes from start to k as they are, so nothing has to be encoded
            // back to UTF-8.
            out.append(s.data() + start, k - start);
        }
    }
    out += '"';
    return out;
}

// Where a typed read of the node reports: on a scalar's last byte, just
// before an array's or object's opening bracket.
Position typed_position(const Node& node)
{
    if (node.kind() == Kind::Array || node.kind() == Kind::Object) {
        Position p = node.position();
        // Column 0 is left alone, so the step back never takes the column below zero.
        if (p.column > 0)
            --p.column;
        return p;
    }
    return node.end();
}

template <typename T>
Read<T> read_unsigned(const Node& node, std::string_view expected)
{
    constexpr auto kMax = std::numeric_limits<T>::max();
    switch (node.kind()) {
    case Kind::Unsigned:
        // Compared before narrowing, since the cast would wrap silently: 300 read as a
        // std::uint8_t would become 44. It is reported as an invalid value instead.
        if (node.unsigned_value() > kMax)
            return Err(invalid_value(node, expected));
        return static_cast<T>(node.unsigned_value());
    // An Integer node is refused whatever number it holds, and as a wrong value rather than a
    // wrong type, because it is still a whole number.
    case Kind::Integer:
        return Err(invalid_value(node, expected));
    default:
        return Err(invalid_type(node, expected));
    }
}

template <typename T>
Read<T> read_signed(const Node& node, std::string_view expected)
{
    constexpr auto kMin = std::numeric_limits<T>::min();
    constexpr auto kMax = std::numeric_limits<T>::max();
    switch (node.kind()) {
    case Kind::Unsigned:
        // kMax is positive, so the cast keeps its value and the comparison is done unsigned.
        // Reading 3000000000 as a std::int32_t stops here, being above 2147483647.
        if (node.unsigned_value() > static_cast<std::uint64_t>(kMax))
            return Err(invalid_value(node, expected));
        return static_cast<T>(node.unsigned_value());
    case Kind::Integer:
        if (node.integer_value() < kMin || node.integer_value() > kMax)
            return Err(invalid_value(node, expected));
        return static_cast<T>(node.integer_value());
    // Floats land here too, so 1.0 is an invalid type for an integer read, not a value to be
    // converted.
    default:
        return Err(invalid_type(node, expected));
    }
}

} // namespace

// Scalars are shown with their value, while arrays and objects are named by kind only, so a
// message doesn't grow with their contents.
std::string describe(const Node& node)
{
    switch (node.kind()) {
    case Kind::Null:
        return "null";
    case Kind::Bool:
        return node.boolean() ? "boolean `true`" : "boolean `false`";
    case Kind::Integer:
        return "integer `" + std::to_string(node.integer_value()) + "`";
    case Kind::Unsigned:
        return "integer `" + std::to_string(node.unsigned_value()) + "`";
    case Kind::Float:
        return "floating point `" + shortest(node.float_value()) + "`";
    case Kind::String:
        return "string " + debug_string(node.string());
    case Kind::Array:
        return "sequence";
    case Kind::Object:
        return "map";
    }
    return "null";
}

Error error_at(const Node& node, std::string message)
{
    return Error{std::move(message), typed_position(node)};
}

// For a node of the wrong kind. A true read where "u8" is expected gives "invalid type: boolean
// `true`, expected u8".
Error invalid_type(const Node& node, std::string_view expected)
{
    return error_at(node, "invalid type: " + describe(node) + ", expected " + std::string(expected));
}

// For a node whose kind fits but whose value can't be accepted, such as a number outside the
// target's range.
Error invalid_value(const Node& node, std::string_view expected)
{
    return error_at(node, "invalid value: " + describe(node) + ", expected " + std::string(expected));
}

Read<bool> read_bool(const Node& node, std::string_view expected)
{
    if (node.kind() != Kind::Bool)
        return Err(invalid_type(node, expected));
    return node.boolean();
}

Read<std::uint64_t> read_u64(const Node& node, std::string_view expected)
{
    return read_unsigned<std::uint64_t>(node, expected);
}

Read<std::uint32_t> read_u32(const Node& node, std::string_view expected)
{
    return read_unsigned<std::uint32_t>(node, expected);
}

Read<std::uint8_t> read_u8(const Node& node, std::string_view expected)
{
    return read_unsigned<std::uint8_t>(node, expected);
}

Read<std::int64_t> read_i64(const Node& node, std::string_view expected)
{
    return read_signed<std::int64_t>(node, expected);
}

Read<std::int32_t> read_i32(const Node& node, std::string_view expected)
{
    return read_signed<std::int32_t>(node, expected);
}

Read<double> read_f64(const Node& node, std::string_view expected)
{
    switch (node.kind()) {
    case Kind::Float:
        return node.float_value();
    case Kind::Unsigned:
        // Whole numbers are accepted for a float read. Beyond 2^53 a double can't hold each one,
        // so 9007199254740993 becomes 9007199254740992 under the usual rounding.
        return static_cast<double>(node.unsigned_value());
    case Kind::Integer:
        return static_cast<double>(node.integer_value());
    default:
        return Err(invalid_type(node, expected));
    }
}

Read<float> read_f32(const Node& node, std::string_view expected)
{
    switch (node.kind()) {
    case Kind::Float: {
        // Narrowing a double beyond the float range is undefined in C++;
        // such a number reads as an infinity, as rounding would make it.
        constexpr double kOverflow = 3.4028235677973366e38;  // FLT_MAX + half an ulp
        // The test uses >= because the exact midpoint rounds to infinity as well. 1e39 gives
        // infinity and -1e39 negative infinity, while a NaN fails the comparison and goes through
        // the plain cast.
        if (std::fabs(node.float_value()) >= kOverflow)
            return std::copysign(std::numeric_limits<float>::infinity(),
                                 node.float_value() > 0 ? 1.0f : -1.0f);
        return static_cast<float>(node.float_value());
    }
    case Kind::Unsigned:
        // No overflow check is needed: the largest 64-bit value is about 1.8e19, far inside the
        // float range, though low digits may be rounded away.
        return static_cast<float>(node.unsigned_value());
    case Kind::Integer:
        return static_cast<float>(node.integer_value());
    default:
        return Err(invalid_type(node, expected));
    }
}

Read<std::string> read_string(const Node& node, std::string_view expected)
{
    if (node.kind() != Kind::String)
        return Err(invalid_type(node, expected));
    return std::string(node.string());
}

Read<std::vector<std::uint8_t>> read_bytes(const Node& node)
{
    // Packed bytes are copied in one go; other nodes are read as a list with read_u8 on the items,
    // so an element of 256 is an error.
    if (node.is_packed_bytes()) {
        auto bytes = node.bytes();
        return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    return read_list<std::uint8_t>(node, [](const Node& item) { return read_u8(item); });
}

Read<std::vector<std::uint8_t>> take_bytes(Node& node)
{
    // Only the packed form is taken from the node, so callers shouldn't count on its bytes
    // afterwards. The fallback reads through a const reference.
    if (node.is_packed_bytes())
        return node.take_bytes();
    return read_bytes(node);
}

Read<Record> Record::open(const Node& node, std::string_view expecting,
                          std::vector<std::string_view> fields, ExtraElements extra)
{
    Record record;
    // The record points into the node instead of copying it, so the node must outlive the record
    // and keep its children in place. The field names are views too, and their text must live as
    // long.
    record.m_node = &node;
    record.m_end = node.end();
    // One slot per field, in the order of fields; nullptr marks a field that has not been seen.
    record.m_values.assign(fields.size(), nullptr);

    if (node.kind() == Kind::Object) {
        const auto values = node.items();
        for (std::size_t k = 0; k < values.size(); ++k) {
            auto it = std::find(fields.begin(), fields.end(), node.key(k));
            // Unknown keys are skipped without an error, even when they repeat.
            if (it == fields.end())
                continue;
            auto slot = static_cast<std::size_t>(it - fields.begin());
            // A JSON null also fills its slot, since the slot holds the node's address. So
            // {"a":null,"a":1} is reported as a duplicate, at the end of the second key.
            if (record.m_values[slot] != nullptr)
                return Err(Error{"duplicate field `" + std::string(node.key(k)) + "`", node.key_end(k)});
            record.m_values[slot] = &values[k];
        }
    } else if (node.kind() == Kind::Array) {
        const std::size_t count = node.size();
        // In array form elements match fields by position, so none may be left out, not even one
        // the caller later asks for through optional(). Two elements for three fields fail with
        // "invalid length 2".
        if (count < fields.size()) {
            return Err(Error{"invalid length " + std::to_string(count) + ", expected " +
                                 std::string(expecting) + " with " + std::to_string(fields.size()) +
                                 " elements",
                             node.end()});
        }
        if (count > fields.size()) {
            if (extra == ExtraElements::InvalidLength) {
                return Err(Error{"invalid length " + std::to_string(count) +
                                     ", expected fewer elements in array",
                                 node.end()});
            }
            // Points at the first surplus element; index fields.size() exists because count is
            // larger.
            return Err(Error{"trailing characters", node.items()[fields.size()].position()});
        }
        for (std::size_t k = 0; k < count; ++k)
            record.m_values[k] = &node.items()[k];
    } else {
        return Err(invalid_type(node, expecting));
    }
    // Moved last, because the lookups and length checks above still need fields.
    record.m_fields = std::move(fields);
    return record;
}

// Gives nullptr both for an absent field and for a name that wasn't passed to open(). A field
// present as JSON null still gives its node.
const Node* Record::optional(std::string_view field) const
{
    for (std::size_t k = 0; k < m_fields.size(); ++k) {
        if (m_fields[k] == field)
            return m_values[k];
    }
    return nullptr;
}

const Node* Record::optional_non_null(std::string_view field) const
{
    // Folds an explicit null into absence, for callers that treat the two alike.
    const Node* value = optional(field);
    if (value != nullptr && value->is_null())
        return nullptr;
    return value;
}

Read<const Node*> Record::required(std::string_view field) const
{
    // Only absence is an error here; a JSON null counts as present and is left to the typed read
    // that follows. The error points at the end of the whole record, as there is no field to point
    // at.
    if (const Node* value = optional(field))
        return value;
    return Err(Error{"missing field `" + std::string(field) + "`", m_end});
}

} // namespace scribolant::json
