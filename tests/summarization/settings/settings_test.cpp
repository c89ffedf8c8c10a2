/*
 * Covers how the summarization settings are read from JSON, refused with an exact message, written
 * back, and taken from a command's arguments, plus the display text of the error type. Reading
 * goes from text to a node and from there to the record; a decoded value enters by another
 * function but must obey the same rules. The reading and refusing cases are parameter tables, one
 * test per row. Written settings are compared with a golden file and read back, so reader and
 * writer have to change together.
 */
#include "summarization/settings/settings.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

namespace scribolant::summarization {
namespace {

// A syntax error from the parser and a refusal from the settings reader come back in the same
// result type, so a test sees one kind of failure for both stages.
json::Read<SummarizationConfig> read_text(const std::string& text)
{
    auto node = json::parse(text);
    if (!node)
        return Err(node.error());
    return summarization_config_from_node(*node);
}

// The default arguments are the values the reader must fill in for absent keys: 8192, 0.0, 0.8 and
// 20. They are repeated here on purpose of comparison, so a changed default in the reader makes
// these cases fail.
SummarizationConfig config(std::string engine, std::vector<std::string> paths, std::uint64_t context = 8192,
                           float temperature = 0.0f, float top_p = 0.8f, std::uint32_t top_k = 20)
{
    return SummarizationConfig{std::move(engine), std::move(paths), context, temperature, top_p, top_k};
}

// The name becomes part of the test's name, so it must be unique within its table and use letters
// and digits without spaces.
struct ReadCase {
    const char* name;
    const char* text;
    SummarizationConfig expected;
};

class SettingsReads : public ::testing::TestWithParam<ReadCase> {};

TEST_P(SettingsReads, Reads)
{
    auto read = read_text(GetParam().text);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, GetParam().expected);
}

// An array is read by position in the order engineType, modelPaths, maxContextLength, temperature,
// topP, topK, and a short one is completed with defaults: ["e",[],0,0.5] gives context 0 and
// temperature 0.5, then 0.8 and 20. A context of 0 is kept as given and not replaced by 8192. An
// unknown key may even occur twice, while a known one may not.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsReads,
    ::testing::Values(
        ReadCase{"RequiredKeysOnly", R"({"engineType":"qwen3-4b","modelPaths":["/m/a.gguf"]})",
                 config("qwen3-4b", {"/m/a.gguf"})},
        ReadCase{"PositionalTwo", R"(["qwen3-4b",["/m/a.gguf"]])", config("qwen3-4b", {"/m/a.gguf"})},
        ReadCase{"PositionalFour", R"(["e",[],0,0.5])", config("e", {}, 0, 0.5f)},
        ReadCase{"PositionalSix", R"(["e",["a","b"],4096,0.2,0.9,40])", config("e", {"a", "b"}, 4096, 0.2f, 0.9f, 40)},
        ReadCase{"AnyKeyOrder",
                 R"({"topK":1,"topP":0.7,"temperature":0.3,"maxContextLength":16384,"modelPaths":["p"],"engineType":"e"})",
                 config("e", {"p"}, 16384, 0.3f, 0.7f, 1)},
        ReadCase{"EmptyModelPaths", R"({"engineType":"e","modelPaths":[]})", config("e", {})},
        ReadCase{"NoContextBound", R"({"engineType":"e","modelPaths":[],"maxContextLength":0})", config("e", {}, 0)},
        ReadCase{"LargestTopK", R"({"engineType":"e","modelPaths":[],"topK":4294967295})",
                 config("e", {}, 8192, 0.0f, 0.8f, 4294967295u)},
        ReadCase{"IntegerTemperature", R"({"engineType":"e","modelPaths":[],"temperature":1})", config("e", {}, 8192, 1.0f)},
        ReadCase{"UnknownKeysSkipped", R"({"engineType":"e","taal":{"x":[1,null]},"modelPaths":[],"taal":5})",
                 config("e", {})}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

struct RefuseCase {
    const char* name;
    const char* text;
    const char* error;
};

class SettingsRefuses : public ::testing::TestWithParam<RefuseCase> {};

// Compares the bare message, without the extra context that text() may add, so the wording is
// fixed to the letter.
TEST_P(SettingsRefuses, WithTheReaderText)
{
    auto read = read_text(GetParam().text);
    ASSERT_FALSE(read.has_value()) << GetParam().text;
    EXPECT_EQ(read.error().message, GetParam().error);
}

// The bounds sit one step past the accepted values: 4294967296 is one more than a 32-bit unsigned
// integer holds, and one array element is one short of the two required. 1e300 is a valid double
// but too large for a float, so it is refused and not turned into infinity. Too many array
// elements give a different message from too few, because the reader stops after the sixth and
// finds text left over.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsRefuses,
    ::testing::Values(
        RefuseCase{"MissingEngineType", R"({"modelPaths":["p"],"topK":3,"extra":1})", "missing field `engineType`"},
        RefuseCase{"MissingModelPaths", R"({"engineType":"e"})", "missing field `modelPaths`"},
        RefuseCase{"PositionalOne", R"(["e"])", "invalid length 1, expected struct SummarizationConfig with 6 elements"},
        RefuseCase{"PositionalEmpty", R"([])", "invalid length 0, expected struct SummarizationConfig with 6 elements"},
        RefuseCase{"PositionalSeven", R"(["e",[],1,0.1,0.2,3,4])", "trailing characters"},
        RefuseCase{"NegativeContext", R"({"engineType":"e","modelPaths":[],"maxContextLength":-1})",
                   "invalid value: integer `-1`, expected u64"},
        RefuseCase{"FractionalContext", R"({"engineType":"e","modelPaths":[],"maxContextLength":8192.5})",
                   "invalid type: floating point `8192.5`, expected u64"},
        RefuseCase{"TopKTooLarge", R"({"engineType":"e","modelPaths":[],"topK":4294967296})",
                   "invalid value: integer `4294967296`, expected u32"},
        RefuseCase{"TemperatureText", R"({"engineType":"e","modelPaths":[],"temperature":"warm"})",
                   "invalid type: string \"warm\", expected f32"},
        RefuseCase{"TemperatureBeyondFloat", R"({"engineType":"e","modelPaths":[],"temperature":1e300})",
                   "invalid value: floating point `1e300`, expected a finite f32"},
        RefuseCase{"TopPTwice", R"({"engineType":"e","modelPaths":[],"topP":0.7,"topP":0.8})", "duplicate field `topP`"},
        RefuseCase{"EngineTypeNotText", R"({"engineType":3,"modelPaths":[]})", "invalid type: integer `3`, expected a string"},
        RefuseCase{"ModelPathsText", R"({"engineType":"e","modelPaths":"p"})",
                   "invalid type: string \"p\", expected a sequence"},
        RefuseCase{"ModelPathNotText", R"({"engineType":"e","modelPaths":["p",null]})",
                   "invalid type: null, expected a string"},
        RefuseCase{"Boolean", "true", "invalid type: boolean `true`, expected struct SummarizationConfig"},
        RefuseCase{"Null", "null", "invalid type: null, expected struct SummarizationConfig"}),
    [](const ::testing::TestParamInfo<RefuseCase>& info) { return info.param.name; });

// There are two layers: the outer result says whether the text could be read, the inner optional
// whether settings were chosen. Null is thus a success without a record, and white space around
// either form is allowed.
TEST(SettingsEntry, NullMeansNoneChosen)
{
    for (const char* text : {"null", "  null\n"}) {
        auto entry = summarization_config_deserialize(text);
        ASSERT_TRUE(entry.has_value()) << text;
        EXPECT_FALSE(entry->has_value());
    }
    auto entry = summarization_config_deserialize(R"( {"engineType":"e","modelPaths":["p"]} )");
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, config("e", {"p"}));
}

TEST(SettingsEntry, SyntaxErrorsAreRefused)
{
    // Null must be the whole text. A reader that looked at the first letter or the first four
    // characters would accept "none" or "null x" as no settings.
    for (const char* text : {"nul", "nulx", "none", "{", "", "null x"})
        EXPECT_FALSE(summarization_config_deserialize(text).has_value()) << text;
}

// The input has its keys out of order and lacks three of them, so the output shows both the fixed
// order and the filled-in defaults. The comparison covers every byte, so a change in spacing or
// key order also needs a new golden file.
TEST(SettingsWriting, GoldenPrettyFormWithAllKeysInOrder)
{
    auto read = read_text(R"({"topP":0.7,"modelPaths":["/modellen/qwen3-4b.gguf"],"engineType":"qwen3-4b"})");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(serialize_summarization_config(*read),
              testing::read_file(testing::source_dir() / "tests/summarization/settings/golden/summarization_config.json"));
}

TEST(SettingsWriting, FloatsWriteAsTheirOwnShortestText)
{
    // 0.7f widened to double is about 0.699999988, so writing it as a double would give a long
    // tail of digits. The shortest text that identifies the float is 0.7, and reading that back
    // gives the same float, which is why the exact comparison below holds.
    const SummarizationConfig settings = config("e", {"a", "b"}, 0, 0.7f, 0.7f, 40);
    EXPECT_EQ(serialize_summarization_config(settings, json::Style::Compact),
              R"({"engineType":"e","modelPaths":["a","b"],"maxContextLength":0,"temperature":0.7,"topP":0.7,"topK":40})");
    EXPECT_EQ(json::write(summarization_entry_value(std::nullopt), json::Style::Compact), "null");

    // What is written reads back as the same record.
    auto again = read_text(serialize_summarization_config(settings));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, settings);
}

// The settings sit under the key config among the command's other arguments, which are ignored.
// Absent keys inside it get the usual defaults, but an absent config is an error and does not mean
// default settings.
TEST(SettingsArguments, ConfigArgumentOfACommand)
{
    auto arguments = json::parse(R"({"sessionId":"s","config":{"engineType":"e","modelPaths":["p"],"topK":5}})");
    ASSERT_TRUE(arguments.has_value());
    auto read = parse_summarization_config(*arguments);
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(*read, config("e", {"p"}, 8192, 0.0f, 0.8f, 5));

    auto without = json::parse(R"({"sessionId":"s"})");
    ASSERT_TRUE(without.has_value());
    auto missing = parse_summarization_config(*without);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing field `config`");
}

// The value is built in memory and skips the text parser. The double 0.7 must be narrowed to the
// same float as the literal 0.7f, and a negative context must give the same message as it does
// from text.
TEST(SettingsArguments, DecodedValueFollowsTheSameRules)
{
    json::Value value = json::Value::object();
    value["engineType"] = "e";
    value["modelPaths"] = json::Value::array({"p"});
    value["topP"] = 0.7;
    auto read = summarization_config_from_value(value);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->top_p, 0.7f);

    // Adds the bad key to the object that was just accepted, so the refusal can have no other
    // cause.
    value["maxContextLength"] = -1;
    auto refused = summarization_config_from_value(value);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "invalid value: integer `-1`, expected u64");
}

TEST(SummarizationErrorDisplay, PrefixThenDetail)
{
    using E = SummarizationError;
    // Kinds without a detail show their prefix alone, with no colon after it. An IO error can be
    // made from a text or from an error code, and the code contributes its system message as the
    // detail. The escaped bytes are the UTF-8 form of a dash.
    const std::vector<std::pair<SummarizationError, std::string>> cases = {
        {E::model_not_found("Model file not found: /m/a.gguf"), "Model not found at path: Model file not found: /m/a.gguf"},
        {E::model_loading_failed("x"), "Model loading failed: x"},
        {E::inference_failed("x"), "Inference failed: x"},
        {E::engine_terminally_refused("x"), "Engine terminaal geweigerd: x"},
        {E::engine_retired("x"), "Engine vervangen (retired) \xe2\x80\x94 herwerf de huidige server: x"},
        {E::invalid_json_output("x"), "Invalid JSON output: x"},
        {E::output_truncated("x"), "Output truncated: x"},
        {E::user_cancelled(), "User cancelled"},
        {E::unsupported_engine("x"), "Unsupported engine: x"},
        {E::empty_transcript(), "Empty transcript"},
        {E::io("Permission denied"), "IO error: Permission denied"},
        {E::io(std::make_error_code(std::errc::no_such_file_or_directory)), "IO error: No such file or directory"},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.display(), text);
        // The free function and the member must give the same text, so callers may use either.
        EXPECT_EQ(summarization_error_display(error), text);
    }
}

} // namespace
} // namespace scribolant::summarization
