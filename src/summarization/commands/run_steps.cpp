/*
 * Holds the steps that summary runs share: cleaning request fields, waiting for whisper children,
 * planning the context, running the engine and correcting the minutes. Planning feeds the server
 * launch, and the server handle feeds the engine, so those steps have a fixed order. When an
 * engine reports itself retired during a run, the whole chain is rebuilt once from a new model
 * selection and the request starts over.
 */
#include "summarization/commands/run_steps.h"

#include "common/diag.h"
#include "common/utf8.h"
#include "config/model_paths.h"
#include "summarization/commands/server_prep.h"
#include "summarization/owner_fix/owner_fix.h"
#include "summarization/spelling/spelling.h"
#include "transcription/commands/transcription_state.h"

#include <fmt/format.h>

#include <mutex>

namespace scribolant::summarization {

std::vector<std::string> clean_speaker_names(const std::optional<std::vector<std::string>>& names)
{
    std::vector<std::string> cleaned;
    if (!names)
        return cleaned;
    // The cap counts entries looked at, not names kept: 60 names with 10 blank ones among the
    // first 50 give 40.
    const std::size_t looked_at = std::min<std::size_t>(names->size(), 50);
    for (std::size_t i = 0; i < looked_at; ++i) {
        // Trimmed before the cut, so leading blanks do not use up the 200.
        std::string name(utf8::take_scalars(utf8::trim((*names)[i]), 200));
        if (!name.empty())
            cleaned.push_back(std::move(name));
    }
    return cleaned;
}

std::optional<std::string> clean_recording_date(const std::optional<std::string>& date)
{
    if (!date)
        return std::nullopt;
    // Not trimmed, unlike the custom instructions: a date of only spaces is kept, while
    // instructions of only spaces become absent.
    std::string cut(utf8::take_scalars(*date, 50));
    if (cut.empty())
        return std::nullopt;
    return cut;
}

std::optional<std::string> clean_custom_instructions(const std::optional<std::string>& instructions)
{
    if (!instructions)
        return std::nullopt;
    std::string cut(utf8::take_scalars(utf8::trim(*instructions), 500));
    if (cut.empty())
        return std::nullopt;
    return cut;
}

std::vector<WhisperChildReport> running_whisper_children(transcription::TranscriptionState& state)
{
    std::vector<WhisperChildReport> reports;
    std::lock_guard lock(state.children_mutex);
    for (const auto& [session, slot] : state.children) {
        // "locked" is the starting value and stays when the slot's own mutex is busy.
        WhisperChildReport report{session, "locked"};
        // Only tried, because waiting here would hold children_mutex and block everyone else who
        // needs the map.
        std::unique_lock child(slot->mutex, std::try_to_lock);
        if (child.owns_lock())
            report.pid_text = slot->child ? std::to_string(slot->child->pid()) : "no-process";
        reports.push_back(std::move(report));
    }
    return reports;
}

bool whisper_children_running(transcription::TranscriptionState& state)
{
    std::lock_guard lock(state.children_mutex);
    // Counts slots, so an entry without a process still counts as running.
    return !state.children.empty();
}

bool wait_for_whisper_children(transcription::TranscriptionState& state, std::chrono::milliseconds limit,
                               std::chrono::milliseconds poll, std::stop_token stop)
{
    // A steady clock keeps changes to the system time from stretching or shortening the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Looked at before the deadline, so a limit of 0 still gets one check. The pause is not
        // shortened to the time left: a limit of 1000 ms with a poll of 300 ms gives up at about
        // 1200 ms.
        if (!whisper_children_running(state))
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        // An interrupted pause returns the same false as a timeout, so a caller that needs the
        // difference has to look at its token.
        if (!pause_or_stopped(poll, stop))
            return false;
    }
}

bool low_ram_pause_due(std::uint64_t installed_gb)
{
    // Inclusive: 8 GB is due a pause, 9 GB is not.
    return installed_gb <= 8;
}

std::optional<std::vector<std::string>> active_terms_or_none(
    const std::function<Result<std::vector<std::string>, std::string>(std::size_t)>& word_terms)
{
    if (!word_terms)
        return std::nullopt;
    auto terms = word_terms(200);
    // An error and an empty list both become absent, so a failing word list never stops the
    // caller.
    if (!terms || terms->empty())
        return std::nullopt;
    return std::move(terms).value();
}

// The entry is built from m_source, so m_source must be initialised first. That order comes from
// the member declarations in the class, not from this list.
SummaryRunRegistration::SummaryRunRegistration(SummarizationState& state, std::string session_id,
                                               std::stop_token parent)
    : m_source(parent), m_entry(state.tokens.add(std::move(session_id), m_source.source()))
{
}

PlannedContext plan_run_context(const model_manifest::ModelSelection& selection,
                                const std::vector<TranscriptSegment>& transcript, const PromptOptions& options,
                                const model_manifest::PlacementConstants& constants)
{
    PlannedContext planned;
    planned.estimate = estimate_summary_context(selection.model_id, selection.ctx_size, transcript, options, constants);
    // A missing estimate is passed on as absent, leaving the planner with the selection's own
    // context size and the constants.
    planned.ctx = plan_summary_context(
        selection.ctx_size, planned.estimate ? std::optional<std::uint64_t>(planned.estimate->needed) : std::nullopt,
        constants);
    return planned;
}

RunServices default_run_services(std::function<Result<model_manifest::ModelSelection, std::string>()> select)
{
    RunServices services;
    services.select_model = std::move(select);
    services.resolve_model_path = [](const std::string& model_id) { return config::resolve_llm_model_path(model_id); };
    // Adapts the Qwen3 factory to the shared engine type and forwards its error unchanged.
    services.create_engine = [](const SummarizationConfig& config,
                                SharedHandle server) -> Result<SharedEngine, SummarizationError> {
        auto engine = create_qwen3_engine(config, std::move(server));
        if (!engine)
            return Err(std::move(engine).error());
        return SharedEngine(std::move(engine).value());
    };
    services.runtime = default_llama_runtime();
    // Keeps a pointer to the built-in manifest rather than a copy.
    services.manifest = &model_manifest::load_builtin_manifest();
    return services;
}

// Works on a copy, so the page's settings stay as they were. The context length is not adapted to
// the model here; fresh_start_after_retirement sets it afterwards.
SummarizationConfig engine_config_for(const SummarizationConfig& page_config, const std::string& model_id,
                                      const std::string& model_path)
{
    SummarizationConfig config = page_config;
    config.engine_type = model_id;
    config.model_paths = {model_path};
    return config;
}

// Selects again instead of reusing the old choice, since the outcome may differ by now; path,
// context, server and engine then all follow from the new selection. The first failing step ends
// the attempt.
Result<FreshStart, SummarizationError> fresh_start_after_retirement(SummarizationState& state,
                                                                     const RunServices& services,
                                                                     const SummarizationConfig& current,
                                                                     const std::vector<TranscriptSegment>& transcript,
                                                                     const PromptOptions& options,
                                                                     const std::string& gate_code)
{
    FreshStart start;
    auto selection = services.select_model();
    if (!selection)
        return Err(SummarizationError::inference_failed(std::move(selection).error()));
    start.selection = std::move(selection).value();
    auto path = services.resolve_model_path(start.selection.model_id);
    if (!path)
        return Err(SummarizationError::engine_retired("model-pad onbekend na vervanging"));
    start.config = engine_config_for(current, start.selection.model_id, *path);
    start.config.max_context_length = start.selection.ctx_size;
    start.context = plan_run_context(start.selection, transcript, options, services.manifest->placement);
    // The planned context must be known by now, because the server is prepared for that size. The
    // handle returned is the one the new engine gets.
    start.server =
        ensure_server_for_run(state, *path, start.selection, gate_code, start.context.ctx, services.runtime);
    auto engine = services.create_engine(start.config, start.server);
    if (!engine)
        return Err(SummarizationError::inference_failed(engine.error().display()));
    start.engine = std::move(engine).value();
    return start;
}

Result<MeetingSummary, SummarizationError> summarize_with_fresh_start(
    SummarizationState& state, const RunServices& services, const SummarizationEngine& engine,
    const SummarizationConfig& engine_config, const std::string& gate_code, const SummarizeRequest& request,
    std::stop_token stop, const SummaryProgress& progress, std::string_view tag)
{
    auto result = engine.summarize(request, stop, progress);
    // Success and every other kind of error go straight back; only a retired engine leads to a
    // second attempt.
    if (result || result.error().kind != SummarizationError::Kind::EngineRetired)
        return result;
    diag::out(fmt::format("{} WP-CF: engine-instantie geretireerd tijdens summarization — VERSE modelselectie + herwerf",
                          tag));
    // Rebuilt from the request, so the new context is planned for the same prompt additions.
    const PromptOptions options{request.custom_instructions, request.sections, request.recording_date, request.terms};
    auto fresh = TRY(
        fresh_start_after_retirement(state, services, engine_config, request.segments, options, gate_code));
    // The second result is final: if this engine is retired too, that error reaches the caller.
    // The request is passed in full, so nothing of the first attempt is reused.
    return fresh.engine->summarize(request, std::move(stop), progress);
}

// The steps edit the minutes in place and build on each other: the owner fix sees owners already
// matched against the attendees' names, and both see text after the spelling table. The deadline
// counts are logged here and also returned.
DeadlineStats post_process_minutes(MeetingSummary& minutes, const std::vector<std::string>& attendees,
                                   const std::optional<std::string>& recording_date,
                                   const TranscriptDateSet& date_phrases, std::string_view tag)
{
    apply_spelling_table(build_spelling_table(), minutes);
    const auto corrections = canonicalize_action_item_owners(build_speaker_name_set(attendees), minutes);
    if (!corrections.empty())
        diag::out(fmt::format("{} Speaker attribution corrections: {}", tag, corrections.size()));
    const OwnerFixCounts owners = fix_action_item_owners(minutes, attendees);
    const DeadlineStats deadlines = resolve_action_item_deadlines(minutes, recording_date, date_phrases);
    set_meeting_date(minutes, recording_date);
    diag::out(fmt::format("{} Eigenaar: onderwerp={} genoemde_naam={} conflict={}{}", tag, owners.onderwerp,
                          owners.genoemde_naam, owners.conflict, deadline_stats_text(deadlines)));
    // Replaces whatever attendance the minutes carried with the caller's list, unchanged.
    minutes.metadata.aanwezigen = attendees;
    return deadlines;
}

} // namespace scribolant::summarization
