#pragma once
// The error a meeting run ends with. The display text, with its Dutch
// prefix, is what the run tasks write in their failure lines; the page is
// sent the bare detail in its error event instead.

#include <optional>
#include <string>
#include <string_view>

namespace scribolant::pipeline {

struct PipelineError {
    // In this order; the order is the stage order of a run.
    enum class Kind { Transcription, Diarization, Summarization, Cancelled };

    Kind kind;
    // What the failing stage said; empty for Cancelled.
    std::string detail;

    static PipelineError transcription(std::string detail);
    static PipelineError diarization(std::string detail);
    static PipelineError summarization(std::string detail);
    static PipelineError cancelled();

    // "Transcriptie mislukt: <detail>", "Sprekersherkenning mislukt: ...",
    // "Samenvatting mislukt: ...", "Pipeline geannuleerd".
    std::string display() const;

    // The stage that failed as the page's error event names it
    // ("transcribing", "diarizing", "summarizing"); nothing for Cancelled,
    // which is reported as a cancellation instead.
    std::optional<std::string_view> failed_stage() const;

    bool operator==(const PipelineError&) const = default;
};

} // namespace scribolant::pipeline
