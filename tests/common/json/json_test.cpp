/*
 * Feeds literal texts to the JSON parser, typed readers and writer, and compares exact results:
 * error wording, line and column, number kinds and output bytes. Syntax tests work on the node
 * tree from parse, while the record and typed tests hand such nodes to Record or the read
 * functions, so a syntax error shows up before a shape or type error. Writer tests start from a
 * Value, built by hand or by parse_value, and the round trips join both ends. Most tests are
 * tables with a loop that puts the input or case name in the failure trace. Expected texts are
 * compared whole, so a change of wording or column counting in the library shows up here.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace scribolant::json {
namespace {

// Builds lists inside each other with the innermost one empty: a depth of 3 gives [[[]]]. The
// opening bracket of level n stands in column n, which is why the refusal of nested(128) is
// expected at column 128.
std::string nested(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// Builds objects inside each other around the number 1: a depth of 2 gives {"a":{"a":1}}. An
// opening level takes five characters, so 127 levels fill 635 columns and the brace of level 128
// stands in column 636, the position expected in the syntax table.
std::string nested_objects(std::size_t depth)
{
    std::string text;
    for (std::size_t k = 0; k < depth; ++k)
        text += "{\"a\":";
    // The innermost member needs a value, otherwise the text would fail on syntax before it said
    // anything about depth.
    text += "1";
    text.append(depth, '}');
    return text;
}

// ---- syntax ---------------------------------------------------------------

struct SyntaxCase {
    // Raw bytes for the parser. They may be invalid UTF-8 or hold control characters, since the
    // table tests those too.
    std::string input;
    std::string error;  // empty: parses
};

// Checks the complete error text, position included, for broken inputs, with accepted inputs mixed
// in to mark the border. Neighbouring rows often differ by one byte: "tru" runs out of input,
// while "trux" has a wrong letter at column 4.
TEST(JsonParse, ErrorTextsAndPositions)
{
    const std::vector<SyntaxCase> cases = {
        // nothing, or not JSON at all
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"\n", "EOF while parsing a value at line 2 column 0"},
        {"hello", "expected value at line 1 column 1"},
        {"<html><body>", "expected value at line 1 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\xFF", "expected value at line 1 column 1"},
        {"+1", "expected value at line 1 column 1"},
        {".5", "expected value at line 1 column 1"},
        {"[1,}", "expected value at line 1 column 4"},
        // end of input inside a value
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"[1,\n  ", "EOF while parsing a value at line 2 column 2"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"\"\\", "EOF while parsing a string at line 1 column 2"},
        {"\"\\u00", "EOF while parsing a string at line 1 column 5"},
        {"\"\\uD800", "EOF while parsing a string at line 1 column 7"},
        // punctuation
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{,}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,,}", "key must be a string at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"[1, \n ]", "trailing comma at line 2 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} x", "trailing characters at line 1 column 4"},
        {"{}\n{}", "trailing characters at line 2 column 1"},
        {"{\n  \"a\": 1,\n  \"b\" 2\n}", "expected `:` at line 3 column 7"},
        // literals
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"[nul]", "expected ident at line 1 column 5"},
        {"True", "expected value at line 1 column 1"},
        // numbers
        {"01", "invalid number at line 1 column 2"},
        {"-01", "invalid number at line 1 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"- 1", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"[1.]", "invalid number at line 1 column 4"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[-1e400]", "number out of range at line 1 column 7"},
        {"1" + std::string(400, '0'), "number out of range at line 1 column 401"},
        {"1e99999999999", "number out of range at line 1 column 12"},
        {"1e-400", ""},
        {"0e99999999999", ""},
        {"1x", "trailing characters at line 1 column 2"},
        // escapes
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12G4\"", "invalid escape at line 1 column 6"},
        {"\"\\uDC00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
        {"\"\\uD800\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\uD800\\n\"", "unexpected end of hex escape at line 1 column 9"},
        {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\uD83D\\uDE00 \\/\\b\\f\\n\\r\\t\\\"\\\\\"", ""},
        // control characters and UTF-8
        {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"{\"k\x01\":1}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 4"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 3"},
        {"\"ab\xC3\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xC0\xAF\"", "invalid unicode code point at line 1 column 4"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 5"},
        {"\"\xF4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
        {"{\"\xC3\\n\":1}", "invalid unicode code point at line 1 column 6"},
        {"\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\"", ""},
        // nesting: 127 levels read, the 128th is refused on its bracket
        {nested(127), ""},
        {nested(128), "recursion limit exceeded at line 1 column 128"},
        {nested_objects(127), ""},
        {nested_objects(128), "recursion limit exceeded at line 1 column 636"},
        {" \t\r\n{ \"a\" : [ 1 , 2 ] }\r\n ", ""},
    };
    for (const auto& c : cases) {
        // The cut at 60 bytes keeps failure output readable, since the deepest object case is 769
        // bytes long: 128 times 5, plus 1, plus 128 closing braces.
        SCOPED_TRACE("input: " + c.input.substr(0, 60));
        auto node = parse(c.input);
        if (c.error.empty()) {
            // GoogleTest evaluates the streamed part only when the check fails, so the error is
            // read just when there is one.
            EXPECT_TRUE(node.has_value()) << node.error().text();
        } else {
            // ASSERT is needed because the next line reads the error, which exists only after a
            // failed parse. A failing ASSERT leaves the whole test, so later rows of the table do
            // not run then.
            ASSERT_FALSE(node.has_value());
            EXPECT_EQ(node.error().text(), c.error);
        }
    }
}

// The limit itself is already refused: with max_depth 4, three levels parse and the fourth bracket
// is the error. This matches the syntax table, where 127 levels pass and 128 do not.
TEST(JsonParse, MaxDepthIsConfigurable)
{
    EXPECT_TRUE(parse(nested(3), {.max_depth = 4}).has_value());
    // The option is passed per call, so the lower limit here does not touch the other tests.
    auto deep = parse(nested(4), {.max_depth = 4});
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 4");
}

// One number text with the kind the parser must give it. For Unsigned and Integer rows the loop
// checks just the kind, so the value column documents those rows without being compared.
struct NumberCase {
    std::string input;
    Kind kind;
    double value;  // compared for Float; otherwise the integer as a double
};

TEST(JsonParse, NumbersKeepTheirKind)
{
    // The spelling decides the kind. A fraction or exponent makes a Float, even for 1e3. Without
    // them a number is Unsigned, or Integer when negative, as long as it fits in 64 bits; one step
    // beyond, such as 18446744073709551616, it becomes the nearest double. The text -0 is a Float
    // because an integer would lose the sign. Values too small for a double become zero with the
    // sign kept.
    const std::vector<NumberCase> cases = {
        {"0", Kind::Unsigned, 0},
        {"7", Kind::Unsigned, 7},
        {"-1", Kind::Integer, -1},
        {"1.0", Kind::Float, 1.0},
        {"1e3", Kind::Float, 1000.0},
        {"1E+3", Kind::Float, 1000.0},
        {"-0", Kind::Float, -0.0},
        {"-0.0", Kind::Float, -0.0},
        {"0.1", Kind::Float, 0.1},
        {"2.2250738585072011e-308", Kind::Float, 2.2250738585072011e-308},
        {"1e-400", Kind::Float, 0.0},
        {"-1e-400", Kind::Float, -0.0},
        {"18446744073709551616", Kind::Float, 18446744073709551616.0},
        {"-9223372036854775809", Kind::Float, -9223372036854775808.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto node = parse(c.input);
        ASSERT_TRUE(node.has_value()) << node.error().text();
        EXPECT_EQ(node->kind(), c.kind);
        if (c.kind == Kind::Float) {
            EXPECT_EQ(node->float_value(), c.value);
            // Negative and positive zero compare equal, so the check above cannot tell -0 from 0.
            // The sign bit can.
            EXPECT_EQ(std::signbit(node->float_value()), std::signbit(c.value));
        }
    }

    // The largest unsigned value is checked outside the table because a double cannot hold it:
    // 2^64 - 1 would round to 2^64. One more, as in the table, turns into a Float.
    auto max_u64 = parse("18446744073709551615");
    ASSERT_TRUE(max_u64.has_value());
    EXPECT_EQ(max_u64->kind(), Kind::Unsigned);
    EXPECT_EQ(max_u64->unsigned_value(), std::numeric_limits<std::uint64_t>::max());

    // The smallest signed value is still an Integer. Its neighbour -9223372036854775809 in the
    // table is the first to fall back to Float.
    auto min_i64 = parse("-9223372036854775808");
    ASSERT_TRUE(min_i64.has_value());
    EXPECT_EQ(min_i64->kind(), Kind::Integer);
    EXPECT_EQ(min_i64->integer_value(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonParse, KeepsOrderRepeatsStringsAndPositions)
{
    // The object is spread over two lines and repeats the key b, so one text covers member order,
    // kept repeats, escapes and positions after a newline.
    auto node = parse("{\"b\": 1,\n \"a\": \"x\\u00e9\\n\", \"b\": [true, null]}");
    ASSERT_TRUE(node.has_value()) << node.error().text();
    ASSERT_EQ(node->size(), 3u);
    EXPECT_EQ(node->key(0), "b");
    EXPECT_EQ(node->key(1), "a");
    EXPECT_EQ(node->key(2), "b");
    EXPECT_EQ(node->items()[1].string(), "x\xC3\xA9\n");
    // A string's position is its opening quote. On the second line the text is a space, then "a"
    // with its quotes in columns 2 to 4, a colon, a space, and the value's quote in column 7.
    EXPECT_EQ(node->items()[1].position().line, 2u);
    EXPECT_EQ(node->items()[1].position().column, 7u);
    // key_end points at the closing quote of the key, column 4 here. Duplicate key errors are
    // expected on that same spot in the record tests.
    EXPECT_EQ(node->key_end(1).line, 2u);
    EXPECT_EQ(node->key_end(1).column, 4u);
    // Of the two members named b, the later one must be found, so the result is the list and not
    // the number 1.
    const Node* b = node->find_last("b");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(b->is_array());
    EXPECT_EQ(node->find_last("missing"), nullptr);
}

// Packing changes how a byte list is stored, not what it means. The same text is parsed with and
// without the option, and positions, generic values and bytes are then compared between both
// trees.
TEST(JsonParse, PacksTopLevelByteListsOnlyWhereAsked)
{
    ParseOptions options;
    options.packed_byte_keys = {"wav"};
    const std::string text = "{\"wav\": [0, 7,\n255], \"n\": [1, 2], \"inner\": {\"wav\": [1]}, \"after\": true}";
    auto packed = parse(text, options);
    auto plain = parse(text);
    ASSERT_TRUE(packed && plain);
    const Node* wav = packed->find_last("wav");
    ASSERT_TRUE(wav->is_packed_bytes());
    EXPECT_EQ(std::vector<std::uint8_t>(wav->bytes().begin(), wav->bytes().end()), (std::vector<std::uint8_t>{0, 7, 255}));
    // A packed list has no child nodes, so items() is empty while size() still counts the bytes.
    // Code that walks items() to read a list would see nothing here.
    EXPECT_TRUE(wav->items().empty());
    EXPECT_EQ(wav->size(), 3u);
    EXPECT_FALSE(packed->find_last("n")->is_packed_bytes());
    // The key matches, but it sits one object deeper, and just the members of the outermost object
    // are candidates for packing.
    EXPECT_FALSE(packed->find_last("inner")->find_last("wav")->is_packed_bytes());
    // The same positions, the same generic value, and copies that own their bytes.
    const Node* plain_wav = plain->find_last("wav");
    EXPECT_EQ(wav->position().column, plain_wav->position().column);
    EXPECT_EQ(wav->end().line, plain_wav->end().line);
    EXPECT_EQ(wav->end().column, plain_wav->end().column);
    // The member after the list shows that the position is still right once reading goes on past
    // the packed bytes.
    EXPECT_EQ(packed->find_last("after")->position().column, plain->find_last("after")->position().column);
    EXPECT_EQ(to_value(*packed), to_value(*plain));
    // The copy is made first and the tree it came from is replaced next, so the last two checks
    // can succeed only if the copy owns its bytes. Pointers taken from packed earlier, such as
    // wav, must not be used after that replacement.
    Node copy = *packed;
    packed = parse("null");
    EXPECT_EQ(to_value(copy), to_value(*plain));
    EXPECT_EQ(read_bytes(*copy.find_last("wav")).value(), read_bytes(*plain_wav).value());
}

// The texts aim at the sizing rule. In the first, two commas before the first ] give three bytes,
// and the brackets and commas in the later string must not count. In [1,"]"] the first ] is inside
// a string, so the count rests on the wrong bracket and the list has to be read the ordinary way.
TEST(JsonParse, PackedListsReadAsThePlainReaderDoes)
{
    // The packed path sizes its list by the commas before the first ']'; every
    // text it does not accept must read exactly as without packing.
    const std::vector<std::string> texts = {
        R"({"wav":[1,2,3],"s":"]],,"})", R"({"wav":[1,[2]]})", R"({"wav":[1,2)", R"({"wav":[1,2,]})",
        R"({"wav":[1,,2]})", R"({"wav":[,1]})", R"({"wav":[1 2]})", R"({"wav":[1,256]})",
        R"({"wav":[1,"]"]})", R"({"wav":[9,8,7,6,5,4,3,2,1,0,10,20,30,40,50,60,70,80,90,100,200,255]})",
        "{\"wav\":[1,\n2,\t3 ] , \"wav\": [4]}",
    };
    ParseOptions options;
    options.packed_byte_keys = {"wav"};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        auto packed = parse(text, options);
        auto plain = parse(text);
        // Both ways must agree on success before either result is opened, as the lines below take
        // the value or the error from both on the strength of the plain one.
        ASSERT_EQ(packed.has_value(), plain.has_value());
        if (!plain) {
            EXPECT_EQ(packed.error().text(), plain.error().text());
            // Texts with broken syntax, such as [1,2,] or [1,,2], are finished once their error
            // texts agree, for there is no tree to compare.
            continue;
        }
        EXPECT_EQ(to_value(*packed), to_value(*plain));
        // Valid JSON need not be a valid byte list: [1,256] and [1,[2]] parse but cannot be read
        // as bytes, and then the error text and position must be the same as for the plain tree.
        // In the last text the key is repeated, so the list [4] is the one read.
        auto from_packed = read_bytes(*packed->find_last("wav"));
        auto from_plain = read_bytes(*plain->find_last("wav"));
        ASSERT_EQ(from_packed.has_value(), from_plain.has_value());
        if (from_plain)
            EXPECT_EQ(*from_packed, *from_plain);
        else
            EXPECT_EQ(from_packed.error().text(), from_plain.error().text());
    }
}

// The value budget bounds what a document costs once parsed, whatever its
// shape: a member's key counts (repeated keys are all kept), a packed list
// counts as packed_list_values, and a list too costly to pack is read value
// by value.
TEST(JsonParse, TheValueBudgetCountsKeysAndPackedLists)
{
    struct Case {
        const char* text;
        // Goes into max_values. Many rows come in pairs, with the exact cost accepted and a
        // smaller budget refused.
        std::size_t budget;
        bool accepted;
        bool packed;  // "wav" ends up a packed list
    };
    // The cost comes from the library constant, so rows that use p follow along if that constant
    // changes.
    const std::size_t p = packed_list_values;
    // [1,2] costs 3: the list and two numbers. {"a":1,"a":2} costs 5: the object, two keys and two
    // values. Three packed lists cost 1 + 3 * (1 + p), for the object and a key plus a list three
    // times. With 3 * (1 + p) - 2, the object, two packed members and the third key leave p - 3,
    // too little to pack the third list.
    const std::vector<Case> cases = {
        {"[1,2]", 3, true, false},
        {"[1,2]", 2, false, false},
        {R"({"a":1,"a":2})", 5, true, false},
        {R"({"a":1,"a":2})", 4, false, false},
        {R"({"wav":[1,2,3]})", 2 + p, true, true},
        {R"({"wav":[1]})", 4, true, false},  // too little left to pack: object, key, list, byte
        {R"({"wav":[1]})", 3, false, false},
        {R"({"wav":[1,2]})", 4, false, false},
        {R"({"wav":[0],"wav":[0],"wav":[0]})", 1 + 3 * (1 + p), true, true},
        {R"({"wav":[0],"wav":[0],"wav":[0]})", 3 * (1 + p) - 2, false, false},
        {R"({"wav":[]})", 3, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " within " + std::to_string(c.budget));
        ParseOptions options;
        // The option is set for all rows, so an unpacked result comes from the budget, the key or
        // an empty list and not from a missing option.
        options.packed_byte_keys = {"wav"};
        options.max_values = c.budget;
        auto node = parse(c.text, options);
        ASSERT_EQ(static_cast<bool>(node), c.accepted);
        if (!node) {
            // Comparing the message makes sure the budget caused the refusal and not some syntax
            // error in the row.
            EXPECT_EQ(node.error().message, too_many_values_message);
            continue;
        }
        // Rows without a wav member skip this check. Where the key is repeated, the last list
        // stands for the others.
        if (const Node* wav = node->find_last("wav")) {
            EXPECT_EQ(wav->is_packed_bytes(), c.packed);
        }
    }
}

// take_bytes moves the bytes out of a packed node and leaves a valid empty list behind, so code
// that later looks at the tree still finds a list with its old end position.
TEST(JsonParse, TakingPackedBytesLeavesAnEmptyListInPlace)
{
    ParseOptions options;
    options.packed_byte_keys = {"wav"};
    auto node = parse("{\"wav\": [3, 2,\n 1], \"n\": [4]}", options);
    ASSERT_TRUE(node);
    Node* wav = node->find_last("wav");
    // Saved by value before the take, because the node itself is changed by it and could not serve
    // as its own reference.
    const Position end = wav->end();
    // Copied before the take and read after it, to show that emptying the original does not reach
    // the copy.
    const Node copy = *wav;
    EXPECT_EQ(take_bytes(*wav).value(), (std::vector<std::uint8_t>{3, 2, 1}));
    EXPECT_TRUE(wav->is_array());
    EXPECT_TRUE(wav->empty());
    EXPECT_FALSE(wav->is_packed_bytes());
    EXPECT_EQ(wav->end().line, end.line);
    EXPECT_EQ(wav->end().column, end.column);
    EXPECT_EQ(read_bytes(copy).value(), (std::vector<std::uint8_t>{3, 2, 1}));
    // A list that is not packed is read, not taken.
    Node* n = node->find_last("n");
    // The plain list still has its one element afterwards, so a caller may not count on take_bytes
    // to empty what it reads.
    EXPECT_EQ(take_bytes(*n).value(), (std::vector<std::uint8_t>{4}));
    EXPECT_EQ(n->size(), 1u);
}

// Builds nodes without the parser and checks that copies, moves and assignment leave independent
// trees.
TEST(JsonNode, HandMadeNodesAndCopies)
{
    // A string of 100 characters is too long for the inline buffer of common std::string
    // implementations, while "kort" fits. Copying and moving are thus tried with both short and
    // heap-allocated text.
    const std::string long_text(100, 'x');
    // A member is given as key, value and key end position. {1, 4} comes back through key_end(0),
    // and the empty braces leave the position of the second key at its default.
    Node object = Node::make_object({{"a", Node::make_string("kort"), {1, 4}},
                                     {"b", Node::make_array({Node::make_string(long_text), Node::make_unsigned(5)}), {}}});
    ASSERT_EQ(object.size(), 2u);
    EXPECT_EQ(object.key(1), "b");
    EXPECT_EQ(object.key_end(0).column, 4u);
    Node copy = object;
    Node moved = std::move(object);
    // A moved-from node reads as null. The test relies on that as a promise of Node, since C++
    // itself does not fix the state of a moved-from class object.
    EXPECT_TRUE(object.is_null());
    EXPECT_EQ(copy.find_last("b")->items()[0].string(), long_text);
    EXPECT_EQ(write(to_value(moved), Style::Compact), write(to_value(copy), Style::Compact));
    // The source of this assignment lives inside its own target. The assignment must therefore
    // secure the child before it lets go of the old contents; otherwise it would read a node
    // already destroyed.
    copy = copy.items()[1];
    EXPECT_EQ(copy.size(), 2u);
    EXPECT_EQ(copy.items()[1].unsigned_value(), 5u);
}

// ---- typed reading and records -------------------------------------------

// Reads {"id": string, "count": u32} and renders the outcome as text.
std::string read_sample(const std::string& text,
                        ExtraElements extra = ExtraElements::TrailingCharacters)
{
    // The steps run in a fixed order and the first failure decides the text: syntax, the record as
    // a whole, then id, then count. That is why {} with both fields absent reports id and not
    // count.
    auto node = parse(text);
    if (!node)
        return node.error().text();
    // The name and the field list end up in the error texts: "expected struct Sample with 2
    // elements". The list also gives the order for the array form, so ["a",5] reads as id and
    // count.
    auto record = Record::open(*node, "struct Sample", {"id", "count"}, extra);
    if (!record)
        return record.error().text();
    auto id = record->required("id");
    if (!id)
        return id.error().text();
    // The first star opens the result of required, the second reaches the node it refers to. Both
    // are valid only after the check above.
    auto id_text = read_string(**id);
    if (!id_text)
        return id_text.error().text();
    auto count = record->required("count");
    if (!count)
        return count.error().text();
    auto n = read_u32(**count);
    if (!n)
        return n.error().text();
    return "ok " + *id_text + " " + std::to_string(*n);
}

struct RecordCase {
    std::string input;
    std::string outcome;
};

// Compares the final text of read_sample for objects, arrays and other roots, so good and bad
// inputs share one table.
TEST(JsonRecord, ReadsAndRefuses)
{
    // Scalar type errors stand on the value's last character: in {"id":"a","count":1.0} the number
    // fills columns 19 to 21 and 21 is reported. A list in the same place is reported at 18, just
    // before its bracket. Missing fields and short arrays are placed on the closing bracket, and a
    // surplus array element on the element itself. Unknown keys are ignored even when repeated; a
    // repeated known key is refused.
    const std::vector<RecordCase> cases = {
        {R"({"id":"a","count":5})", "ok a 5"},
        {R"({"count":5,"id":"a","extra":[1,{"x":2}]})", "ok a 5"},
        {R"({"extra":1,"extra":2,"id":"a","count":4294967295})", "ok a 4294967295"},
        // a known key twice: refused on the repeat's key
        {R"({"id":"a","count":5,"id":"b"})", "duplicate field `id` at line 1 column 24"},
        {"{\"id\":\"a\",\n\"id\":\"a\",\"id\":1}", "duplicate field `id` at line 2 column 4"},
        // missing: reported on the closing brace
        {R"({"id":"a"})", "missing field `count` at line 1 column 10"},
        {"{\n}", "missing field `id` at line 2 column 1"},
        // numbers for a u32
        {R"({"id":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 21"},
        {R"({"id":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 21"},
        {R"({"id":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 20"},
        {R"({"id":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 28"},
        {R"({"id":"a","count":"5"})", "invalid type: string \"5\", expected u32 at line 1 column 21"},
        {R"({"id":"a","count":null})", "invalid type: null, expected u32 at line 1 column 22"},
        {R"({"id":"a","count":true})", "invalid type: boolean `true`, expected u32 at line 1 column 22"},
        // a container is reported just before its bracket
        {R"({"id":"a","count":[1]})", "invalid type: sequence, expected u32 at line 1 column 18"},
        {R"({"id":{},"count":1})", "invalid type: map, expected a string at line 1 column 6"},
        {R"({"id":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 7"},
        // array form
        {R"(["a",5])", "ok a 5"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 2 elements at line 1 column 5"},
        {"[]", "invalid length 0, expected struct Sample with 2 elements at line 1 column 2"},
        {R"(["a",5,6])", "trailing characters at line 1 column 8"},
        // neither object nor array
        {"5", "invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        {"\"x\"", "invalid type: string \"x\", expected struct Sample at line 1 column 3"},
        {"null", "invalid type: null, expected struct Sample at line 1 column 4"},
        // syntax comes first
        {R"({"id":"a","count":5} 1)", "trailing characters at line 1 column 22"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(read_sample(c.input), c.outcome);
    }
}

TEST(JsonRecord, LongArrayFromAGenericValueNamesTheLength)
{
    // The same text gives "trailing characters" at column 8 in the table above. With InvalidLength
    // the error instead names the full length 3 and moves to the closing bracket in column 9.
    EXPECT_EQ(read_sample(R"(["a",5,6])", ExtraElements::InvalidLength),
              "invalid length 3, expected fewer elements in array at line 1 column 9");
}

// Sets three situations apart: a is present but null, b has a value and c is absent. optional
// returns a node for the null, whereas optional_non_null treats null like an absent field.
TEST(JsonRecord, OptionalFields)
{
    auto node = parse(R"({"a":null,"b":1})");
    ASSERT_TRUE(node.has_value());
    auto record = Record::open(*node, "struct R", {"a", "b", "c"});
    ASSERT_TRUE(record.has_value());
    EXPECT_NE(record->optional("a"), nullptr);
    EXPECT_EQ(record->optional_non_null("a"), nullptr);
    EXPECT_NE(record->optional_non_null("b"), nullptr);
    EXPECT_EQ(record->optional("c"), nullptr);
    // A name that is neither in the field list nor in the document gives a null pointer, not an
    // error.
    EXPECT_EQ(record->optional("unknown"), nullptr);
    auto missing = record->required("c");
    ASSERT_FALSE(missing.has_value());
    // Column 16 is the closing brace of the object, as a missing field has no place of its own.
    EXPECT_EQ(missing.error().text(), "missing field `c` at line 1 column 16");
}

struct TypedCase {
    std::string input;
    // A plain function pointer, so a row can hold nothing but a captureless function. The lambdas
    // in the test below convert to it.
    std::string (*read)(const Node&);
    std::string outcome;
};

// Turns the result of a typed reader into one comparable string. On failure it gives the message
// without the position, which the record tests already cover.
template <typename T>
std::string outcome_of(const Read<T>& r)
{
    if (!r)
        return r.error().message;
    // The branch is chosen at compile time because std::to_string does not accept a string.
    // Floating point goes through shortest, as std::to_string would print 0.1 with six decimals. A
    // bool ends in the last branch and prints as 1 or 0.
    if constexpr (std::is_same_v<T, std::string>)
        return "ok " + *r;
    else if constexpr (std::is_floating_point_v<T>)
        return "ok " + shortest(*r);
    else
        return "ok " + std::to_string(*r);
}

TEST(JsonTyped, ReadersAndDescriptions)
{
    // The wrappers bring the readers to one signature and capture nothing, which the function
    // pointer in the table requires.
    auto u64 = [](const Node& n) { return outcome_of(read_u64(n)); };
    auto u8 = [](const Node& n) { return outcome_of(read_u8(n)); };
    auto i64 = [](const Node& n) { return outcome_of(read_i64(n)); };
    auto i32 = [](const Node& n) { return outcome_of(read_i32(n)); };
    auto f64 = [](const Node& n) { return outcome_of(read_f64(n)); };
    auto f32 = [](const Node& n) { return outcome_of(read_f32(n)); };
    auto str = [](const Node& n) { return outcome_of(read_string(n)); };
    auto boolean = [](const Node& n) { return outcome_of(read_bool(n)); };
    // The second argument replaces the type name in "expected ...", so the row with [] says
    // "expected a count" and not "expected u64".
    auto u64_named = [](const Node& n) { return outcome_of(read_u64(n, "a count")); };
    const std::vector<TypedCase> cases = {
        {"18446744073709551615", u64, "ok 18446744073709551615"},
        {"-1", u64, "invalid value: integer `-1`, expected u64"},
        {"1.5", u64, "invalid type: floating point `1.5`, expected u64"},
        {"1e300", u64, "invalid type: floating point `1e300`, expected u64"},
        {"-0", u64, "invalid type: floating point `-0.0`, expected u64"},
        {"[]", u64_named, "invalid type: sequence, expected a count"},
        {"255", u8, "ok 255"},
        {"256", u8, "invalid value: integer `256`, expected u8"},
        {"-9223372036854775808", i64, "ok -9223372036854775808"},
        {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
        {"-2147483649", i32, "invalid value: integer `-2147483649`, expected i32"},
        {"2147483647", i32, "ok 2147483647"},
        {"3", f64, "ok 3.0"},
        {"-3", f64, "ok -3.0"},
        {"0.1", f64, "ok 0.1"},
        {"\"0.1\"", f64, "invalid type: string \"0.1\", expected f64"},
        {"0.8", f32, "ok 0.8"},
        {"1e300", f32, "ok inf"},
        {"-1e300", f32, "ok -inf"},
        {"3.4028235e38", f32, "ok 3.4028235e38"},
        {"5", str, "invalid type: integer `5`, expected a string"},
        {"\"a\\\"b\\\\c\\n\\u0001\"", u64,
         "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected u64"},
        {"\"caf\xC3\xA9\\u00a0\"", u64, "invalid type: string \"caf\xC3\xA9\\u{a0}\", expected u64"},
        {"\"x\"", str, "ok x"},
        {"{}", str, "invalid type: map, expected a string"},
        {"true", boolean, "ok 1"},
        {"0", boolean, "invalid type: integer `0`, expected a boolean"},
        {"null", boolean, "invalid type: null, expected a boolean"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        auto node = parse(c.input);
        ASSERT_TRUE(node.has_value()) << node.error().text();
        EXPECT_EQ(c.read(*node), c.outcome);
    }
}

TEST(JsonTyped, ErrorWithoutPositionIsTheMessageAlone)
{
    Error e{"invalid value: map, expected map with a single key", {0, 0}};
    EXPECT_EQ(e.text(), "invalid value: map, expected map with a single key");
}

// ---- writing --------------------------------------------------------------

struct DoubleCase {
    double value;
    std::string text;
};

TEST(JsonWrite, ShortestDouble)
{
    // Doubles print with as few digits as still identify the value, and whole numbers get ".0" so
    // they read back as floating point. The rows fix where the notation changes: 1e-5 is written
    // out and 1e-6 is not, 1e15 is written out and 1e16 is not. NaN and infinity get names here,
    // though the JSON writer turns the NaN in sample_value into null.
    const std::vector<DoubleCase> cases = {
        {0.1, "0.1"},
        {0.3, "0.3"},
        {1.0, "1.0"},
        {-2.5, "-2.5"},
        {100.0, "100.0"},
        {123456.789, "123456.789"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e-5, "0.00001"},
        {0.0001234, "0.0001234"},
        {1e-6, "1e-6"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {9007199254740992.0, "9007199254740992.0"},
        {1e16, "1e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1e21, "1e21"},
        {1.5e300, "1.5e300"},
        {5e-324, "5e-324"},
        {1.7976931348623157e308, "1.7976931348623157e308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(shortest(c.value), c.text);
    }
}

struct FloatCase {
    float value;
    std::string text;
};

TEST(JsonWrite, ShortestFloat)
{
    // Floats switch notation at other borders than doubles: 1e-6 and 1e12 are still written out,
    // 1e-7 and 1e13 are not. 16777216 is 2^24, up to which a float holds whole numbers exactly.
    const std::vector<FloatCase> cases = {
        {0.8f, "0.8"},
        {0.1f, "0.1"},
        {1.0f, "1.0"},
        {-0.0f, "-0.0"},
        {16777216.0f, "16777216.0"},
        {1e12f, "1000000000000.0"},
        {1e13f, "1e13"},
        {1e-5f, "0.00001"},
        {1e-6f, "0.000001"},
        {1e-7f, "1e-7"},
        {3.4028235e38f, "3.4028235e38"},
        {1e-45f, "1e-45"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The value is passed as a float. Widened to double first, 0.8f would come out as
        // 0.800000011920929.
        EXPECT_EQ(shortest(c.value), c.text);
    }
}

// One value shared by the compact and pretty tests, so both styles are checked on the same
// contents. The members are not in alphabetical order, and the output must keep them as inserted.
Value sample_value()
{
    Value v = Value::object();
    v["name"] = "Ab\"c\\/\xC3\xA9\n\t\x01\x1f";
    v["n"] = 1;
    v["neg"] = -2;
    v["big"] = std::numeric_limits<std::uint64_t>::max();
    v["f"] = 0.5;
    v["whole"] = 3.0;
    v["f32"] = f32_value(0.8f);
    // Puts empty containers next to a filled one at different depths, which matters for the pretty
    // style: empty ones stay on one line, filled ones open a new indent level.
    v["list"] = Value::array({1, Value::array(), Value::object(), Value::array({Value::object({{"x", nullptr}})})});
    v["empty"] = Value::object();
    // JSON has no way to write NaN, so both styles are expected to give null for it.
    v["nan"] = std::numeric_limits<double>::quiet_NaN();
    v["t"] = true;
    v["z"] = nullptr;
    return v;
}

TEST(JsonWrite, CompactIsByteExact)
{
    EXPECT_EQ(write(sample_value(), Style::Compact),
              "{\"name\":\"Ab\\\"c\\\\/\xC3\xA9\\n\\t\\u0001\\u001f\",\"n\":1,\"neg\":-2,"
              "\"big\":18446744073709551615,\"f\":0.5,\"whole\":3.0,\"f32\":0.8,"
              "\"list\":[1,[],{},[{\"x\":null}]],\"empty\":{},\"nan\":null,\"t\":true,\"z\":null}");
}

TEST(JsonWrite, PrettyIsByteExact)
{
    // Pretty style indents by two spaces a level, puts one space after the colon and ends without
    // a newline.
    EXPECT_EQ(write(sample_value(), Style::Pretty),
              "{\n"
              "  \"name\": \"Ab\\\"c\\\\/\xC3\xA9\\n\\t\\u0001\\u001f\",\n"
              "  \"n\": 1,\n"
              "  \"neg\": -2,\n"
              "  \"big\": 18446744073709551615,\n"
              "  \"f\": 0.5,\n"
              "  \"whole\": 3.0,\n"
              "  \"f32\": 0.8,\n"
              "  \"list\": [\n"
              "    1,\n"
              "    [],\n"
              "    {},\n"
              "    [\n"
              "      {\n"
              "        \"x\": null\n"
              "      }\n"
              "    ]\n"
              "  ],\n"
              "  \"empty\": {},\n"
              "  \"nan\": null,\n"
              "  \"t\": true,\n"
              "  \"z\": null\n"
              "}");
    // Empty lists and plain scalars at the root get no line breaks either.
    EXPECT_EQ(write(Value::array(), Style::Pretty), "[]");
    EXPECT_EQ(write(Value("x"), Style::Pretty), "\"x\"");
}

// Shows why a float should go through f32_value and not a plain cast: the cast exposes the digits
// of the widened double. The last check makes sure the result is still a number and not a string.
TEST(JsonWrite, F32ValueWritesTheFloatsOwnText)
{
    EXPECT_EQ(write(f32_value(0.8f), Style::Compact), "0.8");
    EXPECT_EQ(write(Value(static_cast<double>(0.8f)), Style::Compact), "0.800000011920929");
    EXPECT_EQ(write(f32_value(1.0f), Style::Compact), "1.0");
    EXPECT_TRUE(f32_value(0.8f).is_number_float());
}

TEST(JsonRoundTrip, ParseToValueWrite)
{
    const std::vector<std::string> texts = {
        R"({"b":1,"a":[1.0,-1,0.1,1e-7,18446744073709551615,-0.0],"s":"\u0001é/\"","n":null,"t":false})",
        R"([[],{},[{}],"",0])",
        R"("just a string")",
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        auto value = parse_value(text);
        ASSERT_TRUE(value.has_value()) << value.error().text();
        EXPECT_EQ(write(*value, Style::Compact), text);
        // The detour through pretty output shows that the added whitespace changes nothing in the
        // value.
        auto again = parse_value(write(*value, Style::Pretty));
        ASSERT_TRUE(again.has_value());
        EXPECT_EQ(write(*again, Style::Compact), text);
    }
}

TEST(JsonRoundTrip, ToValueKeepsKindsAndLastRepeat)
{
    // In a generic value a repeated key keeps the place of its first occurrence but takes the last
    // value. So a comes first with -3 and b second with the list, although both were assigned
    // again later.
    auto value = parse_value(R"({"a":1,"b":2.0,"a":-3,"c":"x","b":[]})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(write(*value, Style::Compact), R"({"a":-3,"b":[],"c":"x"})");
    auto kinds = parse_value(R"([1,-1,1.0,1e3])");
    ASSERT_TRUE(kinds.has_value());
    EXPECT_TRUE((*kinds)[0].is_number_unsigned());
    // The negative number must be an integer and not unsigned, so both questions are asked for it.
    EXPECT_TRUE((*kinds)[1].is_number_integer());
    EXPECT_FALSE((*kinds)[1].is_number_unsigned());
    EXPECT_TRUE((*kinds)[2].is_number_float());
    EXPECT_TRUE((*kinds)[3].is_number_float());
    EXPECT_EQ(write(*kinds, Style::Compact), "[1,-1,1.0,1000.0]");

    // parse_value passes a syntax error on with the same text and position as parse.
    auto bad = parse_value("[1,]");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().text(), "trailing comma at line 1 column 4");
}

} // namespace
} // namespace scribolant::json
