/*
 * Takes one summary request through to finished minutes, in an order where later steps rest on
 * earlier ones. Model choice and path lookup come first, so their errors return before the run is
 * registered or holds the guard. The registration's stop token then goes into the wait for the
 * guard and into the engine run, while the planned context size feeds both the server start and
 * the engine cache key. Once the guard is held, a failed engine creation and a finished run both
 * stop the server through it before returning. Figures gathered on the way go into the session's
 * pipeline log entry in stages, so a failed run still leaves what was known by then.
 */
#include "summarization/commands/summary_command.h"

#include "common/diag.h"
#include "common/utf8.h"
#include "pipeline_log/pipeline_log_state.h"
#include "summarization/commands/server_prep.h"
#include "summarization/deadline_resolve/deadline_resolve.h"
#include "summarization/qwen3/run.h"

#include <fmt/format.h>

#include <thread>

namespace scribolant::summarization {

namespace {

using Clock = std::chrono::steady_clock;

// Does nothing when the context has no pipeline log, so callers need no check of their own.
// generate_summary calls it at several stages, each change setting just the fields known at that
// point.
void update_log(const SummaryCommandContext& context, const std::string& session,
                const std::function<void(pipeline_log::PipelineLogEntry&)>& change)
{
    if (context.pipeline_log)
        pipeline_log::update_pipeline_log_entry(*context.pipeline_log, session, change);
}

std::string one_decimal(double seconds)
{
    return fmt::format("{:.1f}", seconds);
}

// Holds the summary back while whisper-cli children still occupy memory that llama-server needs.
// It reports no result to the caller: without transcription state or without children it returns
// at once, and otherwise it returns when the wait ends, whatever the outcome.
void wait_for_transcription(const SummaryCommandContext& context)
{
    if (!context.transcription)
        return;
    const auto children = running_whisper_children(*context.transcription);
    if (children.empty()) {
        diag::out("[Command] whisper-cli not active — memory available for llama-server");
        return;
    }
    for (const auto& child : children)
        diag::out("[Command] WARNING: whisper-cli still active for session: " + child.session_id + " (PID: " +
                  child.pid_text + ")");
    diag::out("[Command] WARNING: " + std::to_string(children.size()) +
              " whisper-cli process(es) still active when starting summarization");
    // A wait that ends without success is only logged. The summary then goes ahead with less free
    // memory instead of failing.
    if (wait_for_whisper_children(*context.transcription, context.whisper_limit, context.whisper_poll,
                                  context.shutdown))
        diag::out("[Command] whisper-cli terminated — confirmed no active processes");
    else
        diag::out("[Command] WARNING: whisper-cli still running after 30s timeout — proceeding anyway");
}

// The engine of the key, from the cache or made now (and kept, unless
// another call stored one meanwhile).
Result<SharedEngine, SummarizationError> cached_or_new_engine(SummarizationState& state,
                                                              const SummaryCommandContext& context,
                                                              const std::string& key,
                                                              const SummarizationConfig& config,
                                                              const SharedHandle& server)
{
    {
        // The lock covers the lookup alone and is dropped at the end of this block, so that
        // creating an engine does not hold up other users of the cache.
        std::lock_guard cache(state.engine_cache.mutex);
        if (auto found = state.engine_cache.engines.find(key); found != state.engine_cache.engines.end()) {
            diag::out("[Command]   Using cached engine (key: " + key + ")");
            return found->second;
        }
    }
    diag::out("[Command]   Creating new engine (key: " + key + ")");
    // On an error TRY returns here, before anything is stored, so a failed creation leaves no
    // entry behind and the next call with this key tries again.
    SharedEngine made = TRY(context.services.create_engine(config, server));
    std::lock_guard cache(state.engine_cache.mutex);
    // emplace leaves an existing entry alone. If two calls both missed the key and made an engine,
    // the second gets the first one's engine from place->second and its own is dropped, so both
    // end up sharing one.
    auto [place, inserted] = state.engine_cache.engines.emplace(key, made);
    return place->second;
}

} // namespace

// Joins what tells one cached engine from another, so a change of context size or a move between
// GPU and CPU leads to a different entry. With type "a", first path "/m", ctx 8192, no GPU and no
// id, the key is "a:/m:8192:cpu:none". Only the first model path counts, and an empty path list
// leaves that field empty.
std::string engine_cache_key(const SummarizationConfig& engine_config, std::uint32_t ctx, bool on_gpu,
                             const std::optional<std::string>& gpu_id)
{
    const std::string path = engine_config.model_paths.empty() ? std::string() : engine_config.model_paths.front();
    return engine_config.engine_type + ":" + path + ":" + std::to_string(ctx) + ":" + (on_gpu ? "gpu" : "cpu") + ":" +
           gpu_id.value_or("none");
}

Result<MeetingSummary, std::string> generate_summary(const std::shared_ptr<SummarizationState>& state_ptr,
                                                     const SummaryCommandContext& context, SummaryRequest request)
{
    // The plain reference serves the calls that need just the state; the shared pointer itself is
    // handed on only to acquire the guard.
    SummarizationState& state = *state_ptr;
    const std::string& session = request.session_id;
    if (context.begin_session_log_task)
        context.begin_session_log_task(session);
    diag::out("[Command] generate_summary");
    diag::out("[Command]   Session: " + session);
    diag::out("[Command]   Engine (requested): " + request.config.engine_type);
    diag::out("[Command]   Engine: " + request.config.engine_type);

    // The cleaned names are not put in the run request; they are kept for the post-processing
    // after the engine has finished.
    const std::vector<std::string> speaker_names = clean_speaker_names(request.speaker_names);
    diag::out("[Command]   Speaker names: " + std::to_string(speaker_names.size()));
    PromptOptions options;
    options.recording_date = clean_recording_date(request.recording_date);
    if (options.recording_date)
        diag::out("[Command]   Recording date: " + *options.recording_date);
    options.custom_instructions = clean_custom_instructions(request.custom_instructions);
    options.sections = request.sections;
    diag::out("[Command]   Transcript segments: " + std::to_string(request.transcript.size()));

    const model_manifest::ModelSelection selection = TRY(context.services.select_model());
    const std::uint64_t ram_gb = context.installed_ram_gb;
    diag::out("[Command] Model selection: " + selection.model_id + " (reason: " + selection.reason +
              "), ctx=" + std::to_string(selection.ctx_size) + ", ngl=" + std::to_string(selection.ngl) +
              ", kv_cache=" + selection.kv_cache_type);

    // The order matters here: transcription children go first, then the low-memory pause, and only
    // then is available memory measured, so the logged figures describe what the server start will
    // find.
    wait_for_transcription(context);
    if (low_ram_pause_due(ram_gb)) {
        diag::out("[Command] Low RAM (" + std::to_string(ram_gb) +
                  "GB <= 8GB): waiting 3s for OS swap cleanup before llama-server start");
        // The result is not looked at. If shutdown cuts the pause short, the code goes on and the
        // stop takes effect through the registration below, which is built with the same token.
        pause_or_stopped(context.low_ram_pause, context.shutdown);
    }

    const bool whisper_alive = context.transcription && whisper_children_running(*context.transcription);
    // A missing probe and a probe without an answer both give 0, so 0 in the log can also mean
    // that the amount is unknown.
    const std::uint64_t available_mb =
        context.services.runtime->available_ram_mib ? context.services.runtime->available_ram_mib().value_or(0) : 0;
    diag::out(std::string("[Command] Memory at summary start: whisper_alive=") + (whisper_alive ? "true" : "false") +
              ", available_ram=" + std::to_string(available_mb) + "MB, total_ram=" + std::to_string(ram_gb) + "GB");
    update_log(context, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.whisper_process_alive_at_summary_start = whisper_alive;
        entry.system_available_ram_mb_at_summary_start = available_mb;
    });

    const std::string model_path = TRY(context.services.resolve_model_path(selection.model_id));
    SummarizationConfig engine_config = engine_config_for(request.config, selection.model_id, model_path);

    // Must exist before the guard is requested, because its token is what lets a cancellation end
    // that wait.
    SummaryRunRegistration registration(state, session, context.shutdown);  // an exit cancels the run too
    const std::stop_token stop = registration.token();
    options.terms = active_terms_or_none(context.word_terms);
    if (options.terms)
        diag::out("[Command] Word list: " + std::to_string(options.terms->size()) + " active terms loaded");

    const auto wait_start = Clock::now();
    // An empty guard means that the wait was stopped before this run got its turn. No server has
    // been started by then, so this path only gives up the registration and reports a
    // cancellation.
    std::optional<SummaryRunGuard> guard = acquire_summary_task_guard(state_ptr, stop);
    if (!guard) {
        registration.release();
        return Err(SummarizationError::user_cancelled().display());
    }
    // Counts only the time spent waiting for the guard; the earlier waits for transcription and
    // low memory are not part of it.
    const auto slot_wait_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wait_start).count());
    (void)engine_notes_take(state);

    const model_manifest::ModelManifest& manifest = *context.services.manifest;
    // The context size is planned from the transcript and the prompt options, so the options, word
    // terms included, have to be complete before this line.
    const PlannedContext planned = plan_run_context(selection, request.transcript, options, manifest.placement);
    const std::string gate_code = context.gate_code ? context.gate_code() : std::string("no_gpu");
    SharedHandle server =
        ensure_server_for_run(state, model_path, selection, gate_code, planned.ctx, context.services.runtime);

    bool on_gpu = false;
    std::int32_t ngl = selection.ngl;
    // Without a server handle, on_gpu stays false and ngl keeps the selected value. With one, the
    // actual placement decides: a CPU route logs ngl as -1, any other route logs the number of
    // layers in the plan.
    if (server) {
        const PlacementPlan plan = llama_state_snapshot(*server);
        on_gpu = plan.route != PlacementRoute::Cpu;
        ngl = on_gpu ? static_cast<std::int32_t>(plan.gpu_layers) : -1;
    }
    const std::string key = engine_cache_key(engine_config, planned.ctx, on_gpu, selection.gpu_id);
    auto engine_made = cached_or_new_engine(state, context, key, engine_config, server);
    // This path cleans up by hand what the normal end of the run does further down: it gives up
    // the registration, discards the engine notes and stops the server while the guard is still
    // held.
    if (!engine_made) {
        registration.release();
        (void)engine_notes_take(state);
        const StopReport report = stop_server_after_task(*guard);
        update_log(context, session, [&](pipeline_log::PipelineLogEntry& entry) {
            entry.ctx_fallback_status = report.ctx_fallback;
            entry.server_after_task = report.status;
        });
        return Err(engine_made.error().display());
    }
    SharedEngine engine = std::move(engine_made).value();
    diag::out("[Command]   Engine ID: " + engine->engine_id());
    diag::out("[Command]   Technical model: " + engine->technical_model());

    const std::uint64_t vram_mb = context.gpu_vram_mb ? context.gpu_vram_mb() : 0;
    update_log(context, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.summary_model = selection.model_id;
        entry.selection_reason = selection.reason;
        entry.ngl = ngl;
        // Both sizes are logged because they can differ: ctx_size comes from the model selection,
        // ctx_task is the size planned for this transcript.
        entry.ctx_size = selection.ctx_size;
        entry.vram_mb = vram_mb;
        entry.ctx_task = planned.ctx;
        if (planned.estimate) {
            entry.largest_call_tokens_est = planned.estimate->needed;
            entry.task_mode = planned.estimate->mode;
        }
        entry.slot_wait_ms = slot_wait_ms;
    });

    SummarizeRequest run_request;
    run_request.session_id = session;
    run_request.segments = request.transcript;
    run_request.custom_instructions = options.custom_instructions;
    run_request.sections = options.sections;
    run_request.recording_date = options.recording_date;
    run_request.terms = options.terms;

    const TranscriptDateSet date_phrases = collect_transcript_date_phrases(segment_texts(request.transcript));
    const auto run_start = Clock::now();
    // Only a starting value, needed because the result must outlive the block below; the run
    // overwrites it.
    Result<MeetingSummary, SummarizationError> result = Err(SummarizationError::user_cancelled());
    {
        // The lambda borrows local variables by reference, which holds only because the jthread is
        // joined at the end of this block. Its destructor requests a stop through notice_stop and
        // then waits. The fallback event can fire on this thread, so the callback must cope with
        // being called away from the thread of generate_summary.
        std::jthread notice([&state, &context, &session](std::stop_token notice_stop) {
            cpu_fallback_notice(
                state,
                [&] {
                    if (context.cpu_fallback_event)
                        context.cpu_fallback_event(true, session);
                },
                notice_stop, context.notice_poll);
        });
        result = summarize_with_fresh_start(state, context.services, *engine, engine_config, gate_code, run_request,
                                            stop, {}, "[Command]");
    }  // the notice ends with the run
    const double duration_s = std::chrono::duration<double>(Clock::now() - run_start).count();
    // Given up before the server is stopped, since the engine run that the token could cancel is
    // over.
    registration.release();

    // Comes before the check of the result, so that a failed or cancelled run also stops the
    // server and logs its duration, notes and server status.
    const StopReport report = stop_server_after_task(*guard);
    std::vector<std::string> notes = engine_notes_take(state);
    update_log(context, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.summary_duration_s = duration_s;
        entry.ctx_fallback_status = report.ctx_fallback;
        entry.server_after_task = report.status;
        entry.llama_server_notes = std::move(notes);
    });
    diag::out("[PipelineLog] DEBUG stored summary_duration_s=" + one_decimal(duration_s) + " for session " + session);

    if (!result) {
        const std::string text = result.error().display();
        diag::err("[Command] Summary failed after " + one_decimal(duration_s) + "s: " + text);
        return Err(text);
    }
    // After a successful run the page gets the final flag, true or false, whereas the notice
    // thread can only send true.
    if (context.cpu_fallback_event)
        context.cpu_fallback_event(state.cpu_fallback->load(), session);

    MeetingSummary minutes = std::move(result).value();
    // Changes the minutes in place, using the date phrases collected from the transcript before
    // the run. The counts logged below are therefore those after post-processing.
    const DeadlineStats deadlines =
        post_process_minutes(minutes, speaker_names, options.recording_date, date_phrases, "[Command]");
    update_log(context, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.deadline_eindcontrole = std::make_pair(deadlines.eind_datum, deadlines.eind_onbekend);
    });

    diag::out("[Command] Summary generated in " + one_decimal(duration_s) + "s");
    diag::out("[Command]   Summary: " + std::to_string(minutes.summary.size()) + " chars");
    diag::out("[Command]   Aanwezigen: " + std::to_string(minutes.metadata.aanwezigen.size()));
    diag::out("[Command]   Decisions: " + std::to_string(minutes.decisions.size()));
    diag::out("[Command]   Actions: " + std::to_string(minutes.action_items.size()));
    return minutes;
}

} // namespace scribolant::summarization
