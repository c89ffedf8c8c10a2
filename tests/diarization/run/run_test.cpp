/*
 * Checks how speaker labels end up on transcript lines, from two label helpers to whole
 * diarization runs. The helper tests use literal tables. The run tests read a WAV and its segment
 * JSON from the fixture directory, put them with a config and an embedding pool into one input
 * struct, alter that struct where a case needs it, and move it into run_diarization. What a run
 * did is read from its result, from the callbacks in the input, and from log lines caught by a
 * diag::Capture that must be alive before the run starts.
 */
#include "diarization/run/run.h"

#include "common/diag.h"
#include "common/json/json.h"
#include "diarization/ecapa/ecapa.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scribolant::diarization {
namespace {

TEST(LabelTimeline, InferenceTable)
{
    struct Case {
        std::string name;
        std::vector<SpeechSpan> spans;
        std::vector<std::size_t> kept;  // span indices that were embedded
        // Runs parallel to kept: entry i is the label of span kept[i]. In "first skipped", {1, 2}
        // with {1, 0} gives span 1 the label 1 and span 2 the label 0.
        std::vector<std::size_t> kept_labels;
        std::vector<std::size_t> expected;
    };
    // In "first skipped" no line comes before span 0, so it takes label 1 from the line after.
    // With nothing kept there is no label to pass on, and both spans fall back to 0.
    const std::vector<Case> cases = {
        // midpoints 1.0 | 2.65 | 4.0: the line after is nearer
        {"nearer after", {{0, 2}, {2.5, 2.8}, {3, 5}}, {0, 2}, {0, 1}, {0, 1, 1}},
        // midpoints 1.0 | 2.5 | 4.0: equal distance, the one before
        {"tie before", {{0, 2}, {2.35, 2.65}, {3, 5}}, {0, 2}, {0, 1}, {0, 0, 1}},
        {"first skipped", {{0, 0.3}, {1, 3}, {4, 6}}, {1, 2}, {1, 0}, {1, 1, 0}},
        // the second of two skipped lines takes the label just inferred
        {"two skipped", {{0, 2}, {2.1, 2.3}, {2.4, 2.6}, {10, 12}}, {0, 3}, {0, 1}, {0, 0, 0, 1}},
        {"nothing kept", {{0, 1}, {2, 3}}, {}, {}, {0, 0}},
    };
    for (const Case& c : cases) {
        std::vector<SpeechSpan> kept;
        // label_timeline is given spans and not indices, so the kept ones are copied out with
        // their exact times and in timeline order.
        for (std::size_t i : c.kept)
            kept.push_back(c.spans[i]);
        const TimelineLabels timeline = label_timeline(c.spans, kept, c.kept_labels);
        EXPECT_EQ(timeline.labels, c.expected) << c.name;
        // direct counts the labels that came from embedded spans, so inferred ones must not raise
        // it: 2 of the 4 spans in "two skipped".
        EXPECT_EQ(timeline.direct, c.kept.size()) << c.name;
    }
}

TEST(LabelDistribution, ByCountThenSpeaker)
{
    // Label 2 does not occur in the input but lies below the highest label, 3, so it is listed
    // with a count of 0. Label 1 comes first with three entries, then 0 with two and 3 with one.
    EXPECT_EQ(label_distribution(std::vector<std::size_t>{1, 0, 1, 3, 1, 0}), "[(1, 3), (0, 2), (3, 1), (2, 0)]");
    EXPECT_EQ(label_distribution(std::vector<std::size_t>{}), "[]");
}

// ---- runs on the stand-in speaker model ----------------------------------

std::vector<std::uint8_t> meeting_wav(const std::string& name = "meeting")
{
    const std::string bytes =
        testing::read_file(testing::source_dir() / "tests/fixtures/diarization/run" / (name + ".wav"));
    // The file comes back as a string of chars; building from its iterators converts each one to
    // the unsigned byte that the run input takes.
    return {bytes.begin(), bytes.end()};
}

std::vector<InputTranscriptSegment> meeting_segments(const std::string& name = "meeting")
{
    const std::string text =
        testing::read_file(testing::source_dir() / "tests/fixtures/diarization/run" / (name + "_segments.json"));
    auto node = json::parse(text);
    EXPECT_TRUE(node);
    auto segments = read_input_segments(*node);
    EXPECT_TRUE(segments);
    // ASSERT macros need a function returning void, so a refused segment file is recorded as a
    // failure above and the caller goes on with an empty list.
    return segments ? *segments : std::vector<InputTranscriptSegment>{};
}

// Each call builds a new pool. Tests with several runs call this once and give the same pointer to
// each input.
std::shared_ptr<const EcapaPool> pool()
{
    auto path = resolve_ecapa_model_path();
    EXPECT_TRUE(path) << path.error().display();
    auto built = create_ecapa_pool(*path, 2);
    EXPECT_TRUE(built) << built.error().display();
    // The pool is moved out of the result into shared ownership, so it lives until the last input
    // or test variable that holds it is gone.
    return std::make_shared<const EcapaPool>(std::move(built).value());
}

DiarizationRunInput meeting_input(std::shared_ptr<const EcapaPool> p)
{
    DiarizationRunInput input;
    input.wav = meeting_wav();
    input.segments = meeting_segments();
    // No speaker count is given, so the run has to find the number of voices by itself.
    input.config = pipeline_diarization_config(std::nullopt);
    input.pool = std::move(p);
    return input;
}

TEST(RunDiarization, MeetingGetsOneSpanPerSegmentAndAnAnchor)
{
    diag::Capture capture;
    // The run gets only a pointer to this counter, so it must outlive the call. It is read back
    // after the run has returned.
    std::atomic<std::uint32_t> progress{0};
    DiarizationRunInput input = meeting_input(pool());
    input.progress = &progress;
    input.session_id = "sessie-run";
    std::string written;
    // Reports success but without a path. The run must not take that for an error; it logs the
    // report as written=false, which is checked at the end.
    input.write_report = [&](std::string_view session, std::string_view, std::string_view data)
        -> Result<std::optional<std::filesystem::path>, std::string> {
        written = session;
        EXPECT_FALSE(data.empty());
        return std::optional<std::filesystem::path>();
    };
    // Copied before the input is moved into the run, because the times are needed afterwards for
    // the comparison and a moved-from input no longer guarantees them.
    const auto segments = input.segments;
    auto result = run_diarization(std::move(input));
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->speakers.size(), segments.size());
    for (std::size_t i = 0; i < segments.size(); ++i) {
        EXPECT_EQ(result->speakers[i].start, segments[i].start);
        EXPECT_EQ(result->speakers[i].end, segments[i].end);
    }
    EXPECT_EQ(result->vad_skipped, 0u);
    EXPECT_TRUE(result->word_timings_used);
    ASSERT_FALSE(result->name_anchors.empty());
    EXPECT_EQ(result->name_anchors[0].segment_index, 0u);
    EXPECT_EQ(result->name_anchors[0].word_index, 0u);
    EXPECT_EQ(result->name_anchors[0].segment_id, "seg-0");
    EXPECT_EQ(result->timings.segments, segments.size());
    EXPECT_EQ(result->timings.speakers, result->num_speakers);
    EXPECT_EQ(progress.load(), 100u);
    // Two voices taking turns, each line with other words: one label per
    // voice, whatever was said. The run clusters and writes its report.
    EXPECT_EQ(result->num_speakers, 2u);
    // The numbers matter, not only that the voices differ: the first voice heard must be 0 and the
    // second 1, so the lines read 0, 1, 0, 1.
    for (std::size_t i = 0; i < result->speakers.size(); ++i)
        EXPECT_EQ(result->speakers[i].speaker, i % 2) << i;
    EXPECT_EQ(written, "sessie-run");
    EXPECT_TRUE(capture.contains("[DiarDiagnostics] Report written=false"));
    EXPECT_TRUE(capture.contains("[Diarization] After boundary_aware_reclass: "));
    EXPECT_TRUE(capture.contains("  ─────────────────────────"));
}

// A run that can read its audio again lets it go while it clusters: the same
// labels and name anchors as a run that holds it, the audio read once more
// for the name check, and a failed read ends the run with its text.
TEST(RunDiarization, AudioReadAgainForTheNameCheck)
{
    auto shared = pool();
    auto held = run_diarization(meeting_input(shared));
    ASSERT_TRUE(held) << held.error().display();

    int reads = 0;
    DiarizationRunInput input = meeting_input(shared);
    // The input still carries the WAV for the first pass, so only the later read goes through this
    // callback and the count has to end at exactly 1.
    input.reload_wav = [&]() -> Result<std::vector<std::uint8_t>, std::string> {
        ++reads;
        return meeting_wav();
    };
    auto again = run_diarization(std::move(input));
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(reads, 1);
    ASSERT_EQ(again->speakers.size(), held->speakers.size());
    for (std::size_t i = 0; i < held->speakers.size(); ++i)
        EXPECT_EQ(again->speakers[i].speaker, held->speakers[i].speaker) << i;
    ASSERT_EQ(again->name_anchors.size(), held->name_anchors.size());
    // Without this check two runs that both found no anchors would pass, as the loop below would
    // compare nothing.
    ASSERT_FALSE(held->name_anchors.empty());
    for (std::size_t i = 0; i < held->name_anchors.size(); ++i) {
        EXPECT_EQ(again->name_anchors[i].segment_id, held->name_anchors[i].segment_id) << i;
        EXPECT_EQ(again->name_anchors[i].outcome, held->name_anchors[i].outcome) << i;
    }

    DiarizationRunInput failing = meeting_input(shared);
    failing.reload_wav = []() -> Result<std::vector<std::uint8_t>, std::string> {
        return Err(std::string("Kan WAV niet lezen van audio.wav: weg"));
    };
    auto failed = run_diarization(std::move(failing));
    ASSERT_FALSE(failed);
    // The callback's own text comes through unchanged behind the prefix of the audio stage, the
    // same prefix that a broken WAV gets in the failures table.
    EXPECT_EQ(failed.error().display(), "Audio preprocessing failed: Kan WAV niet lezen van audio.wav: weg");
}

// Two voices taking turns and a third with two lines between them: the run
// finds all three, with the count and without it, however its clustering
// first grouped the two lines.
TEST(RunDiarization, AVoiceOfTwoLinesIsFound)
{
    auto shared = pool();
    const std::vector<std::size_t> voices = {0, 1, 0, 1, 2, 0, 1, 0, 1, 2, 0, 1};
    for (const std::optional<std::size_t> count : {std::optional<std::size_t>{}, std::optional<std::size_t>{3}}) {
        SCOPED_TRACE(count ? "count 3" : "no count");
        // Made anew for each pass, so a failed comparison prints the log of its own run and not
        // that of the other count.
        diag::Capture capture;
        DiarizationRunInput input;
        input.wav = meeting_wav("hidden_voice");
        input.segments = meeting_segments("hidden_voice");
        input.config = pipeline_diarization_config(count);
        input.pool = shared;
        auto result = run_diarization(std::move(input));
        ASSERT_TRUE(result) << result.error().display();
        ASSERT_EQ(result->speakers.size(), voices.size());
        std::vector<std::size_t> found;
        for (const SpeakerSegment& s : result->speakers)
            found.push_back(s.speaker);
        EXPECT_EQ(found, voices) << ::testing::PrintToString(capture.texts());
    }
}

TEST(RunDiarization, FailuresTable)
{
    auto shared = pool();
    struct Case {
        std::string name;
        // Edits a fresh and otherwise valid input, so the one change is what makes the run fail.
        std::function<void(DiarizationRunInput&)> change;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"not a WAV", [](DiarizationRunInput& in) { in.wav = {1, 2, 3}; }, "Audio preprocessing failed: "},
        {"no segments", [](DiarizationRunInput& in) { in.segments.clear(); }, "No speech detected in audio"},
        {"all short",
         [](DiarizationRunInput& in) {
             // Keeps each start and sets the length to 0.4 s, too short to embed. The segments are
             // still there, so this ends in the embedding error and not in "No speech detected".
             for (auto& s : in.segments)
                 s.end = s.start + 0.4;
         },
         "ECAPA embedding failed: No speech segments long enough for valid embedding extraction."},
        {"cancelled",
         [](DiarizationRunInput& in) {
             // The source is gone when the lambda returns, but the token shares its stop state,
             // and a request made before that stays visible to the run.
             std::stop_source stop;
             stop.request_stop();
             in.cancel = stop.get_token();
         },
         "Cancelled by user"},
    };
    for (const Case& c : cases) {
        diag::Capture capture;
        DiarizationRunInput input = meeting_input(shared);
        c.change(input);
        auto result = run_diarization(std::move(input));
        ASSERT_FALSE(result) << c.name;
        // Only the start of the message is compared, so the table can leave out the detail that
        // follows "Audio preprocessing failed: ".
        EXPECT_EQ(result.error().display().substr(0, c.error.size()), c.error) << c.name;
        // Each of these runs must end before it logs any extracted embeddings.
        EXPECT_FALSE(capture.contains("[Diarization] Extracted")) << c.name;
    }
}

TEST(RunDiarization, ChangeDetectionBlockSkipsNameAnchors)
{
    diag::Capture capture;
    DiarizationRunInput input = meeting_input(pool());
    ChangeDetectionParams block;
    block.window = 1.0;
    block.hop = 0.5;
    block.kappa = 3.0;
    block.min_turn = 1.0;
    // words is an optional that is read without a test, so this works only with a fixture in which
    // every segment has word timings.
    for (const auto& s : input.segments)
        for (const auto& w : *s.words)
            block.word_starts.push_back(w.start);
    input.config.change_detection = block;
    input.config.boundary_snap = BoundarySnapParams{{}, 0.5};
    auto result = run_diarization(std::move(input));
    ASSERT_TRUE(result) << result.error().display();
    // The segments do carry word timings, yet with a change detection block set the run must
    // report them as unused and make no name anchors.
    EXPECT_FALSE(result->word_timings_used);
    EXPECT_TRUE(result->name_anchors.empty());
    EXPECT_TRUE(capture.contains("[Diarization] Change detection: "));
    EXPECT_TRUE(capture.contains("[Diarization] Boundary snap: "));
}

} // namespace
} // namespace scribolant::diarization
