#pragma once
// How the reader (and the hand-made constructors) fill nodes. Private to the
// JSON module.

#include "common/json/json.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

namespace scribolant::json {

class NodeBuilder {
public:
    // One object member's key: the position of its closing quote and where
    // its bytes lie in the key text of the object.
    struct KeySlot {
        std::uint32_t end_line;
        std::uint32_t end_column;
        std::uint32_t offset;
        std::uint32_t length;
    };

    static std::uint32_t saturate(std::size_t value);

    static void set_position(Node& node, Position at);
    static void set_span(Node& node, std::size_t span) { node.m_span = saturate(span); }
    static void set_null(Node& node) { node.m_kind = Kind::Null; }
    static void set_bool(Node& node, bool value);
    static void set_unsigned(Node& node, std::uint64_t value);
    static void set_integer(Node& node, std::int64_t value);
    static void set_float(Node& node, double value);
    static void set_string(Node& node, std::string_view text);
    // Moves `values` into one block with the keys (objects) and their text.
    static void set_container(Node& node, Kind kind, Position end, std::span<Node> values,
                              std::span<const KeySlot> keys, std::string_view key_text);
    // The same in two steps, for values that do not lie in one span: makes
    // the block for `count` values (and `keys`, `key_text` of an object) and
    // returns where the values go. The caller must relocate() exactly
    // `count` values there before anything else reads or frees `node`.
    static Node* open_container(Node& node, Kind kind, Position end, std::size_t count,
                                std::span<const KeySlot> keys, std::string_view key_text);
    // Moves nodes to raw storage by copying their bytes: a node owns no
    // address of its own, so its bytes are all of it. The sources are then
    // forgotten, never destroyed (their storage belongs to the copies).
    static void relocate(Node* to, const Node* from, std::size_t count)
    {
        if (count > 0)
            std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), count * sizeof(Node));
    }
    // Takes the reader's vector as the list's storage (no copy).
    static void set_packed(Node& node, Position end, std::vector<std::uint8_t>&& bytes);
};

} // namespace scribolant::json
