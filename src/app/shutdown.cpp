/*
 * Stops the application's background work at exit in a fixed order. shutdown_steps_for binds the
 * registered states into callables, and on_run_event runs these on the calling thread, except the
 * llama-server and whisper-cli steps, which go through run_with_time_limit on threads of their
 * own. The pipeline is cancelled, with a pause after it, before the child processes are stopped,
 * so a run gets time to notice first. A state that cannot be looked up leaves its step empty, and
 * an empty step does nothing.
 */
#include "app/shutdown.h"

#include "app/application.h"
#include "backup/backup_import.h"
#include "platform/folders.h"
#include "audio_ingest/ingest_folder.h"
#include "common/diag.h"
#include "pipeline/manager/manager_state.h"
#include "summarization/commands/summarization_state.h"
#include "transcription/commands/transcription_state.h"
#include "wav_export/wav_export.h"
#include "wav_export/wav_export_state.h"

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace scribolant::app {

namespace {

template <typename T>
std::shared_ptr<T> state_of(Application& app)
{
    auto state = app.states().get<T>("state", "shutdown");
    return state ? *state : nullptr;
}

void run_limited(const LimitedStep& step, std::chrono::milliseconds limit, std::string_view name)
{
    // An absent step counts as finished in time, so it too is reported complete.
    if (run_with_time_limit(step, limit))
        diag::out("[Shutdown] " + std::string(name) + " cleanup complete");
    else
        diag::err("[Shutdown] " + std::string(name) + " cleanup timed out (Job Object will handle)");
}

} // namespace

bool run_with_time_limit(const LimitedStep& step, std::chrono::milliseconds limit)
{
    if (!step)
        return true;
    // Owned jointly with the thread, which may outlive this call.
    struct Shared {
        std::stop_source stop;
        std::promise<void> done;
    };
    auto shared = std::make_shared<Shared>();
    std::future<void> done = shared->done.get_future();
    std::thread worker([shared, step] {
        try {
            step(shared->stop.get_token());
        } catch (...) {
            // A failing stop counts as finished; what it left dies with us.
        }
        // Reached after a throw as well; without it a failed step would look like one that ran out
        // of time.
        shared->done.set_value();
    });
    if (done.wait_for(limit) == std::future_status::ready) {
        worker.join();
        return true;
    }
    // The stop is requested only after the limit, so up to then a step sees an unset token.
    // Detaching is required: destroying a joinable std::thread ends the program.
    shared->stop.request_stop();
    worker.detach();
    return false;
}

void shutdown_stop_llama_server(summarization::SummarizationState& state, std::stop_token stop)
{
    // Held for the whole stop, so other code taking this mutex cannot replace the server
    // meanwhile.
    std::lock_guard lock(state.server_mutex);
    if (!state.server)
        return;
    diag::out("[Shutdown] Stopping llama-server...");
    state.server->stop(stop);
    diag::out("[Shutdown] llama-server stopped");
}

void shutdown_kill_whisper(transcription::TranscriptionState& state, std::stop_token stop)
{
    // Locks go map first, then slot; code taking them the other way round could deadlock with
    // this. The map stays locked until the function returns.
    std::lock_guard map_lock(state.children_mutex);
    std::vector<std::string> sessions;
    for (const auto& entry : state.children)
        sessions.push_back(entry.first);
    for (const std::string& session : sessions) {
        auto found = state.children.find(session);
        if (found == state.children.end() || !found->second)
            continue;
        std::lock_guard slot_lock(found->second->mutex);
        auto& child = found->second->child;
        if (!child)
            continue;
        // An ended child may already be reaped; its number then names
        // nothing of ours and is not shown.
        const bool ended = child->try_wait().has_value();
        diag::out("[Shutdown] Killing whisper-cli PID " + (ended ? std::string("exited") : std::to_string(child->pid())) +
                  " (session: " + session + ")");
        // The hour is only a ceiling: the token is there to end the wait when run_with_time_limit
        // gives up, after 3000 ms by default. Nothing is waited for when the kill fails.
        if (!ended && child->kill_tree())
            (void)child->wait_for(std::chrono::hours(1), stop);
        // After a stop the remaining sessions are left as they are and the map is not emptied.
        if (stop.stop_requested())
            return;
    }
    state.children.clear();
}

ShutdownSteps shutdown_steps_for(Application& app)
{
    ShutdownSteps steps;
    // The closures over a state hold a shared handle, so the state outlives the application if a
    // timed-out step is still using it.
    if (auto wav = state_of<wav_export::WavExportState>(app))
        steps.abort_wav_export = [wav] { wav_export::abort_wav_export_on_exit(*wav); };
    steps.abort_ingests_and_remove_root = [] { audio_ingest::abort_ingests_and_remove_root(); };
    steps.cleanup_own_restore_files = [] {
        if (auto root = platform::temp_dir())
            backup::cleanup_own_restore_files(*root / "restore");
    };
    if (auto manager = state_of<pipeline::PipelineManagerState>(app))
        steps.cancel_pipeline = [manager] { return pipeline::pipeline_manager_cancel_run(*manager); };
    if (auto summarization = state_of<summarization::SummarizationState>(app))
        steps.stop_llama_server = [summarization](std::stop_token stop) { shutdown_stop_llama_server(*summarization, stop); };
    if (auto transcription = state_of<transcription::TranscriptionState>(app))
        steps.kill_whisper = [transcription](std::stop_token stop) { shutdown_kill_whisper(*transcription, stop); };
    steps.sleep = [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); };
    return steps;
}

void on_run_event(RunEvent event, const ShutdownSteps& steps)
{
    if (event != RunEvent::Exit)
        return;
    if (steps.abort_wav_export)
        steps.abort_wav_export();
    diag::out("[Shutdown] App exit — cleaning up sidecar processes...");
    if (steps.abort_ingests_and_remove_root)
        steps.abort_ingests_and_remove_root();
    if (steps.cleanup_own_restore_files)
        steps.cleanup_own_restore_files();
    if (steps.cancel_pipeline && steps.cancel_pipeline())
        diag::out("[Shutdown] Pipeline cancel token triggered");
    // The pause is made even when no pipeline ran. With the default timings the waits from here on
    // add up to about 500 + 3000 + 3000 = 6500 ms at most.
    if (steps.sleep)
        steps.sleep(steps.timings.pause_after_cancel);
    run_limited(steps.stop_llama_server, steps.timings.llama_server_limit, "llama-server");
    run_limited(steps.kill_whisper, steps.timings.whisper_limit, "whisper-cli");
    diag::out("[Shutdown] Sidecar cleanup complete");
}

} // namespace scribolant::app
