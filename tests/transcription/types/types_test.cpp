/*
 * Pins the JSON form of transcript segments in both directions, plus time shifting and the display
 * texts of errors. Segments are built with bare() and then given optional parts; writing is
 * compared as exact text, and reading goes through two helpers that parse the text first and then
 * convert the resulting node. Absent optional parts are left out on writing, while present but
 * empty ones are kept. Reading accepts objects and positional arrays, and one bad element fails
 * the whole input.
 */
#include "transcription/types/types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace scribolant::transcription {
namespace {

// Sets the four required fields and leaves speaker, words and flag at their defaults, so a test
// shows explicitly which optional parts it adds.
TranscriptSegment bare(std::string id, double start, double end, std::string text)
{
    TranscriptSegment s;
    s.id = std::move(id);
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    return s;
}

// Two stages can fail: text that is not JSON stops at the parse, and JSON of the wrong shape stops
// in the reader. Both errors come back through the same result type, so callers handle one kind of
// failure.
json::Read<TranscriptSegment> read_segment_text(std::string_view text)
{
    auto node = json::parse(text);
    if (!node)
        return Err(node.error());
    return read_transcript_segment(*node);
}

// Same two stages as for a single segment, but the top level must be an array.
json::Read<std::vector<TranscriptSegment>> read_list_text(std::string_view text)
{
    auto node = json::parse(text);
    if (!node)
        return Err(node.error());
    return read_transcript_segments(*node);
}

// ---- writing -----------------------------------------------------------------

struct WriteCase {
    const char* name;
    // Held by value, so the table keeps its own copies of the segments prepared above it.
    TranscriptSegment segment;
    // Compared character for character, so key order, spacing and number format are all part of
    // the contract.
    const char* expected;
};

TEST(TranscriptSegmentWrite, CompactFormTable)
{
    TranscriptSegment with_speaker = bare("seg-1", 1.5, 4.25, "Hallo");
    // A speaker that is present but empty must be written as "", which differs from the absent
    // speaker of the bare case, where the key is left out.
    with_speaker.speaker = "";
    TranscriptSegment flagged = bare("seg-2", 0.0, 1.0, "");
    flagged.hallucination_trimmed = true;
    TranscriptSegment empty_words = bare("seg-3", 2.0, 3.0, "x");
    // An empty list is still a present one and is written as [], whereas absent words leave no
    // key.
    empty_words.words = std::vector<WordTiming>{};
    TranscriptSegment full = bare("seg-4", 10.02, 11.5, "Hallo, wereld.");
    full.speaker = "Spreker 1";
    // Values such as 10.02 have no exact binary form; the writer must print the short decimal and
    // not a long expansion of it.
    full.words = std::vector<WordTiming>{{"Hallo,", 10.02, 10.6}, {"wereld.", 10.7, 11.5}};
    // JSON has no literal for infinity or NaN, so both become null. The quotes and newline in the
    // text check escaping in the same row.
    TranscriptSegment not_finite = bare("seg-5", std::numeric_limits<double>::infinity(),
                                        std::numeric_limits<double>::quiet_NaN(), "a \"b\"\n");

    const WriteCase cases[] = {
        {"bare", bare("seg-0", 1.5, 4.25, "Hallo"), R"({"id":"seg-0","start":1.5,"end":4.25,"text":"Hallo"})"},
        {"whole seconds keep a decimal point", bare("seg-0", 3, 0, ""),
         R"({"id":"seg-0","start":3.0,"end":0.0,"text":""})"},
        {"empty speaker is written", with_speaker,
         R"({"id":"seg-1","start":1.5,"end":4.25,"text":"Hallo","speaker":""})"},
        {"flag only when set", flagged, R"({"id":"seg-2","start":0.0,"end":1.0,"text":"","hallucination_trimmed":true})"},
        {"present empty word list", empty_words, R"({"id":"seg-3","start":2.0,"end":3.0,"text":"x","words":[]})"},
        {"everything", full,
         R"({"id":"seg-4","start":10.02,"end":11.5,"text":"Hallo, wereld.","speaker":"Spreker 1",)"
         R"("words":[{"word":"Hallo,","start":10.02,"end":10.6},{"word":"wereld.","start":10.7,"end":11.5}]})"},
        {"non-finite times are null", not_finite, R"({"id":"seg-5","start":null,"end":null,"text":"a \"b\"\n"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(write_compact(c.segment), c.expected) << c.name;
}

// The list form adds brackets and commas around the single-segment form, without spaces or a
// trailing newline.
TEST(TranscriptSegmentWrite, ListIsACompactArray)
{
    std::vector<TranscriptSegment> list{bare("seg-0", 0.5, 1.0, "a"), bare("seg-1", 1.0, 2.0, "b")};
    EXPECT_EQ(write_compact(list), R"([{"id":"seg-0","start":0.5,"end":1.0,"text":"a"},)"
                                   R"({"id":"seg-1","start":1.0,"end":2.0,"text":"b"}])");
    // No segments gives an empty array, not null or an empty string.
    EXPECT_EQ(write_compact(std::vector<TranscriptSegment>{}), "[]");
}

// Limited to finite times because the others are written as null and lose their value.
TEST(TranscriptSegmentWrite, ReadsBackEqualForFiniteTimes)
{
    // Chosen to break a writer that prints too few digits or mishandles exponents: 1/3 needs about
    // 16 digits, 5e-324 is the smallest positive double, and 1.5e300 stays finite when doubled for
    // the end time.
    const double times[] = {0.0, 0.1, 1.0 / 3.0, 1e-7, 1.5e300, -2.75, 9007199254740.993, 5e-324};
    for (double t : times) {
        // The text mixes accented letters, quotes, a backslash and a tab, so escaping has to
        // survive the round trip as well.
        TranscriptSegment s = bare("seg-9", t, t * 2, "Één tekst met \"quotes\" en \\ en \t");
        s.speaker = "Jan";
        s.hallucination_trimmed = true;
        s.words = std::vector<WordTiming>{{"Één", t, t}};
        auto back = read_segment_text(write_compact(s));
        // A failed read stops the test here, before the result is dereferenced.
        ASSERT_TRUE(back) << back.error().text();
        // Exact equality is intended: every double must come back as the same value, not a close
        // one.
        EXPECT_EQ(*back, s) << t;
    }
}

// ---- reading -----------------------------------------------------------------

TEST(TranscriptSegmentRead, AcceptedFormsTable)
{
    // The base value for this table; the variants below each change one optional part, and several
    // JSON spellings must read back to exactly this segment.
    TranscriptSegment plain = bare("seg-0", 3.0, 4.5, "Hallo");
    TranscriptSegment empty_speaker = plain;
    empty_speaker.speaker = "";
    TranscriptSegment with_words = plain;
    with_words.words = std::vector<WordTiming>{{"Hallo", 3.0, 4.5}};
    TranscriptSegment flagged = plain;
    flagged.hallucination_trimmed = true;
    // Matches the row with "end":0e5, since zero with an exponent is still 0.0.
    TranscriptSegment negative = bare("x", -1.25, 0.0, "");

    // In the positional form the order is id, start, end, text, speaker, flag, words. The first
    // five must be there, though the speaker may be null; the flag and words can be left off the
    // end. Five elements therefore read as the plain segment, and the sixth sets the flag. As
    // keys, null speaker or words count as absent, and unknown keys are skipped whatever they
    // contain.
    struct Case {
        const char* name;
        const char* json;
        TranscriptSegment expected;
    } const cases[] = {
        {"integer start reads as float", R"({"id":"seg-0","start":3,"end":4.5,"text":"Hallo"})", plain},
        {"null speaker and words are absent",
         R"({"id":"seg-0","start":3,"end":4.5,"text":"Hallo","speaker":null,"words":null})", plain},
        {"empty speaker stays empty", R"({"id":"seg-0","start":3,"end":4.5,"text":"Hallo","speaker":""})",
         empty_speaker},
        {"unknown keys ignored, camelCase flag is no alias",
         R"({"hallucinationTrimmed":true,"id":"seg-0","extra":[1,{"a":2}],"start":3,"end":4.5,"text":"Hallo"})", plain},
        {"flag", R"({"id":"seg-0","start":3,"end":4.5,"text":"Hallo","hallucination_trimmed":true})", flagged},
        {"keys in any order", R"({"text":"Hallo","end":4.5,"start":3.0,"id":"seg-0"})", plain},
        {"words as objects", R"({"id":"seg-0","start":3,"end":4.5,"text":"Hallo","words":[{"end":4.5,"word":"Hallo","start":3,"x":0}]})",
         with_words},
        {"negative and exponent numbers", R"({"id":"x","start":-1.25,"end":0e5,"text":""})", negative},
        {"positional, five elements", R"(["seg-0",3,4.5,"Hallo",null])", plain},
        {"positional, six elements", R"(["seg-0",3,4.5,"Hallo",null,true])", flagged},
        {"positional, seven elements with positional word", R"(["seg-0",3,4.5,"Hallo",null,false,[["Hallo",3,4.5]]])",
         with_words},
    };
    for (const auto& c : cases) {
        auto got = read_segment_text(c.json);
        // The error text is printed on failure, and the assertion guards the dereference that
        // follows.
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

TEST(TranscriptSegmentRead, RejectedFormsTable)
{
    // Missing keys are reported in field order, not in the order of the input: {"text":"x"} lacks
    // id, start and end, and names id. A wrong type is reported before any missing key, so
    // {"start":true} complains about the boolean although id is absent too. Null is refused for
    // the flag but accepted for the speaker. Arrays of four or eight elements fall outside the
    // accepted five to seven and fail with different messages.
    struct Case {
        const char* name;
        const char* json;
        const char* message;
    } const cases[] = {
        {"no text", R"({"id":"seg-0","start":3,"end":4.5,"speaker":"A","words":[]})", "missing field `text`"},
        {"first missing key in field order", R"({"text":"x"})", "missing field `id`"},
        {"start and text missing", R"({"id":"a","end":1})", "missing field `start`"},
        {"string start", R"({"id":"a","start":"3","end":1,"text":""})",
         "invalid type: string \"3\", expected f64"},
        {"null flag", R"({"id":"a","start":3,"end":4,"text":"","hallucination_trimmed":null})",
         "invalid type: null, expected a boolean"},
        {"number speaker", R"({"id":"a","start":3,"end":4,"text":"","speaker":7})",
         "invalid type: integer `7`, expected a string"},
        {"word without end", R"({"id":"a","start":3,"end":4,"text":"x","words":[{"word":"x","start":3}]})",
         "missing field `end`"},
        {"words not a list", R"({"id":"a","start":3,"end":4,"text":"x","words":{}})",
         "invalid type: map, expected a sequence"},
        {"type fault before a missing key", R"({"start":true})", "invalid type: boolean `true`, expected f64"},
        {"repeated key", R"({"id":"a","id":"b","start":3,"end":4,"text":""})", "duplicate field `id`"},
        {"positional, four elements", R"(["seg-0",3,4.5,"Hallo"])",
         "invalid length 4, expected struct TranscriptSegment with 7 elements"},
        {"positional, eight elements", R"(["seg-0",3,4.5,"Hallo",null,false,null,1])", "trailing characters"},
        {"positional word, two elements", R"(["a",3,4,"x",null,false,[["x",3]]])",
         "invalid length 2, expected struct WordTiming with 3 elements"},
        {"not a record", R"("seg-0")", "invalid type: string \"seg-0\", expected struct TranscriptSegment"},
    };
    for (const auto& c : cases) {
        auto got = read_segment_text(c.json);
        ASSERT_FALSE(got) << c.name;
        // Compares the bare message field, not the text() form that the other tests print on
        // failure.
        EXPECT_EQ(got.error().message, c.message) << c.name;
    }
}

// The first segment is valid and the fault sits in a word of the second, yet no partial list is
// returned. A caller gets all segments or an error.
TEST(TranscriptSegmentRead, OneBadWordFailsTheWholeList)
{
    auto got = read_list_text(R"([{"id":"a","start":0,"end":1,"text":"ok"},)"
                              R"({"id":"b","start":1,"end":2,"text":"x","words":[{"word":"x","start":1}]}])");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "missing field `end`");

    // The same first segment alone is accepted, which shows that the failure above came from the
    // second one.
    auto fine = read_list_text(R"([{"id":"a","start":0,"end":1,"text":"ok"}])");
    ASSERT_TRUE(fine);
    ASSERT_EQ(fine->size(), 1u);

    // A single object is not treated as a list of one.
    auto not_list = read_list_text(R"({"id":"a"})");
    ASSERT_FALSE(not_list);
    EXPECT_EQ(not_list.error().message, "invalid type: map, expected a sequence");
}

// The offset is added to the segment and to each word, so words keep their place inside the
// segment. With -2.5 the first word moves from 10.0–10.5 to 7.5–8.0.
TEST(TranscriptSegment, ShiftMovesSegmentAndWordsTogether)
{
    TranscriptSegment s = bare("seg-0", 10.0, 12.0, "a b");
    s.words = std::vector<WordTiming>{{"a", 10.0, 10.5}, {"b", 11.0, 12.0}};
    shift_segment(s, -2.5);
    // These times and the offset are multiples of a half, which doubles hold exactly, so plain
    // equality works.
    EXPECT_EQ(s.start, 7.5);
    EXPECT_EQ(s.end, 9.5);
    EXPECT_EQ((*s.words)[0], (WordTiming{"a", 7.5, 8.0}));
    EXPECT_EQ((*s.words)[1], (WordTiming{"b", 8.5, 9.5}));
}

// Each factory fixes the leading text and appends its detail unchanged, even when the detail has
// its own prefix, as in "Parse error: x". The timeout takes a number and prints it as seconds;
// cancellation takes no detail.
TEST(TranscriptionError, DisplayTextsTable)
{
    struct Case {
        TranscriptionError error;
        const char* text;
    } const cases[] = {
        {TranscriptionError::model_not_found("/m/ggml.bin"), "Whisper model not found at path: /m/ggml.bin"},
        {TranscriptionError::audio_not_found("/a.wav"), "Audio file not found at path: /a.wav"},
        {TranscriptionError::invalid_wav("not mono"), "Invalid WAV format: not mono"},
        {TranscriptionError::process_failed("exit 3"), "Whisper process failed: exit 3"},
        {TranscriptionError::json_parse("Parse error: x"), "Failed to parse JSON output: Parse error: x"},
        {TranscriptionError::timeout(7200), "Transcription timeout after 7200 seconds"},
        {TranscriptionError::cancelled(), "Transcription cancelled by user"},
        {TranscriptionError::io("No such file or directory (os error 2)"), "IO error: No such file or directory (os error 2)"},
        {TranscriptionError::utf8("invalid utf-8 sequence"), "UTF-8 conversion error: invalid utf-8 sequence"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.display(), c.text);
}

} // namespace
} // namespace scribolant::transcription
