/*
 * Pins the wire form of the pipeline events. One test builds a payload for each listed event,
 * writes it as compact JSON and compares the text with a stored fixture, so a change in key order,
 * number format or null handling shows up as a difference. The same table ties each event name
 * constant to its fixture name. The other test covers the percentage that feeds the summarization
 * progress payload, including a zero total and the largest 32-bit counts.
 */
#include "pipeline/manager/events.h"
#include "support/sandbox.h"
#include "transcription/types/types.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace scribolant::pipeline {
namespace {

std::string golden(const std::string& name)
{
    return testing::read_file(testing::source_dir() / "tests/fixtures/pipeline/events" / (name + ".json"));
}

TEST(PipelineEvents, EveryPayloadMatchesItsGoldenFile)
{
    transcription::TranscriptSegment segment{"seg-0", 0.0, 1.5, "Goedemorgen allemaal.", "Spreker 1", false,
                                             std::vector<transcription::WordTiming>{{"Goedemorgen", 0.0, 0.8},
                                                                                    {"allemaal.", 0.8, 1.5}}};
    json::Value timeline = json::Value::object();
    timeline["speakers"] = json::Value::array({json::Value::object({{"start", 0.0}, {"end", 1.5}, {"speaker", 0}})});
    timeline["numSpeakers"] = 1;
    timeline["vadSkipped"] = false;
    timeline["nameAnchors"] = json::Value::array();
    timeline["wordTimingsUsed"] = true;
    const std::string id = "sessie-1";

    struct Case {
        std::string golden;
        std::string_view name;
        json::Value payload;
    };
    // Each fixture name does two jobs: it picks the file to compare with and is the source of the
    // expected event name, so a new row needs a fixture with a matching name.
    const std::vector<Case> cases = {
        {"stage_changed", event_names::stage_changed, stage_changed_payload(id, "transcribing", 0, std::nullopt)},
        {"transcription_progress", event_names::transcription_progress, transcription_progress_payload(id, 42)},
        {"transcription_complete", event_names::transcription_complete,
         transcription_complete_payload(id, transcription::to_json(std::vector{segment}))},
        {"diarization_progress", event_names::diarization_progress, diarization_progress_payload(id, 37, "embeddings")},
        {"diarization_complete", event_names::diarization_complete, diarization_complete_payload(id, timeline, 1)},
        {"awaiting_speaker_review", event_names::awaiting_speaker_review, speaker_review_payload(id, true)},
        {"summarization_progress", event_names::summarization_progress,
         summarization_progress_payload(id, summarization_progress_percent(2, 3), 2, 3)},
        {"summarization_complete", event_names::summarization_complete,
         summarization_complete_payload(id, json::Value::object({{"samenvatting", "Kort overleg."}}))},
        {"completed", event_names::completed, session_payload(id)},
        {"cancelled", event_names::cancelled, session_payload(id)},
        {"error", event_names::error, error_payload(id, "No speech detected in audio", "diarizing")},
        {"cpu_fallback", event_names::cpu_fallback, session_payload(id)},
    };
    for (const Case& c : cases) {
        const std::string expected = golden(c.golden);
        // Stops the test at an empty fixture, so that the cause is named instead of showing up as
        // a payload mismatch.
        ASSERT_FALSE(expected.empty()) << c.golden;
        EXPECT_EQ(json::write(c.payload, json::Style::Compact), expected) << c.golden;
        // Fixture names use underscores and event names use dashes: "stage_changed" has to become
        // "pipeline:stage-changed".
        std::string dashed = "pipeline:" + c.golden;
        std::replace(dashed.begin(), dashed.end(), '_', '-');
        EXPECT_EQ(c.name, dashed);
    }
}

TEST(PipelineEvents, SummarizationProgressIsAShareOfNinety)
{
    struct Case {
        std::uint32_t done, total, percent;
    };
    // A total of 0 gives 0 whatever was done, so nothing divides by zero. Fractions are cut off,
    // not rounded: 1 of 7 is 12.86 and gives 12. In the last row 4294967295 times 90 does not fit
    // in 32 bits, so a product taken in that width would miss the expected 90.
    for (const Case& c : std::vector<Case>{{0, 0, 0}, {5, 0, 0}, {0, 4, 0}, {1, 3, 30}, {2, 3, 60}, {3, 3, 90},
                                           {1, 7, 12}, {4294967295u, 4294967295u, 90}})
        EXPECT_EQ(summarization_progress_percent(c.done, c.total), c.percent) << c.done << "/" << c.total;
}

} // namespace
} // namespace scribolant::pipeline
