/*
 * Takes a run from its segment list to minutes with a local language model, and hands them to
 * complete_minutes. It first lets earlier memory users drain, then selects a model, registers the
 * run and waits for the summary slot; only then does it start the server, create the engine and
 * summarize. The log entry is filled along the way, so an early return still leaves what was known
 * by then. Once the slot is held, the registration is released before the server is stopped, on
 * failure as on success.
 */
#include "pipeline/manager/summarization_stage.h"

#include "common/child_stop.h"
#include "common/diag.h"
#include "pipeline/manager/completion.h"
#include "pipeline/manager/events.h"
#include "pipeline/manager/stage_steps.h"
#include "pipeline/manager/summary_estimate.h"
#include "pipeline/manager/transcription_stage.h"
#include "sidecar_stderr/sidecar_stderr.h"
#include "summarization/commands/run_lock.h"
#include "summarization/commands/server_prep.h"
#include "summarization/commands/summarization_state.h"
#include "summarization/deadline_resolve/deadline_resolve.h"
#include "summarization/qwen3/prompt_blocks.h"
#include "summarization/qwen3/run.h"

#include <fmt/format.h>

#include <chrono>
#include <thread>

namespace scribolant::pipeline {

namespace {

namespace sm = summarization;
using Clock = std::chrono::steady_clock;

// Copies only id, start, end, text and speaker, by position, so the order here must match the
// fields of the summarization type.
std::vector<sm::TranscriptSegment> summary_segments(const std::vector<transcription::TranscriptSegment>& segments)
{
    std::vector<sm::TranscriptSegment> out;
    out.reserve(segments.size());
    for (const auto& s : segments)
        out.push_back({s.id, s.start, s.end, s.text, s.speaker});
    return out;
}

// Names the sections that are switched on, in the fixed order of the table and not that of the
// map: with only decisions and summary on, the result is "summary,decisions". Absent flags go
// through selected_sections too.
std::string enabled_section_names(const std::optional<std::map<std::string, bool>>& sections)
{
    const sm::SectionFlags flags = sm::selected_sections(sections);
    const std::pair<bool, const char*> named[] = {
        {flags.summary, "summary"},       {flags.themas, "themas"},
        {flags.decisions, "decisions"},   {flags.action_items, "actionItems"},
        {flags.casuistiek, "casuistiek"}, {flags.attention_points, "attentionPoints"},
        {flags.open_questions, "openQuestions"},
    };
    std::string names;
    for (const auto& [on, name] : named)
        if (on)
            names += (names.empty() ? "" : ",") + std::string(name);
    return names;
}

// The server's captured standard error into the log entry, when there is a
// server; its lock is not held while the capture is read.
void record_server_stderr(RunEnvironment& env, const std::string& session)
{
    sm::SharedHandle server = sm::current_server_handle(*env.summarization);
    // Without a server or a capture the log fields keep what they had.
    if (!server || !server->stderr_capture)
        return;
    CapturedStderr captured = captured_stderr(*server->stderr_capture);
    update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.llama_stderr_lines = std::move(captured.lines);
        entry.llama_cuda_status = std::move(captured.cuda_status);
        entry.llama_stderr_capture_error = std::move(captured.error);
    });
}

} // namespace

Status<PipelineError> summarization_to_completion(const StageServices& services, RunEnvironment& env, RunState& run)
{
    const PipelineRequest& request = run.request;
    const std::string& session = request.session_id;
    sm::SummarizationState& state = *env.summarization;

    // Read once and used for the checkpoints and the hand-over of this stage, so a priority the
    // page changes later does not show in them.
    const ProcessingPriority priority = pipeline_manager_priority(*env.manager);
    save_checkpoint(env, run, stage::Summarizing{0, 0, {}}, priority);
    run_set_stage(env, run, "summarizing");
    run_emit(env, run, event_names::stage_changed,
             stage_changed_payload(session, "summarizing", std::nullopt, std::nullopt));

    // A transcription's whisper-cli may still hold its memory; the waits are
    // short and not cut by a cancellation.
    if (env.transcription &&
        !sm::wait_for_whisper_children(*env.transcription, services.whisper_limit, services.whisper_poll, {}))
        diag::out("[Pipeline] WARNING: whisper-cli still running after 30s, proceeding");
    // With no way to ask for the installed memory, the machine counts as having 8 GB.
    const std::uint64_t installed_gb = services.installed_ram_gb ? services.installed_ram_gb() : 8;
    if (sm::low_ram_pause_due(installed_gb)) {
        diag::out("[Pipeline] Low RAM: waiting 3s for swap cleanup");
        pause_or_stopped(services.low_ram_pause, {});
    }
    // Measured after the waits above, so the log tells whether whisper-cli outlived them and how
    // much memory was left when the summary began.
    const bool whisper_alive = env.transcription && sm::whisper_children_running(*env.transcription);
    // A missing probe and a failed reading both end up as 0 in the log.
    const std::uint64_t available = services.available_memory_mib ? services.available_memory_mib().value_or(0) : 0;
    update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.whisper_process_alive_at_summary_start = whisper_alive;
        entry.system_available_ram_mb_at_summary_start = available;
    });

    // Failures up to the registration can simply return: no slot is held and nothing has been
    // registered yet.
    auto selected = services.minutes.select_model();
    if (!selected)
        return Err(PipelineError::summarization("Model selection failed: " + selected.error()));
    const model_manifest::ModelSelection selection = std::move(selected).value();
    diag::out(fmt::format("[Pipeline] Model selection: {} (reason: {}), ctx={}, ngl={}, kv={}", selection.model_id,
                          selection.reason, selection.ctx_size, selection.ngl, selection.kv_cache_type));
    const std::uint64_t vram_mb = services.gpu_vram_mb ? services.gpu_vram_mb() : 0;
    update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.summary_model = selection.model_id;
        entry.selection_reason = selection.reason;
        entry.ngl = selection.ngl;
        entry.ctx_size = selection.ctx_size;
        entry.vram_mb = vram_mb;
    });
    auto model_path = services.minutes.resolve_model_path(selection.model_id);
    if (!model_path)
        return Err(PipelineError::summarization(model_path.error()));

    sm::SummarizationConfig base;
    // The selected context size goes into the base configuration before engine_config_for derives
    // the engine's from it.
    base.max_context_length = selection.ctx_size;
    const sm::SummarizationConfig engine_config = sm::engine_config_for(base, selection.model_id, *model_path);
    const std::vector<sm::TranscriptSegment> segments = summary_segments(run.segments);

    // An estimate for the log only, made from the selection; the context for the server is planned
    // later, once the slot is held.
    const SummaryLogEstimate estimate =
        summary_log_estimate(selection.model_id, selection.ctx_size, segments, request.custom_instructions);
    update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.enabled_sections = enabled_section_names(request.summary_sections);
        entry.custom_instructions = request.custom_instructions.has_value();
        entry.segments_total = segments.size();
        entry.chunking_mode = estimate.mode;
        entry.chunk_count = estimate.chunk_count;
    });

    // The parts of the hand-over that depend on the segments alone are gathered before the engine
    // runs; the minutes and the fallback flag follow at the end.
    MinutesHandOver handed;
    handed.attendees = attendee_list(segments);
    handed.date_phrases = sm::collect_transcript_date_phrases(sm::segment_texts(segments));
    handed.priority = priority;

    // Built on the run's own stop token. From here on the slot wait and the engine run watch the
    // registration's token instead.
    sm::SummaryRunRegistration registration(state, session, run.stop.get_token());
    const std::stop_token stop = registration.token();
    sm::PromptOptions options;
    options.custom_instructions = request.custom_instructions;
    options.sections = request.summary_sections;
    options.recording_date = request.recording_date;
    options.terms = sm::active_terms_or_none(services.word_terms);
    if (options.terms)
        diag::out(fmt::format("[Pipeline] Word list: {} active terms loaded", options.terms->size()));

    const auto wait_start = Clock::now();
    // A task guard: dropped on an unforeseen way out, it still stops the
    // server and gives the slot back from a task of its own.
    std::optional<sm::SummaryRunGuard> guard = sm::acquire_summary_task_guard(env.summarization, stop);
    // No guard means the wait for the slot ended without getting it, which is reported as a
    // cancellation. There is no server to stop yet, so only the registration is released.
    if (!guard) {
        registration.release();
        return Err(PipelineError::cancelled());
    }
    // Covers the wait for the slot alone; 1.5 seconds of waiting is logged as 1500.
    const auto slot_wait_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - wait_start).count());
    (void)sm::engine_notes_take(state);

    const sm::PlannedContext planned =
        sm::plan_run_context(selection, segments, options, services.minutes.manifest->placement);
    // Without a gate service the run is treated as "no_gpu".
    const std::string gate_code = services.gate_code ? services.gate_code() : std::string("no_gpu");
    update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.ctx_task = planned.ctx;
        if (planned.estimate) {
            entry.largest_call_tokens_est = planned.estimate->needed;
            entry.task_mode = planned.estimate->mode;
        }
        entry.slot_wait_ms = slot_wait_ms;
    });
    // May give back no handle. The engine is created all the same, and the log then keeps the ngl
    // of the selection.
    sm::SharedHandle server =
        sm::ensure_server_for_run(state, *model_path, selection, gate_code, planned.ctx, services.minutes.runtime);
    if (server) {
        const sm::PlacementPlan plan = sm::llama_state_snapshot(*server);
        // Replaces the selection's ngl in the log by what the server's plan says: 20 GPU layers
        // are logged as 20, a CPU route as -1.
        const std::int32_t ngl =
            plan.route != sm::PlacementRoute::Cpu ? static_cast<std::int32_t>(plan.gpu_layers) : -1;
        update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) { entry.ngl = ngl; });
    }

    auto made = services.minutes.create_engine(engine_config, server);
    // The slot is already held here, so this way out does its own clean-up: release the
    // registration, stop the server through the guard and log the report, in the same order as the
    // regular end.
    if (!made) {
        const std::string text = made.error().display();
        save_checkpoint(env, run, stage::Failed{"Summarizing", text}, priority);
        registration.release();
        const sm::StopReport report = sm::stop_server_after_task(*guard);
        update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
            entry.ctx_fallback_status = report.ctx_fallback;
            entry.server_after_task = report.status;
        });
        return Err(PipelineError::summarization(text));
    }
    sm::SharedEngine engine = std::move(made).value();

    sm::SummarizeRequest summarize;
    summarize.session_id = session;
    summarize.segments = segments;
    summarize.custom_instructions = options.custom_instructions;
    summarize.sections = options.sections;
    summarize.recording_date = options.recording_date;
    summarize.terms = options.terms;
    const std::function<void(std::uint64_t, std::uint64_t)> progress = [&](std::uint64_t done, std::uint64_t total) {
        // The payload takes 32-bit counts, so larger ones are held at 4294967295 instead of
        // wrapping around. The percentage is worked out from the held values.
        const auto d = static_cast<std::uint32_t>(std::min<std::uint64_t>(done, UINT32_MAX));
        const auto t = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
        run_emit(env, run, event_names::summarization_progress,
                 summarization_progress_payload(session, summarization_progress_percent(d, t), d, t));
    };

    // A starting value only: the call inside the block below assigns the real outcome, and it has
    // to be declared out here to outlive that block.
    Result<sm::MeetingSummary, sm::SummarizationError> result = Err(sm::SummarizationError::user_cancelled());
    const auto engine_start = Clock::now();
    {
        // The thread captures locals by reference, so it must end before they do. Leaving the
        // block destroys the jthread, which asks it to stop and joins it, also when summarizing
        // throws.
        std::jthread notice([&](std::stop_token notice_stop) {
            sm::cpu_fallback_notice(
                state,
                [&] {
                    if (services.cpu_fallback_event)
                        services.cpu_fallback_event(true, session, [&](std::string_view name, std::string_view id) {
                            run_emit(env, run, name, session_payload(id));
                        });
                },
                notice_stop, services.notice_poll);
        });
        result = sm::summarize_with_fresh_start(state, services.minutes, *engine, engine_config, gate_code, summarize,
                                                stop, progress, "[Pipeline]");
    }  // the notice task ends here

    // Read before the server is stopped, as it goes through the current server handle in the
    // state.
    record_server_stderr(env, session);
    // Cloned and not taken, so the same notes are still there for the take after the stop.
    const std::vector<std::string> events = sm::engine_notes_clone(state);
    if (!events.empty())
        update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) { entry.gpu_fallback_events = events; });
    registration.release();
    const sm::StopReport report = sm::stop_server_after_task(*guard);
    // Runs from engine_start to after the server stop, so it includes the stop but not the wait
    // for the slot or the start of the server.
    const double duration_s = std::chrono::duration<double>(Clock::now() - engine_start).count();
    // Takes the notes out of the state. Those left from before were thrown away right after the
    // slot was won, so these belong to this run.
    std::vector<std::string> launches = sm::engine_notes_take(state);
    update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.summary_duration_s = duration_s;
        entry.llama_server_notes = std::move(launches);
        entry.ctx_fallback_status = report.ctx_fallback;
        entry.server_after_task = report.status;
    });

    if (!result) {
        // A cancellation saves no Failed checkpoint and is passed on as such, so close_run sends
        // the cancelled event and not an error.
        if (result.error().kind == sm::SummarizationError::Kind::UserCancelled) {
            diag::out("[Pipeline] Summarization cancelled by user");
            return Err(PipelineError::cancelled());
        }
        const std::string text = result.error().display();
        diag::err(fmt::format("[Pipeline] Summarization failed after {:.1f}s: {}", duration_s, text));
        save_checkpoint(env, run, stage::Failed{"Summarizing", text}, priority);
        return Err(PipelineError::summarization(text));
    }
    handed.minutes = std::move(result).value();
    // Read after the engine has finished, so a fallback to the CPU during the run is seen.
    handed.cpu_fell_back = state.cpu_fallback->load();
    return complete_minutes(services, env, run, std::move(handed));
}

} // namespace scribolant::pipeline
