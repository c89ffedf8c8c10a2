#pragma once
// One diarization run: a meeting's WAV bytes and transcript lines become one
// speaker label per line, name anchors and the time spent per stage.
//
// Synchronous and long: callers run it on the blocking pool, never on a
// router thread. The line embeddings (and change-detection windows) run in
// parallel on oneTBB; results are gathered in span order. The token is only
// read, at fixed check points; the pool is borrowed for the call. Every line
// it logs goes to standard output and the diagnostic log.

#include "common/result.h"
#include "diarization/diagnostics/diar_diagnostics.h"
#include "diarization/types/types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace scribolant::diarization {

struct EcapaPool;

struct DiarizationRunInput {
    std::vector<std::uint8_t> wav;  // taken over by the run: kept as the signal or freed once decoded
    std::vector<InputTranscriptSegment> segments;
    DiarizationConfig config;
    std::stop_token cancel;
    std::shared_ptr<const EcapaPool> pool;
    std::atomic<std::uint32_t>* progress = nullptr;  // 0..100, optional
    std::optional<std::string> session_id;           // names the report ("unknown")
    SessionFileWriter write_report;                  // the session-log writer
    // The same WAV bytes again, for a run whose name check needs the audio
    // after clustering: with it the run lets its signal go while it clusters
    // and reads it back for the name check. Unset: the signal is held.
    std::function<Result<std::vector<std::uint8_t>, std::string>()> reload_wav;
};

// The result, or the error whose display() the caller hands on. A
// clustering pass that throws ends the run as "Clustering failed: " + what.
Result<DiarizationResult, DiarizationError> run_diarization(DiarizationRunInput input);

// One label per span: a span whose times match the next kept line (within
// 0.01 s) takes its label; every other span the label of the labelled span
// with the nearest midpoint (before on ties; 0 when none). `direct` counts
// the first kind.
struct TimelineLabels {
    std::vector<std::size_t> labels;
    std::size_t direct = 0;
};
TimelineLabels label_timeline(std::span<const SpeechSpan> spans, std::span<const SpeechSpan> kept,
                              std::span<const std::size_t> kept_labels);

// "[(0, 34), (1, 12)]": every speaker up to the largest, by count
// descending, equal counts in speaker order.
std::string label_distribution(std::span<const std::size_t> labels);

} // namespace scribolant::diarization
