/*
 * Runs one meeting on the launcher's thread and turns whatever comes out of it, a returned error
 * or an exception, into a single outcome that close_run handles. start_run_task moves the
 * environment and run state into the launched body, which calls run_pipeline and then close_run.
 * Whether the run still holds its place is decided by its generation, which guards the checkpoint,
 * the events and the claim.
 */
#include "pipeline/manager/run_task.h"

#include "common/diag.h"
#include "pipeline/manager/checkpoint_store.h"
#include "pipeline/manager/events.h"

#include <exception>

namespace scribolant::pipeline {

namespace {

struct TaskLines {
    const char* cancelled;
    const char* failed;
};

TaskLines lines_of(RunTaskKind kind)
{
    if (kind == RunTaskKind::Continue)
        return {"[Pipeline] Summarization cancelled for ", "[Pipeline] Summarization failed for "};
    return {"[Pipeline] Pipeline cancelled for ", "[Pipeline] Pipeline failed for "};
}

// The error a run that threw is closed with: the stage the manager shows
// for this run, transcription before any.
PipelineError internal_error(RunEnvironment& env, const RunState& run, std::string_view what)
{
    std::string detail = "Interne fout: " + std::string(what);
    std::optional<std::string> stage;
    {
        // The session lock stays held while the claim and the stage are read. The stage counts
        // only if the claim carries this run's generation; otherwise it would be the stage of
        // another run, and the error falls through to transcription.
        auto active = env.manager->active_session.lock();
        if (active->has_value() && env.manager->generations.lock()->claim == run.generation)
            stage = *env.manager->stage.lock();
    }
    if (stage == "diarizing")
        return PipelineError::diarization(std::move(detail));
    if (stage == "summarizing")
        return PipelineError::summarization(std::move(detail));
    return PipelineError::transcription(std::move(detail));
}

} // namespace

void close_run(RunTaskKind kind, RunEnvironment& env, const RunState& run, const Status<PipelineError>& outcome)
{
    if (outcome)
        return;
    const std::string& session_id = run.request.session_id;
    const PipelineError& error = outcome.error();
    const TaskLines lines = lines_of(kind);
    // Checked once, ahead of the clean-up below. A replaced run still gets its line in the log but
    // returns before touching anything the newer run owns.
    const bool current = run_is_current(env, run);

    if (error.kind == PipelineError::Kind::Cancelled) {
        diag::out(lines.cancelled + session_id);
        if (!current)
            return;
        if (auto removed = checkpoint_remove(session_id); !removed)
            diag::err("[Pipeline] Failed to clear checkpoint on cancel: " + removed.error());
        run_emit(env, run, event_names::cancelled, session_payload(session_id));
        // The claim is given up last here, after the checkpoint is removed and the page told.
        pipeline_manager_finish_claim(*env.manager, session_id, run.generation);
        return;
    }

    diag::err(lines.failed + session_id + ": " + error.display());
    if (!current)
        return;
    run_emit(env, run, event_names::error,
             error_payload(session_id, error.detail, error.failed_stage().value_or("transcribing")));
    pipeline_manager_finish_claim(*env.manager, session_id, run.generation);
    if (auto removed = checkpoint_remove(session_id); !removed)
        diag::err("[Pipeline] Failed to clear checkpoint on error: " + removed.error());
}

void run_task_body(RunTaskKind kind, RunEnvironment env, RunState run, std::stop_token app_stop)
{
    // The application's exit stops the run as the shutdown handler would.
    std::stop_callback on_exit(app_stop, [stop = run.stop]() mutable { stop.request_stop(); });
    Status<PipelineError> outcome = Ok{};
    try {
        // A throw leaves outcome without a returned value, so both handlers fill it with an
        // internal error and the closing steps stay the same for each way out.
        outcome = run_pipeline(env, run);
    } catch (const std::exception& e) {
        outcome = Err(internal_error(env, run, e.what()));
    } catch (...) {
        outcome = Err(internal_error(env, run, "unknown exception"));
    }
    try {
        close_run(kind, env, run, outcome);
    } catch (const std::exception& e) {
        // Nothing may escape the task's thread.
        diag::err(std::string("[Pipeline] Run task clean-up failed: ") + e.what());
    }
}

void start_run_task(RunTaskKind kind, RunEnvironment env, RunState run, const RunLauncher& launch)
{
    // The lambda is mutable because it moves its captures into the body. It is good for one call;
    // a second would find them moved from.
    launch([kind, env = std::move(env), run = std::move(run)](std::stop_token app_stop) mutable {
        run_task_body(kind, std::move(env), std::move(run), app_stop);
    });
}

} // namespace scribolant::pipeline
