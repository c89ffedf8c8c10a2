/*
 * Connects the four minutes commands to the summarization module. A body passes the login gate,
 * fetches the shared states it needs by type, turns the decoded arguments into a request and
 * answers with JSON or an error text. Generating, checking memory and stopping the server go
 * through answer_from_task, while cancelling runs directly on the calling thread. The small
 * factories wrap shared states in closures that keep those states alive, so the closures still
 * work on a task thread after the handler has returned. The checks belong in the command table
 * before arguments are decoded with it.
 */
#include "app/summary_bindings.h"

#include "app/event_sink.h"
#include "app/task_launcher.h"
#include "auth/auth_state.h"
#include "common/blocking_pool.h"
#include "config/ram_state.h"
#include "gpu/gpu_gate.h"
#include "gpu/gpu_state.h"
#include "pipeline_log/pipeline_log_state.h"
#include "runtime_fallback/first_run_notice.h"
#include "session_logs/session_logs.h"
#include "summarization/commands/memory_check.h"
#include "summarization/commands/model_selection.h"
#include "summarization/commands/server_commands.h"
#include "summarization/commands/summary_command.h"
#include "summarization/word_lists/word_lists.h"
#include "transcription/commands/transcription_state.h"

namespace scribolant::app {

namespace {

using Outcome = Result<Answer, std::string>;
namespace sm = summarization;

// The gate first, before any argument or other state is looked at.
Result<std::shared_ptr<sm::SummarizationState>, std::string> gated_state(Invocation& inv)
{
    // TRY leaves at the first error, so a caller who is refused here gets that refusal even when
    // the summarization state is not registered either.
    auto auth = TRY(inv.states.get<auth::AuthState>("authState", inv.call.name));
    TRY(auth::require_auth_text(*auth));
    return inv.states.get<sm::SummarizationState>("summarizationState", inv.call.name);
}

// Runs `work` (given the application's stop token) on a task of its own and
// answers through the call's completion; inline where neither exists.
template <typename F>
Outcome answer_from_task(Invocation& inv, F&& work)
{
    // An empty completion means nobody can receive a late answer, so the work runs here and its
    // result is returned directly. The default stop token has no stop source, so its
    // stop_requested() stays false.
    Completion done = inv.later ? inv.later() : Completion();
    if (!done)
        return work(std::stop_token{});
    // The launcher's token lets the application stop the task at shutdown. `start` takes a
    // std::function, so `work` and all it captures must be copyable; a move-only capture would not
    // compile. Moving `work` here does not rob the pool branch below, because this branch returns.
    if (auto launcher = inv.states.get<TaskLauncher>("taskLauncher", inv.call.name)) {
        (*launcher)->start([done, work = std::forward<F>(work)](std::stop_token stop) mutable { done(work(stop)); });
        // Later stands in for the value, which travels through `done`. The task may finish before
        // this return is reached.
        return Answer(Later{});
    }
    (void)blocking_pool().spawn([done, work = std::forward<F>(work)]() mutable { done(work(std::stop_token{})); });
    return Answer(Later{});
}

} // namespace

// The model is chosen when the closure is called, from the GPU state at that moment; the RAM
// figure is the one passed in here.
std::function<Result<model_manifest::ModelSelection, std::string>()> selection_over(
    std::shared_ptr<gpu::GpuState> gpu, std::uint64_t ram_gb)
{
    return [gpu, ram_gb] { return sm::select_llm_model_with_fallback(*gpu, ram_gb); };
}

// Evaluates the gate anew at each call, so a run sees a GPU state that changed after the closure
// was built.
std::function<std::string()> gate_code_of(std::shared_ptr<gpu::GpuState> gpu)
{
    return [gpu] { return std::string(gpu::gpu_gate_status_json(gpu::evaluate_gpu_gate(*gpu).status)); };
}

std::function<std::uint64_t()> vram_mb_of(std::shared_ptr<gpu::GpuState> gpu)
{
    return [gpu] {
        // The lock covers just this read. The number is returned by value, so the caller holds no
        // lock while using it.
        std::lock_guard lock(gpu->mutex);
        return gpu->info.vram_mb;
    };
}

// The caller supplies `emit`, which keeps this factory free of the event sink and lets different
// kinds of run share the same fallback state.
std::function<void(bool, std::string_view, const std::function<void(std::string_view, std::string_view)>&)>
cpu_fallback_notice_over(std::shared_ptr<runtime_fallback::RuntimeFallbackState> fallback)
{
    return [fallback](bool fell_back, std::string_view session,
                      const std::function<void(std::string_view, std::string_view)>& emit) {
        runtime_fallback::emit_cpu_fallback_event(*fallback, fell_back, session, emit);
    };
}

void add_summary_checks(std::vector<CommandSpec>& table)
{
    // Changes the table in place, matching commands by name and parameters by key. Renaming one of
    // them without changing it here raises no error; the parameter just goes without its check.
    for (CommandSpec& spec : table) {
        if (spec.name != "generate_summary" && spec.name != "check_notulen_memory")
            continue;
        for (Param& param : spec.params) {
            if (param.key == "transcript")
                param.check = record_check(sm::read_summary_segment);  // each element
            if (param.key == "config")
                param.check = record_check(sm::summarization_config_from_node);
        }
    }
}

void add_summary_handlers(std::map<std::string, Handler>& h)
{
    h["generate_summary"] = [](Invocation& inv) -> Outcome {
        // The states are fetched before the task starts, so a missing one is refused at once
        // instead of through the completion.
        auto state = TRY(gated_state(inv));
        auto gpu = TRY(inv.states.get<gpu::GpuState>("gpuState", inv.call.name));
        auto ram = TRY(inv.states.get<config::RamState>("ramState", inv.call.name));
        auto transcription = TRY(inv.states.get<transcription::TranscriptionState>("transcriptionState", inv.call.name));
        auto log = TRY(inv.states.get<pipeline_log::PipelineLogState>("pipelineLogState", inv.call.name));
        auto fallback =
            TRY(inv.states.get<runtime_fallback::RuntimeFallbackState>("runtimeFallbackState", inv.call.name));

        sm::SummaryRequest request;
        request.session_id = inv.args.text("sessionId");
        auto transcript = sm::read_summary_segments(inv.args.record("transcript"));
        auto config = sm::summarization_config_from_node(inv.args.record("config"));
        if (!transcript || !config)  // the checks have read both already
            return Err(std::string("invalid args for command `generate_summary`"));
        request.transcript = std::move(transcript).value();
        request.config = std::move(config).value();
        request.custom_instructions = inv.args.opt_text("customInstructions");
        // An absent list leaves the request's own default in place, so the accessor is not asked
        // for an argument that was not sent.
        if (inv.args.has("summarySections"))
            request.sections = inv.args.sections("summarySections");
        if (inv.args.has("speakerNames"))
            request.speaker_names = inv.args.texts("speakerNames");
        request.recording_date = inv.args.opt_text("recordingDate");

        // The sink is captured by reference and must outlive the task. The shared pointers are
        // copied by `[=]`; `inv` is not captured, since the task can still be running after the
        // call has ended.
        EventSink& events = inv.events;
        return answer_from_task(inv, [=, &events, request = std::move(request)](std::stop_token shutdown) -> Outcome {
            sm::SummaryCommandContext context;
            context.services = sm::default_run_services(selection_over(gpu, ram->gb));
            context.gate_code = gate_code_of(gpu);
            context.gpu_vram_mb = vram_mb_of(gpu);
            context.installed_ram_gb = ram->gb;
            context.word_terms = [](std::size_t cap) { return sm::active_word_list_terms(cap); };
            context.begin_session_log_task = [](const std::string& session) {
                session_logs::begin_session_log_task(session);
            };
            // Adapts the notice to the sink: for session "s1" the event carries {"session_id":
            // "s1"}. The name and id arrive as views and are copied into strings before they are
            // emitted.
            context.cpu_fallback_event = [notice = cpu_fallback_notice_over(fallback),
                                          &events](bool fell_back, const std::string& session) {
                notice(fell_back, session, [&events](std::string_view name, std::string_view id) {
                    json::Value payload = json::Value::object();
                    payload["session_id"] = std::string(id);
                    events.emit(std::string(name), payload);
                });
            };
            // These are raw pointers. The task's own captured shared pointers keep both objects
            // alive until generate_summary returns.
            context.transcription = transcription.get();
            context.pipeline_log = log.get();
            // Carries the launcher's stop request into the run; on the pool or inline this token
            // cannot signal a stop.
            context.shutdown = shutdown;
            auto minutes = sm::generate_summary(state, context, request);
            if (!minutes)
                return Err(std::move(minutes).error());
            return Answer(sm::meeting_summary_value(*minutes));
        });
    };
    // Uses the same model choice, gate code and word list closures as generate_summary, but takes
    // no config argument.
    h["check_notulen_memory"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(gated_state(inv));
        auto gpu = TRY(inv.states.get<gpu::GpuState>("gpuState", inv.call.name));
        auto ram = TRY(inv.states.get<config::RamState>("ramState", inv.call.name));
        sm::MemoryCheckRequest request;
        auto transcript = sm::read_summary_segments(inv.args.record("transcript"));
        if (!transcript)
            return Err(std::string("invalid args for command `check_notulen_memory`"));
        request.transcript = std::move(transcript).value();
        request.custom_instructions = inv.args.opt_text("customInstructions");
        if (inv.args.has("summarySections"))
            request.sections = inv.args.sections("summarySections");
        request.recording_date = inv.args.opt_text("recordingDate");
        // The stop token is ignored, so a launcher that waits for its tasks at shutdown waits
        // until this check has finished.
        return answer_from_task(inv, [=, request = std::move(request)](std::stop_token) -> Outcome {
            sm::MemoryCheckServices services;
            services.select_model = selection_over(gpu, ram->gb);
            services.gate_code = gate_code_of(gpu);
            services.word_terms = [](std::size_t cap) { return sm::active_word_list_terms(cap); };
            services.runtime = sm::default_llama_runtime();
            auto warn = sm::check_notulen_memory(*state, services, request);
            if (!warn)
                return Err(std::move(warn).error());
            return Answer(json::Value(*warn));
        });
    };
    // Runs without a task of its own, so a cancel reaches the shared state while generate_summary
    // is busy on another thread.
    h["cancel_summary"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(gated_state(inv));
        sm::cancel_summary(*state, inv.args.text("sessionId"));
        return Answer(json::Value());
    };
    h["stop_llm_server"] = [](Invocation& inv) -> Outcome {
        auto state = TRY(gated_state(inv));
        // Stopping gets the shutdown token and captures just the state, which stays alive until
        // the server call returns.
        return answer_from_task(inv, [state](std::stop_token shutdown) -> Outcome {
            sm::stop_llm_server(*state, shutdown);
            return Answer(json::Value());
        });
    };
}

} // namespace scribolant::app
