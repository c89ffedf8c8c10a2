/*
 * Pins what a pipeline error tells its readers: one table runs an error of each kind through
 * display() and failed_stage(), and a second test reads the raw detail and kind. The display text
 * is a fixed Dutch prefix plus the detail, while the detail field keeps no prefix.
 */
#include "pipeline/manager/pipeline_error.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace scribolant::pipeline {
namespace {

struct ErrorCase {
    PipelineError error;
    std::string display;
    // Empty for a cancellation, which is not the failure of a stage.
    std::optional<std::string_view> failed_stage;
};

TEST(PipelineErrorTest, DisplayTextAndFailedStageOfEachVariant)
{
    const ErrorCase cases[] = {
        {PipelineError::transcription("whisper-cli exited with code 3"),
         "Transcriptie mislukt: whisper-cli exited with code 3", "transcribing"},
        {PipelineError::diarization("No speech detected in audio"),
         "Sprekersherkenning mislukt: No speech detected in audio", "diarizing"},
        {PipelineError::summarization("Model selection failed: te weinig geheugen"),
         "Samenvatting mislukt: Model selection failed: te weinig geheugen", "summarizing"},
        // An empty detail still gets its prefix: the line shows which stage failed.
        {PipelineError::summarization(""), "Samenvatting mislukt: ", "summarizing"},
        {PipelineError::cancelled(), "Pipeline geannuleerd", std::nullopt},
    };
    for (const ErrorCase& c : cases) {
        // Both checks share one loop, so the trace names the row that failed.
        SCOPED_TRACE(c.display);
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.failed_stage(), c.failed_stage);
    }
}

TEST(PipelineErrorTest, DetailStaysBareForTheErrorEvent)
{
    EXPECT_EQ(PipelineError::diarization("No speech detected in audio").detail, "No speech detected in audio");
    // A cancellation has an empty detail, as a failure may have too, so kind is what tells them
    // apart.
    EXPECT_EQ(PipelineError::cancelled().detail, "");
    EXPECT_EQ(PipelineError::cancelled().kind, PipelineError::Kind::Cancelled);
}

} // namespace
} // namespace scribolant::pipeline
