#pragma once
// The steps a summary run takes before and around its engine, shared by the
// page's generate_summary command and the meeting pipeline's summarize stage
// (each prints its own lines around them):
//
//   clean_*                      the page's inputs, limited and trimmed
//   running_whisper_children /   wait until a transcription's whisper-cli
//   wait_for_whisper_children    child has ended, so its memory is free
//   low_ram_pause_due            a short pause on small machines before the
//                                language model loads
//   register_summary_run         the run's token in the running-summary table
//   acquire_run_lock_or_cancel   (run_lock.h) one summary at a time
//   plan_run_context             the context the run needs
//   fresh_start_after_retirement a new selection, server and engine after the
//                                engine found its server retired
//   summarize_with_fresh_start   the engine's run, once more after that
//   post_process_minutes         the passes over the engine's minutes
//
// Everything here blocks only the calling thread; waits end at once when the
// given stop token fires.

#include "common/child_stop.h"
#include "common/result.h"
#include "common/session_stops.h"
#include "model_manifest/model_manifest.h"
#include "model_manifest/model_selection.h"
#include "summarization/commands/summarization_state.h"
#include "summarization/deadline_resolve/deadline_resolve.h"
#include "summarization/llama_server/llama_server.h"
#include "summarization/qwen3/budgets.h"
#include "summarization/qwen3/engine.h"
#include "summarization/qwen3/prompts.h"
#include "summarization/qwen3/run.h"
#include "summarization/settings/settings.h"
#include "summarization/types/segment.h"
#include "summarization/types/types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::transcription {
struct TranscriptionState;
}

namespace scribolant::summarization {

// ---- input cleaning --------------------------------------------------------
// Lengths are Unicode scalar values.

// The first 50 names, each trimmed and cut to 200 characters; empty ones dropped.
std::vector<std::string> clean_speaker_names(const std::optional<std::vector<std::string>>& names);
// The first 50 characters, untrimmed; empty counts as absent.
std::optional<std::string> clean_recording_date(const std::optional<std::string>& date);
// Trimmed, then the first 500 characters; empty counts as absent.
std::optional<std::string> clean_custom_instructions(const std::optional<std::string>& instructions);

// ---- a transcription still running -----------------------------------------

struct WhisperChildReport {
    std::string session_id;
    // The child's process id in decimal; "locked" when its slot is busy
    // right now; "no-process" when the slot holds no child.
    std::string pid_text;
};

// The registered whisper-cli children; each slot's lock is only tried.
std::vector<WhisperChildReport> running_whisper_children(transcription::TranscriptionState& state);
bool whisper_children_running(transcription::TranscriptionState& state);

// Polls every `poll` until no child is registered (true) or `limit` has
// passed or `stop` fired (false). The first look is immediate.
bool wait_for_whisper_children(transcription::TranscriptionState& state, std::chrono::milliseconds limit,
                               std::chrono::milliseconds poll, std::stop_token stop);

// ---- small machines ----------------------------------------------------------

// 8 GB installed or less (the pause itself: pause_or_stopped, child_stop.h).
bool low_ram_pause_due(std::uint64_t installed_gb);

// ---- word lists ----------------------------------------------------------------

// The terms of `word_terms(200)`; none when they cannot be read or there are none.
std::optional<std::vector<std::string>> active_terms_or_none(
    const std::function<Result<std::vector<std::string>, std::string>(std::size_t cap)>& word_terms);

// ---- registration ------------------------------------------------------------

// The run's cancellation token, stored under its session id in the
// running-summary table (replacing, not cancelling, an entry already there).
// Dropping it (or release()) removes the entry only while the entry is still
// this run's, so a newer run of the same session stays cancellable. The
// token also fires when `parent` does.
class SummaryRunRegistration {
public:
    SummaryRunRegistration(SummarizationState& state, std::string session_id, std::stop_token parent = {});
    std::stop_token token() const { return m_source.token(); }
    void release() { m_entry.release(); }

private:
    ChildStopSource m_source;
    SessionStopTable::Registration m_entry;
};

// ---- context -----------------------------------------------------------------

struct PlannedContext {
    std::uint32_t ctx = 0;
    std::optional<SummaryContextEstimate> estimate;
};

// The selection's context, lowered to what the estimated largest call needs
// (plus margin, in whole steps, at least the minimum) when there is an estimate.
PlannedContext plan_run_context(const model_manifest::ModelSelection& selection,
                                const std::vector<TranscriptSegment>& transcript, const PromptOptions& options,
                                const model_manifest::PlacementConstants& constants);

// ---- what a run reaches outside itself ---------------------------------------

using SharedEngine = std::shared_ptr<SummarizationEngine>;

struct RunServices {
    std::function<Result<model_manifest::ModelSelection, std::string>()> select_model;
    // A model id to its intact file: "LLM model niet gevonden." and the like.
    std::function<Result<std::string, std::string>(const std::string& model_id)> resolve_model_path;
    std::function<Result<SharedEngine, SummarizationError>(const SummarizationConfig& config, SharedHandle server)>
        create_engine;
    std::shared_ptr<const LlamaRuntime> runtime;
    const model_manifest::ModelManifest* manifest = nullptr;
};

// The model calls of the real world: selection over `select`, the checked
// model files, create_qwen3_engine, the built-in catalogue and runtime.
RunServices default_run_services(
    std::function<Result<model_manifest::ModelSelection, std::string>()> select);

// The engine configuration of a run: the page's, naming the selected model
// and its one file.
SummarizationConfig engine_config_for(const SummarizationConfig& page_config, const std::string& model_id,
                                      const std::string& model_path);

struct FreshStart {
    model_manifest::ModelSelection selection;
    SummarizationConfig config;
    PlannedContext context;
    SharedHandle server;  // null: the one-shot program path
    SharedEngine engine;
};

// After an EngineRetired result: a new selection (its failure becomes
// InferenceFailed), its model file (failure: EngineRetired "model-pad onbekend
// na vervanging"), a configuration with the new model and its context size,
// the context planned again, the server prepared with the gate code of the
// first attempt, and a new engine (its failure becomes InferenceFailed with
// the creation error's text). The new engine is the caller's alone.
Result<FreshStart, SummarizationError> fresh_start_after_retirement(SummarizationState& state,
                                                                     const RunServices& services,
                                                                     const SummarizationConfig& current,
                                                                     const std::vector<TranscriptSegment>& transcript,
                                                                     const PromptOptions& options,
                                                                     const std::string& gate_code);

// The engine's run of `request`. When the engine found its server retired:
// prints "<tag> WP-CF: engine-instantie geretireerd tijdens summarization —
// VERSE modelselectie + herwerf", makes a fresh start (with the request's
// transcript and prompt options, and `gate_code`) and runs the same request
// on its engine once; a failed fresh start is the result.
Result<MeetingSummary, SummarizationError> summarize_with_fresh_start(
    SummarizationState& state, const RunServices& services, const SummarizationEngine& engine,
    const SummarizationConfig& engine_config, const std::string& gate_code, const SummarizeRequest& request,
    std::stop_token stop, const SummaryProgress& progress, std::string_view tag);

// ---- after the engine --------------------------------------------------------

// The passes over the engine's minutes, in their fixed order: the spelling
// table, the action-item owners made canonical and then fixed against
// `attendees`, the deadlines resolved against the recording date and the
// transcript's date phrases, the meeting date; then `attendees` become the
// minutes' aanwezigen. Prints "<tag> Speaker attribution corrections: N"
// (only when there were any) and "<tag> Eigenaar: onderwerp=… genoemde_naam=…
// conflict=…" with the deadline counts. The counts are the caller's to log.
DeadlineStats post_process_minutes(MeetingSummary& minutes, const std::vector<std::string>& attendees,
                                   const std::optional<std::string>& recording_date,
                                   const TranscriptDateSet& date_phrases, std::string_view tag);

} // namespace scribolant::summarization
