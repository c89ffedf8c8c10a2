#pragma once
// One meeting run: what it derives at its start, its input WAV, its flow
// (fresh, continue from diarization, continue to minutes) and the gate
// before the later stages. The stages themselves are behind PipelineStages,
// given at construction of the environment; a run reports to the page only
// through events.
//
// run_pipeline blocks its thread until the run ends: call it from the run
// task's own thread, never from a router worker.

#include "common/json/json.h"
#include "common/result.h"
#include "pipeline/manager/manager_state.h"
#include "pipeline/manager/pipeline_error.h"
#include "pipeline/manager/run_request.h"
#include "platform/power.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::pipeline_log {
struct PipelineLogState;
}
namespace scribolant::transcription {
struct TranscriptionState;
}
namespace scribolant::diarization {
struct DiarizationState;
}
namespace scribolant::summarization {
struct SummarizationState;
}

namespace scribolant::pipeline {

class PipelineStages;

// The application handle as a run holds it: shared handles of the states it
// reaches, event emission and the platform's power facilities. Copies share
// everything.
struct RunEnvironment {
    std::shared_ptr<PipelineManagerState> manager;
    std::shared_ptr<pipeline_log::PipelineLogState> pipeline_log;
    std::shared_ptr<transcription::TranscriptionState> transcription;
    std::shared_ptr<diarization::DiarizationState> diarization;
    std::shared_ptr<summarization::SummarizationState> summarization;
    std::shared_ptr<PipelineStages> stages;
    // Delivers one event to the page; a failed delivery is dropped.
    std::function<void(std::string_view name, const json::Value& payload)> emit;
    // The process-wide power request; none when the system refused.
    std::function<std::optional<platform::SleepPreventionGuard>()> acquire_power;
    std::function<bool()> on_battery;
};

// What the run carries from stage to stage.
struct RunState {
    PipelineRequest request;
    std::uint64_t generation = 0;  // of the claim this run holds
    std::stop_source stop;         // the run's token; the manager holds a copy
    ProcessingPriority start_priority = ProcessingPriority::Background;
    std::string safe_id;
    std::filesystem::path audio_path;  // the input WAV, once checked or written
    double audio_duration_s = 0.0;
    std::vector<transcription::TranscriptSegment> segments;
};

// The stages of a run. Each saves its checkpoints, sets the manager's stage
// through run_set_stage() and emits its events; the review stop and the
// completion release the claim through run_finish().
class PipelineStages {
public:
    virtual ~PipelineStages() = default;
    // Fresh runs: transcription to the segment list.
    virtual Result<std::vector<transcription::TranscriptSegment>, PipelineError> transcribe(RunEnvironment& env,
                                                                                            RunState& run) = 0;
    // Diarization of run.segments, ending at the speaker-review stop.
    virtual Status<PipelineError> diarize_to_review(RunEnvironment& env, RunState& run) = 0;
    // Minutes from run.segments, post-processing and completion.
    virtual Status<PipelineError> summarize_to_completion(RunEnvironment& env, RunState& run) = 0;
};

// Stages of subsystems not built yet: each fails with its stage's error and
// the unavailable text.
std::shared_ptr<PipelineStages> unavailable_stages();

// The environment over the process's power request and battery state; the
// state handles and `emit` are the caller's to fill.
RunEnvironment run_environment_defaults();

// ---- for the stages ---------------------------------------------------------

// Sets the manager's stage while the run still holds its claim; a run whose
// claim was cleared changes nothing. True when stored.
bool run_set_stage(RunEnvironment& env, const RunState& run, std::optional<std::string_view> stage);
// Releases the run's own claim (review stop, completion).
bool run_finish(RunEnvironment& env, const RunState& run);
// False once a newer run has begun (after a forced clear): the run then no
// longer speaks for its meeting, and saves no checkpoint of it.
bool run_is_current(RunEnvironment& env, const RunState& run);
// Sends an event of the run; a run that is no longer current sends nothing.
void run_emit(RunEnvironment& env, const RunState& run, std::string_view name, const json::Value& payload);

// ---- the run ------------------------------------------------------------------

// Runs one meeting to its end: success at the review stop or completion, or
// the stage error. The power request is held while it runs and released on
// every way out, an exception included.
Status<PipelineError> run_pipeline(RunEnvironment& env, RunState& run);

// (size − 44) / 32000 seconds for a file of at least 45 bytes; else 0.
double wav_duration_seconds(const std::filesystem::path& path);

// "None", or Some("<path>") with backslashes and quotes escaped.
std::string debug_optional_path(const std::optional<std::string>& path);

} // namespace scribolant::pipeline
