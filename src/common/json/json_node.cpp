// The node's storage. A container's block is laid out as
//   BlockHead | Node values[n] | KeySlot keys[n] | key text   (objects)
//   BlockHead | Node values[n]                               (arrays)
// and a long string's block as StringHead | bytes. Every part is 4-byte
// aligned, so the parts follow each other without padding. A packed byte
// list's block is a PackedBlock: the bytes stay in the vector the reader
// filled, so they are never copied on the way in and can be moved out.

#include "common/json/detail/node_builder.h"

#include <cstring>
#include <limits>
#include <new>
#include <utility>
#include <vector>

namespace scribolant::json {

namespace {

using KeySlot = NodeBuilder::KeySlot;

// The closing bracket's position, already saturated to 32 bits. At 8 bytes it also fits a node's
// payload, which is where an empty container keeps it.
struct BlockHead {
    std::uint32_t end_line;
    std::uint32_t end_column;
};

struct StringHead {
    std::size_t size;
};

// Unlike the raw blocks, this one comes from a new expression and has to go through delete, so
// that the vector's destructor runs.
struct PackedBlock {
    BlockHead head;
    std::vector<std::uint8_t> bytes;
};

static_assert(sizeof(Node) == 24, "a node stays small: the reader keeps one per value");
// The payload starts at byte 16 of a node, but an alignment of 4 does not promise the 8-byte
// alignment of a pointer or double. That is why payload() and set_payload() go through memcpy.
static_assert(alignof(Node) == 4 && sizeof(BlockHead) % 4 == 0 && sizeof(KeySlot) % 4 == 0);

Node* values_of(void* block) { return reinterpret_cast<Node*>(static_cast<char*>(block) + sizeof(BlockHead)); }

// `count` has to be the count the block was allocated with, as it decides where the slots begin:
// with 2 members they start at byte 8 + 2 * 24 = 56.
KeySlot* keys_of(void* block, std::size_t count)
{
    return reinterpret_cast<KeySlot*>(static_cast<char*>(block) + sizeof(BlockHead) + count * sizeof(Node));
}

char* key_text_of(void* block, std::size_t count) { return reinterpret_cast<char*>(keys_of(block, count) + count); }

// Key texts are stored back to back in member order, so the last slot's end is the total. For the
// keys "id" and "stage" the last slot has offset 2 and length 5, which gives 7. Needs count > 0.
std::size_t key_text_size(void* block, std::size_t count)
{
    const KeySlot& last = keys_of(block, count)[count - 1];
    return std::size_t{last.offset} + last.length;
}

} // namespace

// Clamps instead of wrapping: 4294967296 becomes 4294967295, not 0.
std::uint32_t NodeBuilder::saturate(std::size_t value)
{
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(value > kMax ? kMax : value);
}

template <typename T>
T Node::payload() const
{
    T value;
    std::memcpy(&value, m_data + 2, sizeof value);
    return value;
}

template <typename T>
void Node::set_payload(T value)
{
    static_assert(sizeof(T) <= 8);
    std::memcpy(m_data + 2, &value, sizeof value);
}

// The owned block, or nullptr when the node owns none; release() and copy_from() both rely on this
// to decide whether there is anything to free or clone.
void* Node::block() const
{
    if (m_kind == Kind::String)
        return m_form == kHeapString ? payload<void*>() : nullptr;
    // With no members the payload holds a BlockHead rather than a pointer, so it must not be read
    // as one.
    if (m_kind == Kind::Array || m_kind == Kind::Object)
        return m_span > 0 ? payload<void*>() : nullptr;
    return nullptr;
}

// Frees the block and leaves a null node, but keeps m_line and m_column. The builder depends on
// that: callers set the position first, and the setters that release afterwards do not lose it.
void Node::release() noexcept
{
    void* owned = block();
    if (owned && is_packed_bytes()) {
        delete static_cast<PackedBlock*>(owned);
        owned = nullptr;
    } else if (owned && (m_kind == Kind::Array || m_kind == Kind::Object)) {
        // The values were built by placement in raw memory, so each destructor is run by hand
        // before the block goes; nested containers are freed by recursion.
        Node* values = values_of(owned);
        for (std::uint32_t k = 0; k < m_span; ++k)
            values[k].~Node();
    }
    ::operator delete(owned);
    m_kind = Kind::Null;
    m_form = 0;
    m_span = 0;
}

// Expects a target that owns nothing, since its bytes are overwritten without a release. The
// memcpy also copies the source's block pointer, so each path below must replace it with a clone
// or null the node; otherwise two nodes would free one block.
void Node::copy_from(const Node& other)
{
    std::memcpy(static_cast<void*>(this), &other, sizeof(Node));
    void* source = other.block();
    if (!source)
        return;
    if (m_kind == Kind::String) {
        const std::size_t size = static_cast<StringHead*>(source)->size;
        void* copy = ::operator new(sizeof(StringHead) + size);
        std::memcpy(copy, source, sizeof(StringHead) + size);
        set_payload(copy);
        return;
    }
    const std::size_t count = m_span;
    if (m_form == kPacked) {
        try {
            set_payload(static_cast<void*>(new PackedBlock(*static_cast<const PackedBlock*>(source))));
        } catch (...) {
            m_kind = Kind::Null;
            m_form = 0;
            m_span = 0;
            throw;
        }
        return;
    }
    std::size_t tail = 0;
    // Key slots hold offsets relative to the key text, not pointers, so slots and text can be
    // cloned together as plain bytes.
    if (m_kind == Kind::Object)
        tail = count * sizeof(KeySlot) + key_text_size(source, count);
    void* copy = ::operator new(sizeof(BlockHead) + count * sizeof(Node) + tail);
    std::memcpy(copy, source, sizeof(BlockHead));
    Node* from = values_of(source);
    Node* to = values_of(copy);
    std::size_t made = 0;
    try {
        for (; made < count; ++made)
            new (to + made) Node(from[made]);
    } catch (...) {
        // `made` counts the copies that were completed, so only those are destroyed before the raw
        // block is freed.
        while (made-- > 0)
            to[made].~Node();
        ::operator delete(copy);
        m_kind = Kind::Null;
        m_span = 0;
        throw;
    }
    if (tail > 0)
        std::memcpy(keys_of(copy, count), keys_of(source, count), tail);
    set_payload(copy);
}

Node::Node(const Node& other) { copy_from(other); }

Node& Node::operator=(const Node& other)
{
    if (this != &other) {
        // The copy is finished before the old value is released. If copying throws, this node is
        // unchanged, and assigning a node one of its own descendants works.
        Node copy(other);
        *this = std::move(copy);
    }
    return *this;
}

// For a scalar the last byte follows from start and width: `true` at column 5 spans 4 bytes and
// ends at column 8. A span of 0, as in hand-made scalars, gives the start itself.
Position Node::end() const
{
    if (m_kind == Kind::Array || m_kind == Kind::Object) {
        BlockHead head;
        if (m_span > 0 && is_packed_bytes())
            head = static_cast<const PackedBlock*>(payload<void*>())->head;
        else if (m_span > 0)
            head = *static_cast<const BlockHead*>(payload<void*>());
        else
            head = payload<BlockHead>();
        return {head.end_line, head.end_column};
    }
    return {m_line, m_span > 0 ? std::size_t{m_column} + m_span - 1 : m_column};
}

bool Node::boolean() const { return m_kind == Kind::Bool && m_data[2] != 0; }
std::uint64_t Node::unsigned_value() const { return m_kind == Kind::Unsigned ? payload<std::uint64_t>() : 0; }
std::int64_t Node::integer_value() const { return m_kind == Kind::Integer ? payload<std::int64_t>() : 0; }
double Node::float_value() const { return m_kind == Kind::Float ? payload<double>() : 0.0; }

// The view points into the node or its block. For an inline string even moving the node
// invalidates it, because the bytes travel with the node.
std::string_view Node::string() const
{
    if (m_kind != Kind::String)
        return {};
    if (m_form == kHeapString) {
        const auto* head = static_cast<const StringHead*>(payload<void*>());
        return {reinterpret_cast<const char*>(head + 1), head->size};
    }
    return {reinterpret_cast<const char*>(m_data), m_form};
}

// A packed list gives an empty span here although size() is not 0, so loops must be bounded by the
// span and packed elements read through bytes().
std::span<const Node> Node::items() const
{
    if ((m_kind != Kind::Array && m_kind != Kind::Object) || m_form == kPacked || m_span == 0)
        return {};
    return {values_of(payload<void*>()), m_span};
}

// The kind check matters because m_span is a byte width for scalars: a parsed `true` has span 4
// but size 0.
std::size_t Node::size() const { return m_kind == Kind::Array || m_kind == Kind::Object ? m_span : 0; }

// An index out of range, or a node that is not an object, gives an empty key, which looks the same
// as a real member with the key "".
std::string_view Node::key(std::size_t member) const
{
    if (m_kind != Kind::Object || member >= m_span)
        return {};
    void* owned = payload<void*>();
    const KeySlot& slot = keys_of(owned, m_span)[member];
    return {key_text_of(owned, m_span) + slot.offset, slot.length};
}

Position Node::key_end(std::size_t member) const
{
    if (m_kind != Kind::Object || member >= m_span)
        return position();
    const KeySlot& slot = keys_of(payload<void*>(), m_span)[member];
    return {slot.end_line, slot.end_column};
}

// Scans from the back, so with the keys a, b, a a search for "a" returns member 2. The cost is
// linear in the number of members.
const Node* Node::find_last(std::string_view wanted) const
{
    if (m_kind != Kind::Object)
        return nullptr;
    for (std::size_t k = m_span; k-- > 0;) {
        if (key(k) == wanted)
            return &items()[k];
    }
    return nullptr;
}

std::span<const std::uint8_t> Node::bytes() const
{
    if (!is_packed_bytes())
        return {};
    if (m_span == 0)
        return {};
    return static_cast<const PackedBlock*>(payload<void*>())->bytes;
}

std::vector<std::uint8_t> Node::take_bytes()
{
    if (!is_packed_bytes())
        return {};
    // Read before release(), which frees the block that holds this position.
    const Position closing = end();
    std::vector<std::uint8_t> out;
    if (m_span > 0)
        out = std::move(static_cast<PackedBlock*>(payload<void*>())->bytes);
    release();
    // release() left a null node with span 0, so setting the kind and storing the position in the
    // payload makes a regular empty array whose end() still answers as before.
    m_kind = Kind::Array;
    set_payload(BlockHead{NodeBuilder::saturate(closing.line), NodeBuilder::saturate(closing.column)});
    return out;
}

Node Node::make_string(std::string_view text, Position at)
{
    Node node;
    NodeBuilder::set_position(node, at);
    NodeBuilder::set_string(node, text);
    return node;
}

Node Node::make_unsigned(std::uint64_t value, Position at)
{
    Node node;
    NodeBuilder::set_position(node, at);
    NodeBuilder::set_unsigned(node, value);
    return node;
}

Node Node::make_array(std::vector<Node> items, Position at, Position end)
{
    Node node;
    NodeBuilder::set_position(node, at);
    NodeBuilder::set_container(node, Kind::Array, end, items, {}, {});
    return node;
}

// Joins all keys into one text, each slot recording the text's length before its key is appended.
// Repeated keys are kept as separate members.
Node Node::make_object(std::vector<Member> members, Position at, Position end)
{
    std::vector<Node> values;
    std::vector<KeySlot> keys;
    std::string text;
    values.reserve(members.size());
    keys.reserve(members.size());
    for (Member& member : members) {
        keys.push_back({NodeBuilder::saturate(member.key_end.line), NodeBuilder::saturate(member.key_end.column),
                        NodeBuilder::saturate(text.size()), NodeBuilder::saturate(member.key.size())});
        text += member.key;
        values.push_back(std::move(member.value));
    }
    Node node;
    NodeBuilder::set_position(node, at);
    NodeBuilder::set_container(node, Kind::Object, end, values, keys, text);
    return node;
}

// ---- the builder ----------------------------------------------------------

void NodeBuilder::set_position(Node& node, Position at)
{
    node.m_line = saturate(at.line);
    node.m_column = saturate(at.column);
}

void NodeBuilder::set_bool(Node& node, bool value)
{
    node.m_kind = Kind::Bool;
    node.m_data[2] = value ? 1 : 0;
}

// Like the other number setters and set_bool(), this does not release first, so the node must not
// own a block.
void NodeBuilder::set_unsigned(Node& node, std::uint64_t value)
{
    node.m_kind = Kind::Unsigned;
    node.set_payload(value);
}

void NodeBuilder::set_integer(Node& node, std::int64_t value)
{
    node.m_kind = Kind::Integer;
    node.set_payload(value);
}

void NodeBuilder::set_float(Node& node, double value)
{
    node.m_kind = Kind::Float;
    node.set_payload(value);
}

// `text` must not point into this node, whose old storage is released before the bytes are copied.
// Up to 10 bytes fill m_data from its start; 11 or more go to a block.
void NodeBuilder::set_string(Node& node, std::string_view text)
{
    node.release();
    node.m_kind = Kind::String;
    if (text.size() <= Node::kInlineString) {
        node.m_form = static_cast<std::uint8_t>(text.size());
        std::memcpy(node.m_data, text.data(), text.size());
        return;
    }
    void* owned = ::operator new(sizeof(StringHead) + text.size());
    static_cast<StringHead*>(owned)->size = text.size();
    std::memcpy(static_cast<StringHead*>(owned) + 1, text.data(), text.size());
    node.m_form = Node::kHeapString;
    node.set_payload(owned);
}

// Takes over the values' storage and nulls the sources, so the caller can destroy its vector
// without freeing blocks that now belong to the container.
void NodeBuilder::set_container(Node& node, Kind kind, Position end, std::span<Node> values,
                                std::span<const KeySlot> keys, std::string_view key_text)
{
    Node* to = open_container(node, kind, end, values.size(), keys, key_text);
    relocate(to, values.data(), values.size());
    // The sources' storage is the container's now: leave them null.
    for (Node& moved : values) {
        moved.m_kind = Kind::Null;
        moved.m_form = 0;
        moved.m_span = 0;
    }
}

// Returns uninitialised slots for `count` values, or nullptr when count is 0. The caller must fill
// all of them before the node is used or destroyed, as release() runs a destructor on each.
Node* NodeBuilder::open_container(Node& node, Kind kind, Position end, std::size_t count,
                                  std::span<const KeySlot> keys, std::string_view key_text)
{
    node.release();
    node.m_kind = kind;
    const BlockHead head{saturate(end.line), saturate(end.column)};
    if (count == 0) {
        node.set_payload(head);
        return nullptr;
    }
    if (count > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("JSON container with more than 2^32 members");
    std::size_t tail = kind == Kind::Object ? count * sizeof(KeySlot) + key_text.size() : 0;
    void* owned = ::operator new(sizeof(BlockHead) + count * sizeof(Node) + tail);
    std::memcpy(owned, &head, sizeof head);
    if (kind == Kind::Object) {
        std::memcpy(keys_of(owned, count), keys.data(), count * sizeof(KeySlot));
        std::memcpy(key_text_of(owned, count), key_text.data(), key_text.size());
    }
    // Set only once the allocation has succeeded: if it throws, the span is still 0 and the node's
    // destructor finds no block to free.
    node.m_span = static_cast<std::uint32_t>(count);
    node.set_payload(owned);
    return values_of(owned);
}

void NodeBuilder::set_packed(Node& node, Position end, std::vector<std::uint8_t>&& bytes)
{
    node.release();
    node.m_kind = Kind::Array;
    const BlockHead head{saturate(end.line), saturate(end.column)};
    // An empty list becomes a plain empty array, so a node marked kPacked always has a block and
    // at least one byte.
    if (bytes.empty()) {
        node.set_payload(head);
        return;
    }
    if (bytes.size() > std::numeric_limits<std::uint32_t>::max())
        throw std::length_error("JSON byte list with more than 2^32 bytes");
    // Taken before the move, which empties `bytes`.
    const std::size_t count = bytes.size();
    node.set_payload(static_cast<void*>(new PackedBlock{head, std::move(bytes)}));
    node.m_form = Node::kPacked;
    node.m_span = static_cast<std::uint32_t>(count);
}

} // namespace scribolant::json
