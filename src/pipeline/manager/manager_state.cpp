/*
 * Keeps the record of the one run that may hold the pipeline and decides who may change it. A
 * claim fills the session slot and draws a new generation number; stage changes and releases made
 * with that number are refused once the claim has gone. The functions that take only a session id
 * compare the id alone. Locks are nested with the session slot first, and the generations are
 * touched only while that slot is held.
 */
#include "pipeline/manager/manager_state.h"

#include "common/diag.h"

#include <utility>

namespace scribolant::pipeline {

Result<RunClaim, std::string> pipeline_manager_claim_run(PipelineManagerState& state, std::string_view session_id,
                                                         ProcessingPriority priority)
{
    RunClaim claim;
    {
        auto active = state.active_session.lock();
        if (active->has_value())
            return Err(std::string(pipeline_busy_text));
        *active = std::string(session_id);
        auto generations = state.generations.lock();
        // Counting up before use makes the first claim 1, which leaves 0 free to mean idle. After
        // three begins both numbers are 3; a release sets claim to 0 but leaves latest at 3.
        claim.generation = ++generations->latest;
        generations->claim = claim.generation;
    }
    // Never two of the manager's locks at once here: a reader between these
    // steps sees the new session with the previous priority and token.
    *state.priority.lock() = priority;
    *state.cancel_token.lock() = claim.stop;
    return claim;
}

// Drops the generation, so its caller can release only by session id, through
// pipeline_manager_finish_run.
Result<std::stop_source, std::string> pipeline_manager_begin_run(PipelineManagerState& state,
                                                                 std::string_view session_id,
                                                                 ProcessingPriority priority)
{
    auto claim = TRY(pipeline_manager_claim_run(state, session_id, priority));
    return claim.stop;
}

bool pipeline_manager_finish_run(PipelineManagerState& state, std::string_view session_id)
{
    {
        auto active = state.active_session.lock();
        if (!active->has_value() || **active != session_id)
            return false;
        active->reset();
        state.generations.lock()->claim = 0;
    }
    state.stage.lock()->reset();
    return true;
}

bool pipeline_manager_finish_claim(PipelineManagerState& state, std::string_view session_id,
                                   std::uint64_t generation)
{
    {
        auto active = state.active_session.lock();
        auto generations = state.generations.lock();
        // The id alone is not enough when a meeting is restarted. Say a run holds generation 4, is
        // force-cleared (claim 0) and the same meeting begins again as 5: the old run's finish
        // still matches the id, but 4 is not 5, so the new claim stays.
        if (!active->has_value() || **active != session_id || generations->claim != generation)
            return false;
        active->reset();
        generations->claim = 0;
    }
    state.stage.lock()->reset();
    return true;
}

bool pipeline_manager_set_claim_stage(PipelineManagerState& state, std::uint64_t generation,
                                      std::optional<std::string_view> stage)
{
    auto active = state.active_session.lock();
    // The generations' lock is a temporary that ends with this condition, so only the session and
    // stage locks are held during the store.
    if (!active->has_value() || state.generations.lock()->claim != generation)
        return false;
    // Stage under the session lock: a forced clear cannot slip in between
    // the check and the store.
    auto stored = state.stage.lock();
    if (stage)
        *stored = std::string(*stage);
    else
        stored->reset();
    return true;
}

bool pipeline_manager_is_latest(PipelineManagerState& state, std::uint64_t generation)
{
    auto lock_order = state.active_session.lock();  // the generations' lock is taken second
    // Compares with latest, not claim, because a release zeroes claim. A run that has already
    // freed the slot is therefore still the latest until another one begins, and can go on to
    // report its end.
    return state.generations.lock()->latest == generation;
}

bool pipeline_manager_cancel_run(PipelineManagerState& state)
{
    auto token = state.cancel_token.lock();
    if (!token->has_value())
        return false;
    (*token)->request_stop();
    return true;
}

ProcessingPriority pipeline_manager_priority(PipelineManagerState& state)
{
    return *state.priority.lock();
}

void pipeline_manager_set_stage(PipelineManagerState& state, std::optional<std::string_view> stage)
{
    // The text is copied before the lock is taken, so the lock covers just a move, and a failed
    // allocation leaves the old stage in place. Unlike pipeline_manager_set_claim_stage, no claim
    // is checked.
    std::optional<std::string> copy;
    if (stage)
        copy = std::string(*stage);
    *state.stage.lock() = std::move(copy);
}

std::optional<std::string> pipeline_manager_active_session(PipelineManagerState& state)
{
    return *state.active_session.lock();
}

bool pipeline_manager_mark_idle(PipelineManagerState& state, std::string_view session_id)
{
    {
        // An already empty slot passes the check below: the resets then change nothing and the
        // answer is true.
        auto active = state.active_session.lock();
        // A forced clear takes a while between its look at the slot and this
        // reset; a run that claimed the pipeline meanwhile must stay
        // registered, or a second meeting would run unseen beside it.
        if (active->has_value() && **active != session_id)
            return false;
        active->reset();
        state.generations.lock()->claim = 0;
    }
    state.stage.lock()->reset();
    return true;
}

ProcessingPriority start_run_priority(const std::optional<std::string>& argument)
{
    // An absent optional equals no text, so absent, "Foreground" and "" all give Background.
    return argument == "foreground" ? ProcessingPriority::Foreground : ProcessingPriority::Background;
}

ProcessingPriority continue_run_priority(const std::optional<std::string>& argument)
{
    // The mirror image: absent or unknown text gives Foreground.
    return argument == "background" ? ProcessingPriority::Background : ProcessingPriority::Foreground;
}

std::optional<ProcessingPriority> priority_from_json_name(std::string_view name)
{
    // Compared with the names the writer uses, so reading and writing cannot drift apart. The
    // match is exact, case included.
    if (name == priority_json_name(ProcessingPriority::Foreground))
        return ProcessingPriority::Foreground;
    if (name == priority_json_name(ProcessingPriority::Background))
        return ProcessingPriority::Background;
    return std::nullopt;
}

json::Value get_active_pipeline_info(PipelineManagerState& state, std::string_view session_id)
{
    std::optional<std::string> stage;
    ProcessingPriority priority;
    {
        auto active = state.active_session.lock();
        if (!active->has_value() || **active != session_id)
            return json::Value(nullptr);
        // Stage and priority are read while the session is held, so they
        // belong to this run and not to one that claims the slot next.
        stage = *state.stage.lock();
        priority = *state.priority.lock();
    }

    // Built from the copies after the session lock is released, so making the JSON holds up no
    // other thread.
    json::Value info = json::Value::object();
    info["session_id"] = std::string(session_id);
    info["stage"] = stage ? json::Value(*stage) : json::Value(nullptr);
    info["priority"] = std::string(priority_json_name(priority));
    return info;
}

// Both refusals come before the write, so a rejected request leaves the priority as it was.
// Setting the value it already has succeeds and is logged like a change.
Status<std::string> set_processing_priority(PipelineManagerState& state, std::string_view session_id,
                                            ProcessingPriority priority)
{
    {
        auto active = state.active_session.lock();
        if (!active->has_value())
            return Err(std::string("Geen actieve pipeline"));
        if (**active != session_id)
            return Err("Pipeline draait voor sessie " + **active + ", niet " + std::string(session_id));
    }

    ProcessingPriority old;
    {
        // The old value is read and replaced under one lock, so the log line names the priority
        // this call really replaced.
        auto stored = state.priority.lock();
        old = *stored;
        *stored = priority;
    }
    diag::out("[Pipeline] Priority changed: " + std::string(priority_debug_name(old)) + " \u2192 " +
              std::string(priority_debug_name(priority)) + " for " + std::string(session_id));
    return Ok{};
}

Result<json::Value, std::string> find_interrupted_pipelines(PipelineManagerState& state, const UtcClock& clock)
{
    // The active id is a copy, so a run that begins during the scan is not passed over on its
    // account.
    return find_interrupted_pipelines(pipeline_manager_active_session(state), clock);
}

} // namespace scribolant::pipeline
