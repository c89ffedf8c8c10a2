#pragma once
// The diarization commands (diarize_audio, cancel_diarization,
// extract_log_mel_features) and the pool sharing the meeting pipeline uses
// too. The authentication gate is the caller's (the router's bindings);
// everything here runs on a router task thread and blocks it only to await
// the run, which itself goes to the blocking pool.

#include "common/json/json.h"
#include "common/result.h"
#include "diarization/commands/diarization_state.h"
#include "diarization/diagnostics/diar_diagnostics.h"
#include "diarization/run/run.h"
#include "diarization/types/types.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::pipeline_log {
struct PipelineLogState;
}

namespace scribolant::diarization {

// Whose lines acquire_ecapa_pool prints: the command's ("[Diarization]",
// with the pool size on reuse) or the meeting pipeline's ("[Pipeline]").
enum class PoolUser { Command, Pipeline };

// The cached pool when it was built from the same path, else a new pool
// that replaces the cache entry (a failed build leaves the entry). Logs the
// first-use, reuse or reload line.
Result<std::shared_ptr<const EcapaPool>, DiarizationError> acquire_ecapa_pool(DiarizationState& state,
                                                                              const std::string& model_path,
                                                                              PoolUser user = PoolUser::Command);

// Drops the cached pool when no run is in flight (prints what it released,
// or that it skipped the release).
void release_ecapa_pool(DiarizationState& state);

// Counts one run in flight for its lifetime.
class InFlightRun {
public:
    explicit InFlightRun(DiarizationState& state) : m_state(state) { ++m_state.in_flight; }
    ~InFlightRun() { --m_state.in_flight; }
    InFlightRun(const InFlightRun&) = delete;
    InFlightRun& operator=(const InFlightRun&) = delete;

private:
    DiarizationState& m_state;
};

// Runs run_diarization on the blocking pool and waits for it. A task that
// fails (it threw) ends as "ECAPA embedding failed: Diarization task
// panicked: " + what.
Result<DiarizationResult, DiarizationError> run_diarization_on_pool(DiarizationRunInput input);

// Stores the run's timings in the session's pipeline-log entry.
void store_diarization_timings(pipeline_log::PipelineLogState& log, const std::string& session_id,
                               const DiarizationTimings& timings);

// The neighbours a diarize_audio call reaches.
struct DiarizeAudioContext {
    std::function<void(const std::string& session_id)> begin_session_log_task;
    pipeline_log::PipelineLogState* pipeline_log = nullptr;  // optional
    SessionFileWriter write_report;                           // optional
    std::function<Result<std::string, DiarizationError>()> resolve_model;  // default: resolve_ecapa_model_path
    std::function<std::optional<std::uint64_t>()> available_memory_mib;     // default: /proc/meminfo
};

struct DiarizeAudioRequest {
    std::string session_id;
    std::vector<std::uint8_t> wav;
    std::vector<InputTranscriptSegment> segments;
    DiarizationConfig config;
};

// Runs one diarization on the blocking pool. The error is the text the page
// sees (DiarizationError::display()); a failed run stores no timings.
Result<DiarizationResult, std::string> diarize_audio(DiarizationState& state, const DiarizeAudioContext& context,
                                                     DiarizeAudioRequest request);

// Stops the session's running diarization; logs when there is none.
void cancel_diarization(DiarizationState& state, const std::string& session_id);

// Frames × 80 log-mel values as nested arrays, or the feature error's text.
Result<json::Value, std::string> extract_log_mel_features(const std::vector<float>& samples,
                                                          std::uint32_t sample_rate);

} // namespace scribolant::diarization
