// The strict reader. Error texts and the places they are reported at follow
// one fixed convention that stored files and the page depend on:
// - an error found while looking at a byte that is not yet taken stands on
//   that byte (its 1-based column);
// - an error found after taking bytes stands on the last byte taken;
// - at the end of the input both come down to the number of bytes on the
//   last line, so empty input is "... at line 1 column 0".

#include "common/json/json.h"
#include "common/hex.h"

#include <charconv>
#include <deque>
#include <cmath>
#include <limits>
#include <string_view>
#include <unordered_map>

namespace scribolant::json {

namespace {

constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kRecursionLimit = "recursion limit exceeded";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

bool is_digit(char c) { return c >= '0' && c <= '9'; }


void append_utf8(std::string& out, std::uint32_t cp)
{
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

// Well-formed UTF-8 only: no overlong forms, no surrogates, nothing above
// U+10FFFF.
bool valid_utf8(std::string_view s)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        std::size_t left = static_cast<std::size_t>(end - p);
        if (c >= 0xC2 && c <= 0xDF) {
            if (left < 2 || (p[1] & 0xC0) != 0x80)
                return false;
            p += 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            if (left < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80)
                return false;
            if (c == 0xE0 && p[1] < 0xA0)
                return false;
            if (c == 0xED && p[1] >= 0xA0)
                return false;
            p += 3;
        } else if (c >= 0xF0 && c <= 0xF4) {
            if (left < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
                return false;
            if (c == 0xF0 && p[1] < 0x90)
                return false;
            if (c == 0xF4 && p[1] >= 0x90)
                return false;
            p += 4;
        } else {
            return false;
        }
    }
    return true;
}

class Parser {
public:
    Parser(std::string_view text, std::size_t max_depth)
        : m_text(text), m_max_depth(max_depth), m_remaining_depth(max_depth)
    {
    }

    Read<Node> run()
    {
        Node root;
        if (!parse_value(root))
            return Err(std::move(m_error));
        skip_whitespace();
        if (m_index < m_text.size()) {
            fail_peek(kTrailingCharacters);
            return Err(std::move(m_error));
        }
        return root;
    }

private:
    // Line and column of the byte offset `index` counted as the reader
    // does: the column is the number of bytes between the line's start and
    // `index`. Only called on the error path, so a scan is fine.
    Position position_of(std::size_t index) const
    {
        Position p;
        std::size_t line_start = 0;
        for (std::size_t k = 0; k < index; ++k) {
            if (m_text[k] == '\n') {
                ++p.line;
                line_start = k + 1;
            }
        }
        p.column = index - line_start;
        return p;
    }

    // After the bytes taken so far (valid while no line feed was taken
    // outside white space, which the grammar guarantees on success paths).
    Position here() const { return {m_line, m_index - m_line_start}; }

    bool fail_at(const char* message, std::size_t index)
    {
        m_error = Error{message, position_of(index)};
        return false;
    }
    // On the last byte taken.
    bool fail_here(const char* message) { return fail_at(message, m_index); }
    // On the byte not yet taken.
    bool fail_peek(const char* message)
    {
        return fail_at(message, std::min(m_text.size(), m_index + 1));
    }

    bool at_end() const { return m_index >= m_text.size(); }

    void skip_whitespace()
    {
        const std::size_t n = m_text.size();
        while (m_index < n) {
            char c = m_text[m_index];
            if (c == ' ' || c == '\t' || c == '\r') {
                ++m_index;
            } else if (c == '\n') {
                ++m_index;
                ++m_line;
                m_line_start = m_index;
            } else {
                break;
            }
        }
    }

    bool parse_value(Node& out)
    {
        skip_whitespace();
        if (at_end())
            return fail_peek(kEofValue);
        out.position = {m_line, m_index + 1 - m_line_start};
        char c = m_text[m_index];
        switch (c) {
        case 'n':
            ++m_index;
            if (!parse_ident("ull"))
                return false;
            out.kind = Kind::Null;
            break;
        case 't':
            ++m_index;
            if (!parse_ident("rue"))
                return false;
            out.kind = Kind::Bool;
            out.boolean = true;
            break;
        case 'f':
            ++m_index;
            if (!parse_ident("alse"))
                return false;
            out.kind = Kind::Bool;
            out.boolean = false;
            break;
        case '-':
            ++m_index;
            if (!parse_number(false, out))
                return false;
            break;
        case '"':
            ++m_index;
            if (!parse_string(out.string))
                return false;
            out.kind = Kind::String;
            break;
        case '[':
            if (m_remaining_depth <= 1)
                return fail_peek(kRecursionLimit);
            --m_remaining_depth;
            ++m_index;
            if (!parse_array(out))
                return false;
            ++m_remaining_depth;
            break;
        case '{':
            if (m_remaining_depth <= 1)
                return fail_peek(kRecursionLimit);
            --m_remaining_depth;
            ++m_index;
            if (!parse_object(out))
                return false;
            ++m_remaining_depth;
            break;
        default:
            if (is_digit(c)) {
                if (!parse_number(true, out))
                    return false;
                break;
            }
            return fail_peek(kExpectedValue);
        }
        out.end = here();
        return true;
    }

    bool parse_ident(std::string_view rest)
    {
        for (char expected : rest) {
            if (at_end())
                return fail_here(kEofValue);
            char got = m_text[m_index++];
            if (got != expected)
                return fail_here(kExpectedIdent);
        }
        return true;
    }

    // The first byte (after a '-') is not yet taken.
    bool parse_number(bool positive, Node& out)
    {
        const std::size_t begin = positive ? m_index : m_index - 1;
        const std::size_t n = m_text.size();
        if (at_end())
            return fail_here(kEofValue);
        char first = m_text[m_index++];
        std::uint64_t magnitude = 0;
        bool fits = true;   // the integer part fits in 64 bits
        bool all_zero = true;  // every digit of the significand is 0
        if (first == '0') {
            if (m_index < n && is_digit(m_text[m_index]))
                return fail_peek(kInvalidNumber);
        } else if (first >= '1' && first <= '9') {
            all_zero = false;
            magnitude = static_cast<std::uint64_t>(first - '0');
            while (m_index < n && is_digit(m_text[m_index])) {
                auto digit = static_cast<std::uint64_t>(m_text[m_index] - '0');
                if (fits && magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
                    fits = false;
                if (fits)
                    magnitude = magnitude * 10 + digit;
                ++m_index;
            }
        } else {
            return fail_here(kInvalidNumber);
        }

        bool is_float = !fits;
        if (m_index < n && m_text[m_index] == '.') {
            is_float = true;
            ++m_index;
            std::size_t digits = m_index;
            while (m_index < n && is_digit(m_text[m_index])) {
                if (m_text[m_index] != '0')
                    all_zero = false;
                ++m_index;
            }
            if (m_index == digits)
                return fail_peek(at_end() ? kEofValue : kInvalidNumber);
        }
        if (m_index < n && (m_text[m_index] == 'e' || m_text[m_index] == 'E')) {
            is_float = true;
            ++m_index;
            bool positive_exponent = true;
            if (m_index < n && (m_text[m_index] == '+' || m_text[m_index] == '-')) {
                positive_exponent = m_text[m_index] == '+';
                ++m_index;
            }
            if (at_end())
                return fail_here(kEofValue);
            char c = m_text[m_index++];
            if (!is_digit(c))
                return fail_here(kInvalidNumber);
            std::int32_t exponent = c - '0';
            constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
            while (m_index < n && is_digit(m_text[m_index])) {
                std::int32_t digit = m_text[m_index] - '0';
                ++m_index;
                if (exponent > kMax / 10 || (exponent == kMax / 10 && digit > kMax % 10)) {
                    // An exponent beyond 32 bits: a non-zero number with it
                    // is too large, anything else is zero.
                    if (!all_zero && positive_exponent)
                        return fail_here(kNumberOutOfRange);
                    while (m_index < n && is_digit(m_text[m_index]))
                        ++m_index;
                    out.kind = Kind::Float;
                    out.float_value = positive ? 0.0 : -0.0;
                    return true;
                }
                exponent = exponent * 10 + digit;
            }
        }

        if (!is_float) {
            if (positive) {
                out.kind = Kind::Unsigned;
                out.unsigned_value = magnitude;
                return true;
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                out.kind = Kind::Integer;
                out.integer_value = magnitude == kMinMagnitude
                                        ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
                return true;
            }
            // "-0" and negatives beyond 64 bits are floating point.
        }
        return convert_float(begin, out);
    }

    bool convert_float(std::size_t begin, Node& out)
    {
        const char* first = m_text.data() + begin;
        const char* last = m_text.data() + m_index;
        double value = 0.0;
        auto [ptr, ec] = std::from_chars(first, last, value);
        (void)ptr;
        if (ec == std::errc::result_out_of_range) {
            // Either too large (an error) or too small (zero). Tell them
            // apart by the decimal exponent of the leading digit.
            if (decimal_magnitude(begin) > 0)
                return fail_here(kNumberOutOfRange);
            value = m_text[begin] == '-' ? -0.0 : 0.0;
        } else if (ec != std::errc() || !std::isfinite(value)) {
            return fail_here(kNumberOutOfRange);
        }
        out.kind = Kind::Float;
        out.float_value = value;
        return true;
    }

    // Roughly log10 of the number text [begin, m_index): only its sign
    // matters (> 0 for numbers far above 1).
    long long decimal_magnitude(std::size_t begin) const
    {
        std::size_t k = begin;
        if (m_text[k] == '-')
            ++k;
        long long int_digits = 0;
        long long leading_fraction_zeros = 0;
        bool seen_nonzero = false;
        while (k < m_index && is_digit(m_text[k])) {
            if (m_text[k] != '0' || seen_nonzero) {
                seen_nonzero = true;
                ++int_digits;
            }
            ++k;
        }
        if (k < m_index && m_text[k] == '.') {
            ++k;
            while (k < m_index && is_digit(m_text[k])) {
                if (!seen_nonzero && m_text[k] == '0')
                    ++leading_fraction_zeros;
                else
                    seen_nonzero = true;
                ++k;
            }
        }
        long long exponent = 0;
        if (k < m_index && (m_text[k] == 'e' || m_text[k] == 'E')) {
            ++k;
            bool negative = false;
            if (m_text[k] == '+' || m_text[k] == '-')
                negative = m_text[k++] == '-';
            while (k < m_index && is_digit(m_text[k]) && exponent < 100000000000LL)
                exponent = exponent * 10 + (m_text[k++] - '0');
            if (negative)
                exponent = -exponent;
        }
        long long magnitude = int_digits > 0 ? int_digits : -leading_fraction_zeros;
        return magnitude + exponent;
    }

    // The opening quote is taken.
    bool parse_string(std::string& out)
    {
        out.clear();
        const std::size_t n = m_text.size();
        std::size_t start = m_index;
        for (;;) {
            while (m_index < n) {
                auto c = static_cast<unsigned char>(m_text[m_index]);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                ++m_index;
            }
            if (m_index == n)
                return fail_here(kEofString);
            char c = m_text[m_index];
            if (c == '"') {
                out.append(m_text.data() + start, m_index - start);
                ++m_index;
                if (!valid_utf8(out))
                    return fail_here(kInvalidCodePoint);
                return true;
            }
            if (c == '\\') {
                out.append(m_text.data() + start, m_index - start);
                ++m_index;
                if (!parse_escape(out))
                    return false;
                start = m_index;
                continue;
            }
            ++m_index;
            return fail_here(kControlCharacter);
        }
    }

    bool parse_escape(std::string& out)
    {
        if (at_end())
            return fail_here(kEofString);
        char c = m_text[m_index++];
        switch (c) {
        case '"': out.push_back('"'); return true;
        case '\\': out.push_back('\\'); return true;
        case '/': out.push_back('/'); return true;
        case 'b': out.push_back('\b'); return true;
        case 'f': out.push_back('\f'); return true;
        case 'n': out.push_back('\n'); return true;
        case 'r': out.push_back('\r'); return true;
        case 't': out.push_back('\t'); return true;
        case 'u': return parse_unicode_escape(out);
        default: return fail_here(kInvalidEscape);
        }
    }

    bool decode_hex(std::uint32_t& value)
    {
        if (m_index + 4 > m_text.size()) {
            m_index = m_text.size();
            return fail_here(kEofString);
        }
        value = 0;
        for (int k = 0; k < 4; ++k) {
            int v = hex_digit_value(m_text[m_index++]);
            if (v < 0)
                return fail_here(kInvalidEscape);
            value = (value << 4) | static_cast<std::uint32_t>(v);
        }
        return true;
    }

    bool parse_unicode_escape(std::string& out)
    {
        std::uint32_t first = 0;
        if (!decode_hex(first))
            return false;
        if (first >= 0xDC00 && first <= 0xDFFF)
            return fail_here(kLoneSurrogate);
        if (first < 0xD800 || first > 0xDBFF) {
            append_utf8(out, first);
            return true;
        }
        // A leading surrogate must be followed by "\u" and a trailing one.
        if (at_end())
            return fail_here(kEofString);
        if (m_text[m_index] != '\\') {
            ++m_index;
            return fail_here(kUnexpectedEndOfHexEscape);
        }
        ++m_index;
        if (at_end())
            return fail_here(kEofString);
        if (m_text[m_index] != 'u') {
            ++m_index;
            return fail_here(kUnexpectedEndOfHexEscape);
        }
        ++m_index;
        std::uint32_t second = 0;
        if (!decode_hex(second))
            return false;
        if (second < 0xDC00 || second > 0xDFFF)
            return fail_here(kLoneSurrogate);
        append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
        return true;
    }

    // Children are collected in a vector kept per nesting level and moved
    // into an exactly sized one at the end: nodes are large, and growing
    // the final vector step by step would move each of them several times.
    std::vector<Node>& scratch_items()
    {
        std::size_t level = m_max_depth - m_remaining_depth;
        if (m_scratch.size() <= level)
            m_scratch.resize(level + 1);
        m_scratch[level].clear();
        return m_scratch[level];
    }

    static void take_items(std::vector<Node>& items, Node& out)
    {
        out.items.reserve(items.size());
        for (Node& item : items)
            out.items.push_back(std::move(item));
        items.clear();
    }

    // The '[' is taken.
    bool parse_array(Node& out)
    {
        out.kind = Kind::Array;
        std::vector<Node>& items = scratch_items();
        bool first = true;
        for (;;) {
            skip_whitespace();
            if (at_end())
                return fail_peek(kEofList);
            char c = m_text[m_index];
            if (c == ']')
                break;
            if (first) {
                first = false;
            } else if (c == ',') {
                ++m_index;
                skip_whitespace();
                if (at_end())
                    return fail_peek(kEofValue);
                if (m_text[m_index] == ']')
                    return fail_peek(kTrailingComma);
            } else {
                return fail_peek(kExpectedListCommaOrEnd);
            }
            items.emplace_back();
            if (!parse_value(items.back()))
                return false;
        }
        ++m_index;  // ']'
        take_items(items, out);
        return true;
    }

    // The '{' is taken.
    bool parse_object(Node& out)
    {
        out.kind = Kind::Object;
        std::vector<Node>& items = scratch_items();
        bool first = true;
        for (;;) {
            skip_whitespace();
            if (at_end())
                return fail_peek(kEofObject);
            char c = m_text[m_index];
            if (c == '}')
                break;
            if (c == ',' && !first) {
                ++m_index;
                skip_whitespace();
            } else if (first) {
                first = false;
            } else {
                return fail_peek(kExpectedObjectCommaOrEnd);
            }
            if (at_end())
                return fail_peek(kEofValue);
            c = m_text[m_index];
            if (c == '}')
                return fail_peek(kTrailingComma);
            if (c != '"')
                return fail_peek(kKeyMustBeString);
            ++m_index;
            out.keys.emplace_back();
            if (!parse_string(out.keys.back()))
                return false;
            out.key_ends.push_back(here());

            skip_whitespace();
            if (at_end())
                return fail_peek(kEofObject);
            if (m_text[m_index] != ':')
                return fail_peek(kExpectedColon);
            ++m_index;

            items.emplace_back();
            if (!parse_value(items.back()))
                return false;
        }
        ++m_index;  // '}'
        take_items(items, out);
        return true;
    }

    std::string_view m_text;
    std::size_t m_index = 0;
    std::size_t m_line = 1;
    std::size_t m_line_start = 0;
    std::size_t m_max_depth;
    std::size_t m_remaining_depth;
    // Per nesting level, see scratch_items(); a deque, as callers further up
    // hold references to their own level while deeper ones are added.
    std::deque<std::vector<Node>> m_scratch;
    Error m_error;
};

} // namespace

std::string Error::text() const
{
    if (position.line == 0)
        return message;
    return message + " at line " + std::to_string(position.line) + " column " +
           std::to_string(position.column);
}

const Node* Node::find_last(std::string_view key) const
{
    if (kind != Kind::Object)
        return nullptr;
    for (std::size_t k = keys.size(); k-- > 0;) {
        if (keys[k] == key)
            return &items[k];
    }
    return nullptr;
}

Read<Node> parse(std::string_view text, ParseOptions options)
{
    return Parser(text, options.max_depth).run();
}

Value to_value(const Node& node)
{
    switch (node.kind) {
    case Kind::Null:
        return Value(nullptr);
    case Kind::Bool:
        return Value(node.boolean);
    case Kind::Integer:
        return Value(node.integer_value);
    case Kind::Unsigned:
        return Value(node.unsigned_value);
    case Kind::Float:
        return Value(node.float_value);
    case Kind::String:
        return Value(node.string);
    case Kind::Array: {
        Value out = Value::array();
        auto& array = out.get_ref<Value::array_t&>();
        array.reserve(node.items.size());
        for (const Node& item : node.items)
            array.push_back(to_value(item));
        return out;
    }
    case Kind::Object: {
        Value out = Value::object();
        // ordered_map looks keys up linearly; build it through the vector
        // it is made of, in order of first appearance, each key holding the
        // value of its last appearance.
        auto& members = static_cast<std::vector<std::pair<const std::string, Value>>&>(
            out.get_ref<Value::object_t&>());
        std::unordered_map<std::string_view, std::size_t> last;
        last.reserve(node.keys.size());
        for (std::size_t k = 0; k < node.keys.size(); ++k)
            last[node.keys[k]] = k;
        members.reserve(last.size());
        for (std::size_t k = 0; k < node.keys.size(); ++k) {
            auto it = last.find(node.keys[k]);
            if (it == last.end())
                continue;  // already placed at its first appearance
            members.emplace_back(node.keys[k], to_value(node.items[it->second]));
            last.erase(it);
        }
        return out;
    }
    }
    return Value(nullptr);
}

Read<Value> parse_value(std::string_view text, ParseOptions options)
{
    auto node = TRY(parse(text, options));
    return to_value(node);
}

} // namespace scribolant::json
