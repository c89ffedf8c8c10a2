/*
 * Builds the error value a run ends with and turns its kind into a log text or a stage name.
 */
#include "pipeline/manager/pipeline_error.h"

#include <utility>

namespace scribolant::pipeline {

PipelineError PipelineError::transcription(std::string detail)
{
    return {Kind::Transcription, std::move(detail)};
}

PipelineError PipelineError::diarization(std::string detail)
{
    return {Kind::Diarization, std::move(detail)};
}

PipelineError PipelineError::summarization(std::string detail)
{
    return {Kind::Summarization, std::move(detail)};
}

PipelineError PipelineError::cancelled()
{
    // With the detail left empty, two cancellations compare equal.
    return {Kind::Cancelled, {}};
}

std::string PipelineError::display() const
{
    // There is no default label, so a compiler can warn when a new kind is missing here;
    // unhandled, it would read as a cancellation.
    switch (kind) {
    case Kind::Transcription:
        return "Transcriptie mislukt: " + detail;
    case Kind::Diarization:
        return "Sprekersherkenning mislukt: " + detail;
    case Kind::Summarization:
        return "Samenvatting mislukt: " + detail;
    case Kind::Cancelled:
        break;
    }
    return "Pipeline geannuleerd";
}

std::optional<std::string_view> PipelineError::failed_stage() const
{
    // "diarizing" and "summarizing" are also the texts run_pipeline compares resume_stage with, so
    // they must stay the same.
    switch (kind) {
    case Kind::Transcription:
        return "transcribing";
    case Kind::Diarization:
        return "diarizing";
    case Kind::Summarization:
        return "summarizing";
    case Kind::Cancelled:
        break;
    }
    return std::nullopt;
}

} // namespace scribolant::pipeline
