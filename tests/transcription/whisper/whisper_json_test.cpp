/*
 * Feeds whisper's JSON output to parse_whisper_json and checks the segments, word timings, log
 * lines and error texts that come back. Larger documents are read from the fixture folder and
 * compared either with a golden file or with values written in the test; small ones are built
 * inline. Success and failure travel in the same result object, so a test asserts on the result
 * before it looks at the segments or the error. Expected times are compared exactly, without a
 * tolerance.
 */
#include "transcription/whisper/whisper_json.h"

#include "common/diag.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace scribolant::transcription {
namespace {

std::filesystem::path fixture_dir() { return testing::source_dir() / "tests/fixtures/transcription/whisper"; }

std::string segments_as_lines(const std::vector<TranscriptSegment>& segments)
{
    std::string out;
    for (const auto& segment : segments)
        out += write_compact(segment) + "\n";
    return out;
}

// Each fixture document has a golden file beside it: one compact segment per
// line. SCRIBOLANT_UPDATE_GOLDEN=1 rewrites them (review the diff before
// committing).
void expect_golden(const std::string& name)
{
    // The ASSERT macros here return from this helper alone, so after a fatal failure the loop in
    // GoldenDocuments still goes on to the next fixture.
    std::string input = testing::read_file(fixture_dir() / (name + ".json"));
    ASSERT_FALSE(input.empty()) << name;
    // Parsing can log, as the hallucination fixture does, so a capture is in place before the
    // call.
    diag::Capture quiet;
    auto segments = parse_whisper_json(input);
    ASSERT_TRUE(segments) << segments.error().display();
    std::string actual = segments_as_lines(*segments);
    auto golden_path = fixture_dir() / (name + ".golden");
    // The variable counts as set whatever its value, even "0". The rewrite comes before the
    // comparison, which then reads back what was just written, so an updating run says nothing
    // about whether the output changed.
    if (std::getenv("SCRIBOLANT_UPDATE_GOLDEN"))
        testing::write_file(golden_path, actual);
    EXPECT_EQ(actual, testing::read_file(golden_path)) << name;
}

TEST(ParseWhisperJson, GoldenDocuments)
{
    for (const char* name : {"words", "edge_tokens", "invalid_utf8", "hallucination"}) {
        SCOPED_TRACE(name);
        expect_golden(name);
    }
}

TEST(ParseWhisperJson, HalloWereldGluesPunctuationOntoWords)
{
    auto segments = parse_whisper_json(testing::read_file(fixture_dir() / "words.json"));
    ASSERT_TRUE(segments) << segments.error().display();
    const auto& first = segments->front();
    EXPECT_EQ(first.id, "seg-0");
    EXPECT_EQ(first.text, "Hallo, wereld.");
    // The word list is optional, so its presence is asserted before it is dereferenced, and its
    // size before it is indexed.
    ASSERT_TRUE(first.words.has_value());
    ASSERT_EQ(first.words->size(), 2u);
    // The comma and the full stop end up in the words before them, so the text gives two timings
    // and not four: "Hallo," from 0.12 to 0.8 and "wereld." from 0.9 to 2.48.
    EXPECT_EQ((*first.words)[0], (WordTiming{"Hallo,", 0.12, 0.8}));
    EXPECT_EQ((*first.words)[1], (WordTiming{"wereld.", 0.9, 2.48}));
}

TEST(ParseWhisperJson, FilterRunsAndLogsOnTheResult)
{
    // The capture has to exist before the parse, because the filter logs while parse_whisper_json
    // runs.
    diag::Capture capture;
    auto segments = parse_whisper_json(testing::read_file(fixture_dir() / "hallucination.json"));
    ASSERT_TRUE(segments);
    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "[Hallucination] Garbage text detected seg-0: chars=3 (1.20s)",
                                   "[Hallucination] Trimmed seg-1: chars=51\u219225 (phrase_words=3, count=4, "
                                   "ratio=1.00, dur/word=5.3s)",
                                   "[Hallucination] Cross-segment run: seg-2..seg-4 (3 segments), chars=24",
                               }));
}

TEST(ParseWhisperJson, EmptyTranscriptionAndTrailingWhiteSpace)
{
    // All four forms are valid and empty: the plain object, one followed by white space, one with
    // an unknown field that is ignored, and an array in place of the object, whose first element
    // is taken as the transcription list.
    for (const char* doc : {R"({"transcription":[]})", "{\"transcription\":[]} \t\r\n", R"({"transcription":[],"x":1})",
                            R"([[]])"}) {
        auto segments = parse_whisper_json(doc);
        ASSERT_TRUE(segments) << doc << ": " << segments.error().display();
        EXPECT_TRUE(segments->empty());
    }
}

TEST(ParseWhisperJson, OffsetsConvertToSeconds)
{
    auto segments = parse_whisper_json(
        R"({"transcription":[{"timestamps":{"from":"","to":""},"offsets":{"from":1500,"to":4250},"text":"x"}]})");
    ASSERT_TRUE(segments);
    // Offsets are milliseconds, so 1500 becomes 1.5 and 4250 becomes 4.25. Both have an exact
    // binary form, which is why plain equality works here.
    EXPECT_EQ(segments->at(0).start, 1.5);
    EXPECT_EQ(segments->at(0).end, 4.25);
    // A segment without a tokens field has no word list at all, which differs from having an empty
    // one.
    EXPECT_FALSE(segments->at(0).words.has_value());
}

// The text is spliced in unquoted, so the spelling of the number reaches the reader unchanged;
// 1500.0 and 1500 would be the same value once converted.
std::string doc_with_offsets(const std::string& from)
{
    return R"({"transcription":[{"timestamps":{"from":"a","to":"b"},"offsets":{"from":)" + from +
           R"(,"to":2000},"text":" x"}]})";
}

TEST(ParseWhisperJson, RejectedDocumentsTable)
{
    // The offset rows show that the form of a number decides and not its value: 1500.0 and 1e3 are
    // whole, yet both are refused as floating point. The second is reported as 1000.0, so the
    // message shows the parsed value and not the source text.
    struct Case {
        const char* name;
        std::string document;
        std::string message;  // the reader's message, before " at line"
    } const cases[] = {
        {"fractional offset", doc_with_offsets("1500.0"), "invalid type: floating point `1500.0`, expected u64"},
        {"exponent offset", doc_with_offsets("1e3"), "invalid type: floating point `1000.0`, expected u64"},
        {"negative offset", doc_with_offsets("-5"), "invalid value: integer `-5`, expected u64"},
        {"no transcription", R"({"result":{"language":"nl"}})", "missing field `transcription`"},
        {"null transcription", R"({"transcription":null})", "invalid type: null, expected a sequence"},
        {"segment without offsets", R"({"transcription":[{"timestamps":{"from":"","to":""},"text":""}]})",
         "missing field `offsets`"},
        {"segment without timestamps", R"({"transcription":[{"offsets":{"from":0,"to":1},"text":""}]})",
         "missing field `timestamps`"},
        {"numeric timestamp", R"({"transcription":[{"timestamps":{"from":0,"to":""},"offsets":{"from":0,"to":1},"text":""}]})",
         "invalid type: integer `0`, expected a string"},
        {"null tokens", R"({"transcription":[{"timestamps":{"from":"","to":""},"offsets":{"from":0,"to":1},"text":"","tokens":null}]})",
         "invalid type: null, expected a sequence"},
        {"token offsets without to",
         R"({"transcription":[{"timestamps":{"from":"","to":""},"offsets":{"from":0,"to":1},"text":"","tokens":[{"offsets":{"from":0}}]}]})",
         "missing field `to`"},
        {"string probability",
         R"({"transcription":[{"timestamps":{"from":"","to":""},"offsets":{"from":0,"to":1},"text":"","tokens":[{"p":"0.5"}]}]})",
         "invalid type: string \"0.5\", expected f64"},
        {"trailing characters", "{\"transcription\":[]} x", "trailing characters"},
    };
    for (const auto& c : cases) {
        auto result = parse_whisper_json(c.document);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error().kind, TranscriptionErrorKind::JsonParse) << c.name;
        // Only the start and the end of the message are compared, which leaves the line and column
        // between them free. These documents are plain ASCII, so their decoded length equals
        // size().
        const std::string prefix = "Failed to parse JSON output: Parse error: " + c.message + " at line ";
        const std::string suffix = " (json_len=" + std::to_string(c.document.size()) + ")";
        const std::string display = result.error().display();
        EXPECT_EQ(display.substr(0, prefix.size()), prefix) << c.name << ": " << display;
        // Without this check a message shorter than the suffix would make the subtraction below
        // wrap around, and substr would throw.
        ASSERT_GE(display.size(), suffix.size());
        EXPECT_EQ(display.substr(display.size() - suffix.size()), suffix) << c.name << ": " << display;
    }
}

TEST(ParseWhisperJson, ErrorNamesLineAndColumnAndDecodedLength)
{
    // "\xff" becomes U+FFFD (three bytes), so the decoded text is two bytes longer.
    std::string doc = "{\n  \"transcription\": \"\xff\"\n}";
    auto result = parse_whisper_json(doc);
    ASSERT_FALSE(result);
    // Column 24 counts bytes of the decoded second line: two spaces, fifteen for the quoted key,
    // colon and space make 19, the opening quote is 20, U+FFFD takes 21 to 23 and the closing
    // quote is 24.
    EXPECT_EQ(result.error().display(),
              "Failed to parse JSON output: Parse error: invalid type: string \"\xef\xbf\xbd\", expected a sequence "
              "at line 2 column 24 (json_len=" + std::to_string(doc.size() + 2) + ")");
}

} // namespace
} // namespace scribolant::transcription
