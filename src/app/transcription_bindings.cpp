/*
 * Connects the transcription commands to the transcription module and builds the context that
 * module works with. A handler passes the login gate and takes the transcription state; the two
 * that transcribe also assemble a fresh context from the registered states and the event sink.
 * They run on the calling thread and answer with the segments as JSON or with the error text.
 */
#include "app/transcription_bindings.h"

#include "app/event_sink.h"
#include "app/state_registry.h"
#include "auth/auth_state.h"
#include "config/model_paths.h"
#include "gpu/gpu_gate.h"
#include "pipeline/manager/start_commands.h"
#include "pipeline_log/pipeline_log_state.h"
#include "session_logs/session_logs.h"
#include "summarization/word_lists/word_lists.h"
#include "summarization/commands/summarization_state.h"
#include "transcription/commands/transcription_commands.h"
#include "transcription/commands/transcription_state.h"

namespace scribolant::app {

namespace {

using Outcome = Result<Answer, std::string>;

// Shared ending of both transcribing commands, so they answer in the same JSON form; an error text
// passes through unchanged.
Outcome segments_answer(Result<std::vector<transcription::TranscriptSegment>, std::string> result)
{
    if (!result)
        return Err(std::move(result).error());
    return Answer(transcription::to_json(*result));
}

// The gate first, then the command's own states.
Result<std::shared_ptr<transcription::TranscriptionState>, std::string> gated_state(Invocation& inv)
{
    auto auth = TRY(inv.states.get<auth::AuthState>("authState", inv.call.name));
    TRY(auth::require_auth_text(*auth));
    return inv.states.get<transcription::TranscriptionState>("transcriptionState", inv.call.name);
}

} // namespace

// Starts from the defaults and replaces hooks one by one. A state that is not registered leaves
// its default hook in place instead of failing, so the name "transcription" only fills an error
// text that is dropped here.
transcription::TranscriptionContext transcription_context(StateRegistry& states, EventSink& events)
{
    auto context = transcription::default_transcription_context();
    // Holds the sink by reference, so the context must not outlive it.
    context.emit = [&events](const std::string& name, const json::Value& payload) { events.emit(name, payload); };
    // The inner `summary` is a copy of the shared pointer, not the lookup result, so the hook
    // keeps the state alive.
    if (auto summary = states.get<summarization::SummarizationState>("summarizationState", "transcription"))
        context.release_llm_for_gpu = [summary = *summary](std::stop_token stop) {
            return summarization::release_llm_for_gpu_transcription(*summary, stop);
        };
    if (auto log = states.get<pipeline_log::PipelineLogState>("pipelineLogState", "transcription"))
        context.update_log = [log = *log](const std::string& session,
                                          const std::function<void(pipeline_log::PipelineLogEntry&)>& change) {
            pipeline_log::update_pipeline_log_entry(*log, session, change);
        };
    if (auto gpu = states.get<gpu::GpuState>("gpuState", "transcription"))
        context.gpu_gate = [gpu = *gpu] {
            // The lock is held while the gate is worked out, so the whole decision rests on one
            // consistent `info`. The result is built from values and stays usable after the lock
            // is released.
            std::lock_guard lock(gpu->mutex);
            const gpu::GpuGateResult gate = gpu::gpu_gate_status(gpu->info);
            return transcription::WhisperGate{gate.whisper_on_gpu, gate.gpu_id,
                                              std::string(gpu::gpu_gate_status_name(gate.status))};
        };
    // This hook and the two below need no registered state and are therefore set unconditionally;
    // they look up their data when called.
    context.prompt_terms = [](std::size_t budget) { return summarization::word_list_prompt_terms(budget); };
    context.begin_session_log_task = [](const std::string& session) { session_logs::begin_session_log_task(session); };
    context.resolve_whisper_model = [] { return config::resolve_whisper_model_path(); };
    return context;
}

void add_transcription_handlers(std::map<std::string, Handler>& h)
{
    h["cancel_transcription"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(gated_state(inv));
        transcription::cancel_transcription(*state, inv.args.text("sessionId"));
        return Answer(json::Value());
    };
    h["transcribe_chunk"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(gated_state(inv));
        // The context is a temporary that lives until the end of this statement, which covers the
        // whole call.
        return segments_answer(transcription::transcribe_chunk(transcription_context(inv.states, inv.events), *state,
                                                               inv.args.text("sessionId"), inv.args.text("wavPath"),
                                                               inv.args.integer("offsetMs")));
    };
    h["generate_transcript_from_data"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(gated_state(inv));
        // The audio is passed as a view over the argument's bytes without a copy. That holds
        // because the call finishes before the arguments go away; moving it to a task would need
        // an owned copy.
        const auto& bytes = inv.args.bytes("wavData");
        return segments_answer(transcription::generate_transcript_from_data(
            transcription_context(inv.states, inv.events), *state, inv.args.text("sessionId"),
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), inv.args.text("modelPath"),
            inv.args.opt_text("language")));
    };
}

} // namespace scribolant::app
