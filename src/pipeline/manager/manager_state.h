#pragma once
// The pipeline processes one meeting at a time. PipelineManagerState is the
// process-wide record of the run in progress: the session it belongs to, the
// stage it is in, its cancellation token and its processing priority.
//
// Each field sits behind its own lock, held for a few statements and never
// across a stage, an event emission or a wait for a child process. Where two
// are held at once, the active-session lock comes first and the stage or
// priority lock second, never the reverse. A holder that leaves by an
// exception releases its lock on the way out; the field is then used as that
// holder left it, and no operation refuses to work on that account.
//
// All functions here are safe from any thread.

#include "common/json/json.h"
#include "common/result.h"
#include "pipeline/manager/checkpoint.h"
#include "pipeline/manager/checkpoint_store.h"

#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace scribolant::pipeline {

// The rejection of a start or continue while another run holds the pipeline.
inline constexpr std::string_view pipeline_busy_text =
    "Er wordt al een vergadering verwerkt. U kunt notulen genereren zodra de huidige verwerking is afgerond.";

// One value behind its own mutex; reach it only through lock().
template <typename T>
class Guarded {
public:
    class Locked {
    public:
        explicit Locked(Guarded& guarded) : m_lock(guarded.m_mutex), m_value(guarded.m_value) {}
        T& operator*() { return m_value; }
        T* operator->() { return &m_value; }

    private:
        std::unique_lock<std::mutex> m_lock;
        T& m_value;
    };

    Locked lock() { return Locked(*this); }

private:
    std::mutex m_mutex;
    T m_value{};
};

struct PipelineManagerState {
    PipelineManagerState() = default;
    PipelineManagerState(const PipelineManagerState&) = delete;
    PipelineManagerState& operator=(const PipelineManagerState&) = delete;

    // The run slot: the session id of the run in progress, byte for byte as
    // the page gave it (not sanitised); none while no run holds the pipeline.
    Guarded<std::optional<std::string>> active_session;
    // "transcribing", "diarizing" or "summarizing" while the run is in that
    // stage; none before its first stage and once it has finished.
    Guarded<std::optional<std::string>> stage;
    // A copy of the most recent run's stop source (copies share one stop
    // state). It outlives its run and is replaced, not stopped, at the next
    // begin.
    Guarded<std::optional<std::stop_source>> cancel_token;
    // Of the run in progress, or of the last one.
    Guarded<ProcessingPriority> priority;  // Background at start-up

    // Which begin the claim belongs to. Taken only while the active-session
    // lock is held, so the session and its generation change together.
    struct Generations {
        std::uint64_t latest = 0;  // of the most recent begin
        std::uint64_t claim = 0;   // of the active session's begin; 0 when idle
    };
    Guarded<Generations> generations;
};

// One begin of a run: its stop source and its generation, which tells the
// run's own finish and stage changes apart from those of a run that was
// forcibly cleared and replaced.
struct RunClaim {
    std::stop_source stop;
    std::uint64_t generation = 0;
};

// ---- the run's side ------------------------------------------------------

// Claims the pipeline for one run: fails with pipeline_busy_text, changing
// nothing, while any session (the same one included) holds it; otherwise
// stores the session, then the priority, then a copy of a new stop source,
// each under its own lock, and returns that stop source for the run. The
// stage is left as it is.
Result<std::stop_source, std::string> pipeline_manager_begin_run(PipelineManagerState& state,
                                                                 std::string_view session_id,
                                                                 ProcessingPriority priority);

// As pipeline_manager_begin_run, with the generation of this begin.
Result<RunClaim, std::string> pipeline_manager_claim_run(PipelineManagerState& state, std::string_view session_id,
                                                         ProcessingPriority priority);

// The run's own release: only while the claim is still the one that
// `generation` made; a run whose claim was cleared (and perhaps given to a
// newer run, of the same meeting too) changes nothing. True when released.
bool pipeline_manager_finish_claim(PipelineManagerState& state, std::string_view session_id,
                                   std::uint64_t generation);

// The run's stage change: only while the claim is the one `generation`
// made. True when stored.
bool pipeline_manager_set_claim_stage(PipelineManagerState& state, std::uint64_t generation,
                                      std::optional<std::string_view> stage);

// False once a later begin has happened: the run of `generation` then no
// longer speaks for its meeting (no closing event, no checkpoint removal).
bool pipeline_manager_is_latest(PipelineManagerState& state, std::uint64_t generation);

// Releases the claim when `session_id` is the active session (byte for byte)
// and then clears the stage; otherwise changes nothing. The token and the
// priority stay. True when the claim was released.
bool pipeline_manager_finish_run(PipelineManagerState& state, std::string_view session_id);

// Asks the stored stop source, if any, to stop: the run in progress, or the
// finished one, which then has no effect. True when one was stored.
bool pipeline_manager_cancel_run(PipelineManagerState& state);

ProcessingPriority pipeline_manager_priority(PipelineManagerState& state);
void pipeline_manager_set_stage(PipelineManagerState& state, std::optional<std::string_view> stage);

// A copy of the active session id, taken under its lock.
std::optional<std::string> pipeline_manager_active_session(PipelineManagerState& state);

// Marks the pipeline idle for a forced clear of `session_id`: the active
// session and then the stage become none, each under its own lock, unless
// in the meantime another session has claimed the pipeline; that run keeps
// its claim and its stage. True when the manager is idle afterwards.
bool pipeline_manager_mark_idle(PipelineManagerState& state, std::string_view session_id);

// The commands' `priority` arguments (absent, or any text). A start runs in
// the foreground only when asked for exactly "foreground"; a continue runs
// in the background only when asked for exactly "background".
ProcessingPriority start_run_priority(const std::optional<std::string>& argument);
ProcessingPriority continue_run_priority(const std::optional<std::string>& argument);

// "foreground" / "background" as the router decodes them; nothing otherwise.
std::optional<ProcessingPriority> priority_from_json_name(std::string_view name);

// ---- the page's commands, after the authentication gate -------------------

// {"session_id", "stage" (text or null), "priority"} when `session_id` is the
// running meeting; null otherwise.
json::Value get_active_pipeline_info(PipelineManagerState& state, std::string_view session_id);

// Changes the priority of the running meeting; it reaches the run wherever
// the run next reads it. Fails with "Geen actieve pipeline" or "Pipeline
// draait voor sessie <active>, niet <session_id>".
Status<std::string> set_processing_priority(PipelineManagerState& state, std::string_view session_id,
                                            ProcessingPriority priority);

// The restart scan, passing over the running meeting: its id is copied under
// the active-session lock, which is released before the scan starts.
Result<json::Value, std::string> find_interrupted_pipelines(PipelineManagerState& state,
                                                            const UtcClock& clock = {});

} // namespace scribolant::pipeline
