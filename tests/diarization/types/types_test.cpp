/*
 * Pins the text that the diarization types exchange with the outside: error messages, the JSON
 * read for configurations and transcript segments, and the JSON written for results. Input text is
 * first parsed into a json::Node and then handed to a reader, which returns either the decoded
 * value or an error with a message. Objects and positional arrays are both accepted as input, and
 * refusals are compared word for word. Output is compared as one exact string, so key order and
 * number formatting count as part of the contract.
 */
#include "diarization/types/types.h"

#include <gtest/gtest.h>

#include "common/json/json.h"

#include <cerrno>
#include <string>
#include <vector>

namespace scribolant::diarization {
namespace {

TEST(DiarizationError, EveryKindDisplaysItsMessage)
{
    // The io case takes its wording after the prefix from the standard generic error category, so
    // that part comes from the C library and not from DiarizationError.
    const std::vector<std::pair<DiarizationError, std::string>> cases = {
        {DiarizationError::model_not_found("m.onnx"), "ECAPA model not found at path: m.onnx"},
        {DiarizationError::embedding_failed("x"), "ECAPA embedding failed: x"},
        {DiarizationError::audio_preprocessing_failed("x"), "Audio preprocessing failed: x"},
        {DiarizationError::feature_extraction_failed("x"), "Feature extraction failed: x"},
        {DiarizationError::clustering_failed("x"), "Clustering failed: x"},
        {DiarizationError::no_speech(), "No speech detected in audio"},
        {DiarizationError::cancelled(), "Cancelled by user"},
        {DiarizationError::onnx_runtime("bad model"), "ONNX Runtime error: bad model"},
        {DiarizationError::io(std::error_code(ENOENT, std::generic_category())),
         "IO error: No such file or directory"},
    };
    for (const auto& [error, text] : cases)
        EXPECT_EQ(error.display(), text);
}

// A text that does not parse is recorded as a failure without stopping the test; the caller goes
// on with an empty node.
json::Node node(const std::string& text)
{
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(parsed).value() : json::Node();
}

TEST(DiarizationConfigReader, ObjectAndArrayFormsDecodeAlike)
{
    // The array form is positional: maxSpeakers, vadThreshold, similarityThreshold,
    // minSpeechDuration, chunkDuration, chunkOverlap, then expectedSpeakers, which may be left out
    // or null. Unknown keys such as "extra" are ignored, and whole numbers are accepted for the
    // floating-point fields.
    const std::vector<std::string> same = {
        R"({"maxSpeakers":6,"vadThreshold":0,"similarityThreshold":1,"minSpeechDuration":2,"chunkDuration":30,"chunkOverlap":3})",
        R"({"maxSpeakers":6,"vadThreshold":0,"similarityThreshold":1,"minSpeechDuration":2,"chunkDuration":30,"chunkOverlap":3,"expectedSpeakers":null,"extra":"x"})",
        R"([6,0,1,2,30,3])",
        R"([6,0,1,2,30,3,null])",
    };
    for (const std::string& text : same) {
        auto config = read_diarization_config(node(text));
        ASSERT_TRUE(config) << text << ": " << config.error().message;
        EXPECT_EQ(config->max_speakers, 6u);
        EXPECT_EQ(config->similarity_threshold, 1.0f);
        EXPECT_EQ(config->min_speech_duration, 2.0);
        EXPECT_EQ(config->chunk_overlap, 3.0);
        EXPECT_FALSE(config->expected_speakers);
        // None of the inputs names these switches, so the values are the defaults: three unset or
        // off, two on.
        EXPECT_FALSE(config->change_detection);
        EXPECT_FALSE(config->boundary_snap);
        EXPECT_FALSE(config->temporal_reclassify);
        EXPECT_TRUE(config->reclassify_short_segments);
        EXPECT_TRUE(config->temporal_smoothing);
    }
    // The reader passes maxSpeakers 0 through instead of refusing it, and the seventh element, 4,
    // lands in expected_speakers.
    auto zero = read_diarization_config(node(R"([0,0.03,0.55,1.0,30.0,3.0,4])"));
    ASSERT_TRUE(zero);
    EXPECT_EQ(zero->max_speakers, 0u);
    EXPECT_EQ(zero->expected_speakers, 4u);
    EXPECT_EQ(zero->vad_threshold, 0.03f);
}

TEST(DiarizationReaders, RefuseWithTheReadersWording)
{
    struct Case {
        bool config;  // else a segment
        std::string text;
        std::string message;
    };
    // A whole number written as 6.0 is still refused for a u64 field. Too short and too long
    // arrays get different wording: five elements are told that 7 are expected, although six are
    // enough when the last is optional, and eight are told to send fewer.
    const std::vector<Case> cases = {
        {true, R"([6.0,0,1,2,30,3])", "invalid type: floating point `6.0`, expected u64"},
        {true, R"([-1,0,1,2,30,3])", "invalid value: integer `-1`, expected u64"},
        {true, R"([6,0,1,2,30,3,2.5])", "invalid type: floating point `2.5`, expected u64"},
        {true, R"([6,0,1,2,30])", "invalid length 5, expected struct DiarizationConfig with 7 elements"},
        {true, R"([6,0,1,2,30,3,null,1])", "invalid length 8, expected fewer elements in array"},
        {true, R"({"maxSpeakers":6,"maxSpeakers":7,"vadThreshold":0,"similarityThreshold":1,"minSpeechDuration":2,"chunkDuration":30,"chunkOverlap":3})",
         "duplicate field `maxSpeakers`"},
        {true, R"({"maxSpeakers":6,"vadThreshold":0,"similarityThreshold":1,"minSpeechDuration":2,"chunkDuration":30})",
         "missing field `chunkOverlap`"},
        {true, R"({"maxSpeakers":6,"vadThreshold":"0","similarityThreshold":1,"minSpeechDuration":2,"chunkDuration":30,"chunkOverlap":3})",
         "invalid type: string \"0\", expected f32"},
        {true, R"("config")", "invalid type: string \"config\", expected struct DiarizationConfig"},
        {false, R"({"id":7,"start":0,"end":1})", "invalid type: integer `7`, expected a string"},
        {false, R"(["a",0])", "invalid length 2, expected struct InputTranscriptSegment with 4 elements"},
        {false, R"(["a",0,1,null,5])", "invalid length 5, expected fewer elements in array"},
        {false, R"({"id":"a","start":0,"end":1,"words":[["w",0]]})",
         "invalid length 2, expected struct WordTiming with 3 elements"},
    };
    for (const Case& c : cases) {
        const json::Node n = node(c.text);
        // The error is read without testing the result first, so a text added to the table must be
        // one that its reader refuses.
        const std::string message = c.config ? read_diarization_config(n).error().message
                                             : read_input_segment(n).error().message;
        EXPECT_EQ(message, c.message) << c.text;
    }
}

TEST(InputSegmentReader, WordsAreOptionalInEveryForm)
{
    // Words are given in five ways: key left out, null, array without a fourth element, a filled
    // list, and an empty list. The filled list itself mixes an object, with an unknown key "p",
    // and an array.
    auto segments = read_input_segments(node(
        R"([{"id":"seg-0","start":1,"end":2.5},{"id":"seg-1","start":3,"end":4,"words":null},["seg-2",5,6],)"
        R"(["seg-3",7,8,[{"word":"Ik","start":7,"end":7.2,"p":1},["ben",7.2,7.4]]],{"id":"seg-4","start":9,"end":9.5,"words":[]}])"));
    ASSERT_TRUE(segments) << segments.error().message;
    ASSERT_EQ(segments->size(), 5u);
    EXPECT_EQ((*segments)[0].start, 1.0);
    EXPECT_FALSE((*segments)[0].words);
    EXPECT_FALSE((*segments)[1].words);
    EXPECT_FALSE((*segments)[2].words);
    ASSERT_TRUE((*segments)[3].words);
    EXPECT_EQ((*segments)[3].words->at(1).word, "ben");
    EXPECT_EQ((*segments)[3].words->at(1).end, 7.4);
    // An empty list stays distinct from no list: the optional is set and holds zero words.
    ASSERT_TRUE((*segments)[4].words);
    EXPECT_TRUE((*segments)[4].words->empty());
    EXPECT_TRUE(read_input_segments(node("[]"))->empty());
}

TEST(DiarizationResultJson, WritesTheWireFormByteForByte)
{
    // A default result still writes its keys, with empty arrays instead of leaving them out.
    DiarizationResult empty;
    EXPECT_EQ(result_to_json(empty),
              R"({"speakers":[],"numSpeakers":0,"vadSkipped":0,"nameAnchors":[],"wordTimingsUsed":false})");

    DiarizationResult result;
    // The values probe number formatting: whole numbers keep ".0", and very large and very small
    // ones use an exponent without a plus sign, as in 1e16 and 1.5e-7.
    result.speakers = {{0.0, 4.2, 0}, {65.0, 72.85, 1}, {1e16, 1.5e-7, 2}};
    result.num_speakers = 3;
    // Margins must print with float digits: 0.237f gives 0.237, not the longer digits of its
    // double value. Missing speakers and margins are written as null, and quotes in an id are
    // escaped.
    result.name_anchors = {
        {0, "seg-0", 0, 0, AnchorStatus::Confident, 0.237f},
        {1, "seg-\"1\"", 3, std::nullopt, AnchorStatus::TooShort, std::nullopt},
        {2, "seg-2", 1, 1, AnchorStatus::Uncertain, 0.0f},
    };
    result.name_anchors.push_back({3, "é", 0, std::nullopt, AnchorStatus::Unavailable, std::nullopt});
    result.word_timings_used = true;
    // The timings are filled in but do not appear in the expected text, so this fails if they
    // start to be written.
    result.timings.total_s = 9.0;
    EXPECT_EQ(result_to_json(result),
              R"({"speakers":[{"start":0.0,"end":4.2,"speaker":0},{"start":65.0,"end":72.85,"speaker":1},)"
              R"({"start":1e16,"end":1.5e-7,"speaker":2}],"numSpeakers":3,"vadSkipped":0,"nameAnchors":[)"
              R"({"segmentIndex":0,"segmentId":"seg-0","wordIndex":0,"speaker":0,"outcome":"confident","margin":0.237},)"
              R"({"segmentIndex":1,"segmentId":"seg-\"1\"","wordIndex":3,"speaker":null,"outcome":"tooShort","margin":null},)"
              R"({"segmentIndex":2,"segmentId":"seg-2","wordIndex":1,"speaker":1,"outcome":"uncertain","margin":0.0},)"
              R"({"segmentIndex":3,"segmentId":"é","wordIndex":0,"speaker":null,"outcome":"unavailable","margin":null}],)"
              R"("wordTimingsUsed":true})");
}

} // namespace
} // namespace scribolant::diarization
