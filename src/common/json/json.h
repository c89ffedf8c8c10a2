#pragma once
// Strict JSON: one reader and one writer for every record the core stores or
// receives.
//
// The reader keeps what a generic JSON value loses and the record mappings
// need: member order, repeated keys (a record refuses them, a map keeps the
// last), whether a number was written as an integer (`1`) or not (`1.0`,
// `1e3`), and the line and column of every value for error texts. Its error
// texts are fixed wording that stored files, tests and the page rely on, e.g.
// "trailing characters at line 1 column 3".
//
// The writer lays out an nlohmann::ordered_json value byte for byte: compact,
// or pretty with two-space indentation; floats in their shortest round-trip
// text with a decimal point ("1.0", "0.7", "1e-7"); a 32-bit float is stored
// through f32_value() so it writes as "0.8", not "0.800000011920929".

#include "common/result.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::json {

using Value = nlohmann::ordered_json;

// 1-based line; column counts bytes on that line, as the reader reports them.
// Line 0 means "no position": text() then gives the message alone.
struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

struct Error {
    std::string message;  // e.g. "missing field `stage`"
    Position position;
    // "<message> at line L column C", or the message alone when line is 0
    std::string text() const;
};

template <typename T>
using Read = Result<T, Error>;

enum class Kind : std::uint8_t { Null, Bool, Integer, Unsigned, Float, String, Array, Object };

// One parsed value. Objects keep every member in document order, repeats
// included. Integers that fit are Unsigned (>= 0) or Integer (< 0); any other
// number (a fraction, an exponent, or an integer beyond 64 bits) is Float.
//
// A node is 24 bytes: scalars and strings of up to 10 bytes live inside it;
// a longer string, and the members of an array or object (values, keys, key
// positions and the closing bracket's position), sit in one allocation that
// the node owns. Positions are kept as 32-bit line and column (larger ones
// saturate). Copies are deep; a moved-from node is null.
//
// An array may be a packed byte list (see ParseOptions::packed_byte_keys):
// then bytes() holds its elements and items() is empty.
struct Member;

class Node {
public:
    Node() = default;  // null, at line 1 column 0
    Node(const Node& other);
    // A move copies the 24 bytes and leaves the source null: the reader
    // moves every value it keeps, so these stay inline and branch-free.
    Node(Node&& other) noexcept { take(other); }
    Node& operator=(const Node& other);
    Node& operator=(Node&& other) noexcept
    {
        if (this != &other) {
            if (owns_storage())
                release();
            take(other);
        }
        return *this;
    }
    ~Node()
    {
        if (owns_storage())
            release();
    }

    // Hand-made nodes, for callers that build or filter values.
    static Node make_string(std::string_view text, Position at = {});
    static Node make_object(std::vector<Member> members, Position at = {}, Position end = {});
    static Node make_array(std::vector<Node> items, Position at = {}, Position end = {});
    static Node make_unsigned(std::uint64_t value, Position at = {});

    Kind kind() const { return m_kind; }
    bool is_null() const { return m_kind == Kind::Null; }
    bool is_object() const { return m_kind == Kind::Object; }
    bool is_array() const { return m_kind == Kind::Array; }
    bool is_string() const { return m_kind == Kind::String; }

    // Where the value begins (column of its first byte).
    Position position() const { return {m_line, m_column}; }
    // Where the reader stands once the value is read: on the last byte of a
    // scalar, on the closing bracket of an array or object. "missing field"
    // and "invalid length" are reported here, "invalid type" of a scalar too.
    Position end() const;

    // The scalar of its kind; zero/false/empty for another kind.
    bool boolean() const;
    std::uint64_t unsigned_value() const;
    std::int64_t integer_value() const;
    double float_value() const;
    std::string_view string() const;

    // Array: elements; Object: member values. Empty for any other kind.
    std::span<const Node> items() const;
    // Number of elements or members (a packed byte list's byte count).
    std::size_t size() const;
    bool empty() const { return size() == 0; }
    // Object members: the key and the position of its closing quote.
    std::string_view key(std::size_t member) const;
    Position key_end(std::size_t member) const;
    // The last member with this key, or nullptr (map semantics).
    const Node* find_last(std::string_view key) const;
    Node* find_last(std::string_view key)
    {
        return const_cast<Node*>(static_cast<const Node&>(*this).find_last(key));
    }

    bool is_packed_bytes() const { return m_kind == Kind::Array && m_form == kPacked; }
    std::span<const std::uint8_t> bytes() const;
    // A packed byte list's bytes, moved out without a copy; the node is then
    // an empty array at the same place. Empty for any other node.
    std::vector<std::uint8_t> take_bytes();

private:
    friend class NodeBuilder;

    static constexpr std::uint8_t kHeapString = 0xFF;
    static constexpr std::uint8_t kPacked = 0xFE;
    static constexpr std::size_t kInlineString = 10;

    // Strings, arrays and objects may own a block; other kinds never do.
    bool owns_storage() const { return m_kind >= Kind::String; }
    void take(Node& other) noexcept
    {
        std::memcpy(static_cast<void*>(this), &other, sizeof(Node));
        other.m_kind = Kind::Null;
        other.m_form = 0;
        other.m_span = 0;
    }
    void release() noexcept;
    void copy_from(const Node& other);
    template <typename T>
    T payload() const;
    template <typename T>
    void set_payload(T value);
    void* block() const;

    std::uint32_t m_line = 1;
    std::uint32_t m_column = 0;
    // Scalars: the bytes the value takes in the text; arrays and objects:
    // the number of members.
    std::uint32_t m_span = 0;
    Kind m_kind = Kind::Null;
    // Strings: the inline length or kHeapString; arrays: kPacked or 0.
    std::uint8_t m_form = 0;
    // An inline string's bytes, or an 8-byte payload at m_data + 2 (a scalar,
    // or the owned block).
    unsigned char m_data[10] = {};
};

// An object member, for Node::make_object.
struct Member {
    std::string key;
    Node value;
    Position key_end = {};
};

struct ParseOptions {
    std::size_t max_depth = 128;  // deeper nesting: "recursion limit exceeded"
    // Members of the top-level object with one of these keys whose value is
    // an array of plain integers 0 to 255 are kept as packed byte lists (one
    // byte each instead of a node each). Any other value of such a key is
    // read as usual, so its errors read as they always do.
    std::vector<std::string_view> packed_byte_keys = {};
    // Values the document may hold, so that what a text costs once parsed
    // is bounded whatever its shape, not only its length: each value takes a
    // node of 24 bytes, and up to twice that again while its container is
    // being read. An object member's key counts as one more value (it is
    // kept even when it repeats), and a packed byte list as
    // packed_list_values (its node, its block and its bytes' own
    // allocation; the bytes themselves are fewer than the text's). More:
    // too_many_values_message, at the value past the limit.
    std::size_t max_values = SIZE_MAX;
};
inline constexpr std::string_view too_many_values_message = "too many values";
inline constexpr std::size_t packed_list_values = 3;

// Parses one JSON document; white space may follow it, anything else is
// "trailing characters". Invalid UTF-8 is an error; callers that must accept
// it decode lossily first (utf8::decode_lossy).
Read<Node> parse(std::string_view text, ParseOptions options = {});

// A generic value (maps keep the last of repeated keys).
Value to_value(const Node& node);
Read<Value> parse_value(std::string_view text, ParseOptions options = {});

// ---- typed reading ------------------------------------------------------
// Each fails with the fixed texts, positioned at the node:
//   "invalid type: floating point `1.0`, expected u32"
//   "invalid value: integer `-1`, expected u64"
//   "invalid type: string \"5\", expected u32"
// `expected` names the wanted type in those texts.

// "invalid type" and "invalid value" of a scalar stand on its last byte; of an
// array or object just before its opening bracket, as error_at() does.

// How a node is named in "invalid type: ..." texts: "null", "boolean `true`",
// "integer `-1`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Node& node);

Error invalid_type(const Node& node, std::string_view expected);
Error invalid_value(const Node& node, std::string_view expected);
Error error_at(const Node& node, std::string message);

Read<bool> read_bool(const Node& node, std::string_view expected = "a boolean");
Read<std::uint64_t> read_u64(const Node& node, std::string_view expected = "u64");
Read<std::uint32_t> read_u32(const Node& node, std::string_view expected = "u32");
Read<std::uint8_t> read_u8(const Node& node, std::string_view expected = "u8");
Read<std::int64_t> read_i64(const Node& node, std::string_view expected = "i64");
Read<std::int32_t> read_i32(const Node& node, std::string_view expected = "i32");
// Integers are accepted for floats, as a JSON number is a number.
Read<double> read_f64(const Node& node, std::string_view expected = "f64");
Read<float> read_f32(const Node& node, std::string_view expected = "f32");
Read<std::string> read_string(const Node& node, std::string_view expected = "a string");

// A JSON array read element by element with `read_one` (a function from
// const Node& to Read<T>); anything else is "invalid type: ..., expected a
// sequence". The first bad element's error is returned.
template <typename T, typename ReadOne>
Read<std::vector<T>> read_list(const Node& node, ReadOne read_one)
{
    if (node.kind() != Kind::Array)
        return Err(invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.size());
    if (node.is_packed_bytes()) {
        // Only readers that asked for packing meet these; read each byte as
        // the number it was written as.
        for (std::uint8_t byte : node.bytes()) {
            auto value = read_one(Node::make_unsigned(byte, node.position()));
            if (!value)
                return Err(std::move(value).error());
            out.push_back(std::move(value).value());
        }
        return out;
    }
    for (const Node& item : node.items()) {
        auto value = read_one(item);
        if (!value)
            return Err(std::move(value).error());
        out.push_back(std::move(value).value());
    }
    return out;
}

inline Read<std::vector<std::string>> read_string_list(const Node& node)
{
    return read_list<std::string>(node, [](const Node& item) { return read_string(item); });
}

// A byte list: a packed one as it is, any other array element by element
// with read_u8's texts.
Read<std::vector<std::uint8_t>> read_bytes(const Node& node);
// The same, but a packed list's bytes are moved out of the node (see
// Node::take_bytes) instead of copied: for byte lists of a recording.
Read<std::vector<std::uint8_t>> take_bytes(Node& node);

// A record (a struct): a JSON object whose known fields may come in any
// order, or a JSON array of the fields in declaration order.
//   auto rec = TRY(Record::open(node, "struct PipelineCheckpoint", {"sessionId", "stage", ...}));
//   auto id = TRY(read_string(*TRY(rec.required("sessionId"))));
// open() refuses: a node that is neither ("invalid type: <describe>, expected
// struct PipelineCheckpoint"), a known field given twice ("duplicate field
// `x`", the first repeat in document order), and an array shorter than the
// field list ("invalid length 5, expected struct PipelineCheckpoint with 6
// elements") or longer ("trailing characters", at the first extra element).
// Unknown members are ignored. A record read from an already generic value
// words a longer array "invalid length 7, expected fewer elements in array"
// instead: pass ExtraElements::InvalidLength.
enum class ExtraElements { TrailingCharacters, InvalidLength };

class Record {
public:
    static Read<Record> open(const Node& node, std::string_view expecting,
                             std::vector<std::string_view> fields,
                             ExtraElements extra = ExtraElements::TrailingCharacters);

    // The field's value, or nullptr when absent.
    const Node* optional(std::string_view field) const;
    // Absent or null: std::nullopt-like nullptr; otherwise the node.
    const Node* optional_non_null(std::string_view field) const;
    // The field's value, or "missing field `x`" positioned at the record's end.
    Read<const Node*> required(std::string_view field) const;

    const Node& node() const { return *m_node; }

private:
    const Node* m_node = nullptr;
    std::vector<std::string_view> m_fields;
    std::vector<const Node*> m_values;  // parallel to m_fields
    Position m_end;
};

// ---- writing ------------------------------------------------------------

enum class Style { Compact, Pretty };

// Byte-exact text: Pretty is two-space indentation with "key": value, empty
// containers as [] and {}, no line end after the last brace. Strings escape
// only '"', '\\' and control characters. A non-finite float writes as null.
std::string write(const Value& value, Style style);

// Shortest text that reads back as the same number, always with a decimal
// point or an exponent: 1.0, 0.1, 1e-7, 1.5e300. Plain notation is used for
// 1e-5 <= |x| < 1e16 (a float: 1e-6 <= |x| < 1e13), an exponent otherwise.
// NaN and infinities give "NaN", "inf", "-inf".
std::string shortest(double value);
std::string shortest(float value);

// A number that writes as the float's own shortest text ("0.8").
Value f32_value(float value);

} // namespace scribolant::json
