// The strict reader. Error texts and the places they are reported at follow
// one fixed convention that stored files and the page depend on:
// - an error found while looking at a byte that is not yet taken stands on
//   that byte (its 1-based column);
// - an error found after taking bytes stands on the last byte taken;
// - at the end of the input both come down to the number of bytes on the
//   last line, so empty input is "... at line 1 column 0".

#include "common/json/json.h"
#include "common/json/detail/node_builder.h"
#include "common/hex.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
constexpr const char* kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kLoneTrailingSurrogate = "lone trailing surrogate in hex escape";
constexpr const char* kUnexpectedEndOfHexEscape = "unexpected end of hex escape";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Commas in [from, to), eight bytes at a time: a byte of `word ^ ",,,,,,,,"`
// is zero exactly where a comma stands.
std::size_t count_commas(const char* from, const char* to)
{
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kLow = 0x7F7F7F7F7F7F7F7FULL;
    std::size_t count = 0;
    for (; to - from >= 8; from += 8) {
        std::uint64_t word;
        std::memcpy(&word, from, sizeof word);
        const std::uint64_t x = word ^ (kOnes * static_cast<unsigned char>(','));
        count += static_cast<std::size_t>(std::popcount(~(((x & kLow) + kLow) | x | kLow)));
    }
    for (; from < to; ++from)
        count += *from == ',';
    return count;
}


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

// The values of the containers being read, innermost last. A value is read
// in its slot, and a nested container's members are pushed while its own slot
// is being filled, so slots never move: the stack grows by adding chunks (small
// ones first, as most documents are small; then of one size, so that a long
// array holds about its own size here, not up to twice that). A container's
// members are relocated once, at its close, into its own block.
class NodeStack {
public:
    NodeStack() = default;
    NodeStack(const NodeStack&) = delete;
    NodeStack& operator=(const NodeStack&) = delete;

    ~NodeStack()
    {
        // What an error left: the members of containers not closed.
        for (std::size_t k = 0; k < m_chunks.size(); ++k) {
            const Chunk& chunk = m_chunks[k];
            Node* used_end = k < m_current ? chunk.data + chunk.capacity : k == m_current ? m_top : chunk.data;
            for (Node* node = chunk.data; node < used_end; ++node)
                node->~Node();
            ::operator delete(chunk.data);
        }
    }

    std::size_t size() const { return m_size; }

    // A new null value on top.
    Node& push()
    {
        if (m_top == m_limit)
            next_chunk();
        ++m_size;
        return *new (m_top++) Node();
    }

    // Relocates the values from `first` up to `to` (see
    // NodeBuilder::relocate) and drops them from the stack.
    void move_out(std::size_t first, Node* to)
    {
        if (first >= m_size)
            return;
        std::size_t k = m_current;
        while (m_chunks[k].base > first)
            --k;
        const std::size_t first_chunk = k;
        for (; k <= m_current; ++k) {
            const Chunk& chunk = m_chunks[k];
            Node* from = chunk.data + (first > chunk.base ? first - chunk.base : 0);
            Node* end = k == m_current ? m_top : chunk.data + chunk.capacity;
            NodeBuilder::relocate(to, from, static_cast<std::size_t>(end - from));
            to += end - from;
        }
        const Chunk& chunk = m_chunks[first_chunk];
        m_current = first_chunk;
        m_top = chunk.data + (first - chunk.base);
        m_limit = chunk.data + chunk.capacity;
        m_size = first;
    }

private:
    static constexpr std::size_t kFirstChunk = 64;
    static constexpr std::size_t kLargestChunk = std::size_t{1} << 15;

    struct Chunk {
        Node* data;
        std::size_t base;      // the stack index of data[0]
        std::size_t capacity;  // in nodes
    };

    // The top chunk is full: go on in the next one, kept from before or new.
    void next_chunk()
    {
        if (m_chunks.empty() || m_current + 1 == m_chunks.size()) {
            Chunk chunk{nullptr, 0, kFirstChunk};
            if (!m_chunks.empty()) {
                const Chunk& last = m_chunks.back();
                chunk.base = last.base + last.capacity;
                chunk.capacity = std::min(last.capacity * 2, kLargestChunk);
            }
            m_chunks.reserve(m_chunks.size() + 1);
            chunk.data = static_cast<Node*>(::operator new(chunk.capacity * sizeof(Node)));
            m_chunks.push_back(chunk);
            m_current = m_chunks.size() - 1;
        } else {
            ++m_current;
        }
        m_top = m_chunks[m_current].data;
        m_limit = m_top + m_chunks[m_current].capacity;
    }

    std::vector<Chunk> m_chunks;
    std::size_t m_current = 0;  // the chunk m_top is in, once there is one
    Node* m_top = nullptr;
    Node* m_limit = nullptr;
    std::size_t m_size = 0;
};

class Parser {
public:
    Parser(std::string_view text, const ParseOptions& options)
        : m_text(text), m_max_depth(options.max_depth), m_remaining_depth(options.max_depth),
          m_values_left(options.max_values), m_packed_keys(options.packed_byte_keys)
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
        if (!charge(1))
            return false;
        const std::size_t begin = m_index;
        NodeBuilder::set_position(out, {m_line, m_index + 1 - m_line_start});
        char c = m_text[m_index];
        switch (c) {
        case 'n':
            ++m_index;
            if (!parse_ident("ull"))
                return false;
            NodeBuilder::set_null(out);
            break;
        case 't':
            ++m_index;
            if (!parse_ident("rue"))
                return false;
            NodeBuilder::set_bool(out, true);
            break;
        case 'f':
            ++m_index;
            if (!parse_ident("alse"))
                return false;
            NodeBuilder::set_bool(out, false);
            break;
        case '-':
            ++m_index;
            if (!parse_number(false, out))
                return false;
            break;
        case '"': {
            ++m_index;
            std::string_view text;
            if (!parse_string(text, m_string))
                return false;
            NodeBuilder::set_string(out, text);
            break;
        }
        case '[':
            if (m_remaining_depth <= 1)
                return fail_peek(kRecursionLimit);
            --m_remaining_depth;
            ++m_index;
            if (!parse_array(out))
                return false;
            ++m_remaining_depth;
            return true;
        case '{':
            if (m_remaining_depth <= 1)
                return fail_peek(kRecursionLimit);
            --m_remaining_depth;
            ++m_index;
            if (!parse_object(out))
                return false;
            ++m_remaining_depth;
            return true;
        default:
            if (is_digit(c)) {
                if (!parse_number(true, out))
                    return false;
                break;
            }
            return fail_peek(kExpectedValue);
        }
        NodeBuilder::set_span(out, m_index - begin);
        return true;
    }

    // Takes `units` of the document's budget (see ParseOptions::max_values);
    // past it, the error stands on the byte not yet taken.
    bool charge(std::size_t units)
    {
        if (m_values_left < units)
            return fail_peek(too_many_values_message.data());
        m_values_left -= units;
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
                    NodeBuilder::set_float(out, positive ? 0.0 : -0.0);
                    return true;
                }
                exponent = exponent * 10 + digit;
            }
        }

        if (!is_float) {
            if (positive) {
                NodeBuilder::set_unsigned(out, magnitude);
                return true;
            }
            constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
            if (magnitude != 0 && magnitude <= kMinMagnitude) {
                NodeBuilder::set_integer(out, magnitude == kMinMagnitude
                                                  ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude));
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
        NodeBuilder::set_float(out, value);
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

    // The opening quote is taken. `text` is the string's value: a view into
    // the document when it has no escapes, else into `buffer`.
    bool parse_string(std::string_view& text, std::string& buffer)
    {
        const std::size_t n = m_text.size();
        const char* data = m_text.data();
        std::size_t start = m_index;
        bool ascii = true;
        bool escaped = false;
        for (;;) {
            while (m_index < n) {
                auto c = static_cast<unsigned char>(data[m_index]);
                if (c == '"' || c == '\\' || c < 0x20)
                    break;
                if (c >= 0x80)
                    ascii = false;
                ++m_index;
            }
            if (m_index == n)
                return fail_here(kEofString);
            char c = data[m_index];
            if (c == '"') {
                if (escaped) {
                    buffer.append(data + start, m_index - start);
                    text = buffer;
                } else {
                    text = std::string_view(data + start, m_index - start);
                }
                ++m_index;
                if (!ascii && !valid_utf8(text))
                    return fail_here(kInvalidCodePoint);
                return true;
            }
            if (c == '\\') {
                if (!escaped) {
                    buffer.clear();
                    escaped = true;
                }
                buffer.append(data + start, m_index - start);
                ++m_index;
                if (!parse_escape(buffer))
                    return false;
                // An escape may produce bytes above 0x7F.
                ascii = false;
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
            return fail_here(kLoneTrailingSurrogate);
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
            return fail_here(kLoneLeadingSurrogate);
        append_utf8(out, (((first - 0xD800) << 10) | (second - 0xDC00)) + 0x10000);
        return true;
    }

    // The '[' is taken.
    bool parse_array(Node& out)
    {
        const std::size_t base = m_values.size();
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
            if (!parse_value(m_values.push()))
                return false;
        }
        ++m_index;  // ']'
        m_values.move_out(base, NodeBuilder::open_container(out, Kind::Array, here(), m_values.size() - base, {}, {}));
        return true;
    }

    // The '{' is taken.
    bool parse_object(Node& out)
    {
        const std::size_t base = m_values.size();
        const std::size_t key_base = m_keys.size();
        const std::size_t text_base = m_key_text.size();
        const bool top = m_max_depth - m_remaining_depth == 1;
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
            std::string_view key;
            if (!parse_string(key, m_string))
                return false;
            const Position key_end = here();
            // A key is kept even when it repeats one before it, so it costs
            // as a value does.
            if (!charge(1))
                return false;
            m_keys.push_back({NodeBuilder::saturate(key_end.line), NodeBuilder::saturate(key_end.column),
                              NodeBuilder::saturate(m_key_text.size() - text_base),
                              NodeBuilder::saturate(key.size())});
            m_key_text.append(key);

            skip_whitespace();
            if (at_end())
                return fail_peek(kEofObject);
            if (m_text[m_index] != ':')
                return fail_peek(kExpectedColon);
            ++m_index;

            Node& value = m_values.push();
            if (top && packs(key) && parse_packed_bytes(value))
                continue;
            if (!parse_value(value))
                return false;
        }
        ++m_index;  // '}'
        const std::span<const NodeBuilder::KeySlot> keys(m_keys.data() + key_base, m_keys.size() - key_base);
        const std::string_view key_text = std::string_view(m_key_text).substr(text_base);
        m_values.move_out(base, NodeBuilder::open_container(out, Kind::Object, here(), m_values.size() - base,
                                                            keys, key_text));
        m_keys.resize(key_base);
        m_key_text.resize(text_base);
        return true;
    }

    bool packs(std::string_view key) const
    {
        for (std::string_view wanted : m_packed_keys)
            if (wanted == key)
                return true;
        return false;
    }

    // A byte list written plainly: '[', integers 0 to 255 without sign,
    // fraction or exponent, ']'. Anything else (including an empty list)
    // leaves the reader where it was and returns false, so that the value is
    // read as usual with its usual errors. So does a list when less than a
    // packed list's cost is left of the budget: read value by value, it
    // meets the budget as any list does.
    bool parse_packed_bytes(Node& out)
    {
        const std::size_t saved_index = m_index;
        const std::size_t saved_line = m_line;
        const std::size_t saved_line_start = m_line_start;
        auto give_up = [&] {
            m_index = saved_index;
            m_line = saved_line;
            m_line_start = saved_line_start;
            return false;
        };
        skip_whitespace();
        if (at_end() || m_text[m_index] != '[' || m_remaining_depth <= 1 || m_values_left < packed_list_values)
            return give_up();
        const Position at{m_line, m_index + 1 - m_line_start};
        ++m_index;
        const std::size_t n = m_text.size();
        // A list this reader accepts ends at the first ']' and has one more
        // element than commas before it: reserve exactly that, so the bytes
        // are stored once, without growth or slack (a recording's list is
        // hundreds of megabytes).
        const char* first = m_text.data() + m_index;
        const auto* closing = static_cast<const char*>(std::memchr(first, ']', n - m_index));
        if (!closing)
            return give_up();
        std::vector<std::uint8_t> bytes;
        bytes.reserve(count_commas(first, closing) + 1);
        for (;;) {
            skip_whitespace();
            if (at_end() || !is_digit(m_text[m_index]))
                return give_up();
            unsigned value = static_cast<unsigned>(m_text[m_index++] - '0');
            if (value == 0 && m_index < n && is_digit(m_text[m_index]))
                return give_up();
            for (int digits = 1; m_index < n && is_digit(m_text[m_index]); ++digits) {
                value = value * 10 + static_cast<unsigned>(m_text[m_index++] - '0');
                if (digits >= 3 || value > 255)
                    return give_up();
            }
            bytes.push_back(static_cast<std::uint8_t>(value));
            skip_whitespace();
            if (at_end())
                return give_up();
            char c = m_text[m_index++];
            if (c == ']')
                break;
            if (c != ',')
                return give_up();
        }
        // Counted like the values it stands for: many small lists (one key
        // repeated) cost more than their bytes.
        m_values_left -= packed_list_values;
        NodeBuilder::set_position(out, at);
        NodeBuilder::set_packed(out, here(), std::move(bytes));
        return true;
    }

    std::string_view m_text;
    std::size_t m_index = 0;
    std::size_t m_line = 1;
    std::size_t m_line_start = 0;
    std::size_t m_max_depth;
    std::size_t m_remaining_depth;
    std::size_t m_values_left;
    // The members of the containers being read, innermost last, each
    // container's from where it began.
    NodeStack m_values;
    std::vector<NodeBuilder::KeySlot> m_keys;
    std::string m_key_text;
    std::string m_string;  // an escaped string's value
    std::vector<std::string_view> m_packed_keys;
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

Read<Node> parse(std::string_view text, ParseOptions options)
{
    return Parser(text, options).run();
}

Value to_value(const Node& node)
{
    switch (node.kind()) {
    case Kind::Null:
        return Value(nullptr);
    case Kind::Bool:
        return Value(node.boolean());
    case Kind::Integer:
        return Value(node.integer_value());
    case Kind::Unsigned:
        return Value(node.unsigned_value());
    case Kind::Float:
        return Value(node.float_value());
    case Kind::String:
        return Value(std::string(node.string()));
    case Kind::Array: {
        Value out = Value::array();
        auto& array = out.get_ref<Value::array_t&>();
        array.reserve(node.size());
        for (std::uint8_t byte : node.bytes())
            array.push_back(Value(byte));
        for (const Node& item : node.items())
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
        const std::size_t count = node.size();
        std::unordered_map<std::string_view, std::size_t> last;
        last.reserve(count);
        for (std::size_t k = 0; k < count; ++k)
            last[node.key(k)] = k;
        members.reserve(last.size());
        const auto values = node.items();
        for (std::size_t k = 0; k < count; ++k) {
            auto it = last.find(node.key(k));
            if (it == last.end())
                continue;  // already placed at its first appearance
            members.emplace_back(std::string(node.key(k)), to_value(values[it->second]));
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
