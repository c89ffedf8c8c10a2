#pragma once
// The one llama-server child on 127.0.0.1:8847: its handle, start with the
// GPU-to-CPU fallback, stop, crash restart, chat requests with the context
// safety net, and the deadline question.
//
// Threads: every operation blocks its calling thread (run them on the
// blocking pool). The child slot's mutex is held across the waits of a start
// or a stop, so a stop waits for a running stop attempt and the other way
// round; the other members are guarded by short locks or are atomic. Callers
// must not run two starts of one handle at once: the summary run lock
// serialises them. A stop token given to the long operations abandons them
// (the HTTP exchange in flight is stopped); what was done so far stays.

#include "common/result.h"
#include "engines_layout/engines_layout.h"
#include "engines_layout/module_check.h"
#include "platform/process.h"
#include "sidecar_stderr/sidecar_stderr.h"
#include "summarization/commands/summarization_state.h"
#include "summarization/placement/placement.h"
#include "summarization/settings/settings.h"
#include "summarization/termijn_stap/termijn_stap.h"
#include "summarization/types/chat_message.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace scribolant::summarization {

inline constexpr std::uint16_t kLlamaPort = 8847;

// A running child as the handle keeps it.
class ServerChild {
public:
    virtual ~ServerChild() = default;
    virtual std::uint32_t pid() const = 0;
    // Asks for the end of the child and everything it started (SIGKILL to
    // its process group).
    virtual Status<std::string> terminate() = 0;
    // Its exit code once ended within the wait (death by signal N is -N).
    virtual std::optional<int> wait_for(std::chrono::milliseconds timeout) = 0;
    // Without waiting: nullopt while it runs.
    virtual Result<std::optional<int>, std::string> try_exit() = 0;
};

// Exit code of an ended child as the start reports it.
int server_exit_code(const platform::ExitStatus& status);

// What a start needs of the world; tests replace the parts they steer.
struct LlamaRuntime {
    std::function<Result<engines_layout::ResolvedEngines, engines_layout::EnginesLayoutError>()> resolve_layout;
    // Starts the child; `stderr_pipe` receives its standard error.
    std::function<Result<std::unique_ptr<ServerChild>, std::string>(const platform::LaunchOptions& options,
                                                                     std::optional<platform::File>& stderr_pipe)>
        spawn;
    std::function<Result<std::vector<engines_layout::LoadedModule>, std::string>(std::uint32_t pid)> list_modules;
    std::function<std::optional<std::uint64_t>(const std::string& gpu_id)> query_free_vram_mib;
    std::function<std::optional<std::uint64_t>()> available_ram_mib;  // MiB
    // Owner of the listener on 127.0.0.1:<port>; 0 when it cannot be seen.
    std::function<std::optional<std::uint32_t>(std::uint16_t port)> port_owner;
    // True when another program holds 127.0.0.1:<port>, so the child could
    // not listen there. Empty: not asked.
    std::function<bool(std::uint16_t port)> port_taken;
    std::function<std::optional<std::filesystem::path>()> pid_file_path;
    std::function<std::vector<std::filesystem::path>()> system_dirs;
    const model_manifest::ModelManifest* manifest = nullptr;

    std::chrono::milliseconds health_deadline{std::chrono::seconds(120)};
    std::chrono::milliseconds module_deadline{std::chrono::seconds(10)};
    std::chrono::milliseconds stop_attempt_limit{std::chrono::seconds(5)};
    std::chrono::milliseconds health_pause{500};
    std::chrono::milliseconds module_pause{150};
    std::chrono::milliseconds health_request_limit{std::chrono::seconds(5)};
};

// The real world: the engines layout beside the executable, F2's spawner,
// /proc, nvidia-smi, data_dir()/llama-server.pid.
std::shared_ptr<const LlamaRuntime> default_llama_runtime();

struct LaunchInputs {
    std::optional<std::uint64_t> vram_free_mib;
    std::optional<std::uint64_t> ram_available_mib;
    std::string model_id;
    std::uint32_t ctx_ceiling = 0;  // the largest context the safety net may switch to
};

struct LaunchKey {
    std::string model_path;
    std::string cache_type;
    std::int32_t gpu_layers = 0;  // -1 for a CPU plan
    std::uint32_t ctx = 0;
    bool thinking_model = false;
    std::optional<std::string> gpu_id;
    bool operator==(const LaunchKey&) const = default;
};

struct LlamaServerHandle final : LlamaServerInstance {
    // Set at creation, never changed.
    PlacementPlan launch_plan;
    std::optional<LaunchInputs> launch_inputs;
    std::string model_path;
    std::optional<std::string> gpu_id;  // CUDA_VISIBLE_DEVICES of GPU launches
    bool thinking_model = false;
    std::uint16_t port = kLlamaPort;
    std::shared_ptr<const LlamaRuntime> runtime;

    // The child; held across the waits of starts and stops.
    std::mutex child_mutex;
    std::unique_ptr<ServerChild> child;

    std::shared_ptr<sidecar_stderr::StderrCapture> stderr_capture;
    std::shared_ptr<std::atomic<std::uint64_t>> pump_generation;  // a newer launch retires older pumps

    mutable std::mutex plan_mutex;
    PlacementPlan current_plan;
    mutable std::mutex vram_mutex;
    std::optional<std::uint64_t> vram_free_reading;
    mutable std::mutex ram_mutex;
    std::optional<std::uint64_t> ram_reading;

    std::shared_ptr<TextList> notes;
    std::shared_ptr<TextList> events;
    std::shared_ptr<std::atomic<bool>> cpu_fallback;

    std::atomic<bool> ctx_fallback_used{false};
    std::atomic<bool> ctx_fallback_skipped_ram{false};
    std::atomic<bool> verified{false};
    std::atomic<bool> retired{false};

    // The application's stop: llama_server_stop, given up when `stop` fires.
    void stop(std::stop_token stop) override;
    // Sets `retired`.
    void retire() override;
    // llama_server_stop_confirmed.
    bool stop_confirmed() override;
    // ctx_fallback_summary.
    std::optional<std::string> fallback_summary() const override;
};

using SharedHandle = std::shared_ptr<LlamaServerHandle>;

SharedHandle llama_server_handle_new(std::string model_path, const PlacementPlan& plan, bool thinking_model,
                                     std::optional<std::string> gpu_id, std::optional<LaunchInputs> launch_inputs,
                                     std::shared_ptr<const LlamaRuntime> runtime = default_llama_runtime());

// ---- notes, events, plan -------------------------------------------------

// Kept unless 16 notes not beginning "termijn=" are already there.
void llama_status_update(LlamaServerHandle& handle, std::string text);
// Kept unless 32 notes beginning "termijn=" are already there.
void engine_note_push(LlamaServerHandle& handle, std::string text);
// Kept unless 16 events are already there.
void llama_event_push(LlamaServerHandle& handle, std::string text);
std::vector<std::string> llama_notes(const LlamaServerHandle& handle);
std::vector<std::string> llama_events(const LlamaServerHandle& handle);

PlacementPlan llama_state_snapshot(const LlamaServerHandle& handle);
void llama_plan_set(LlamaServerHandle& handle, PlacementPlan plan);
LaunchKey llama_launch_info(const LlamaServerHandle& handle);
std::string llama_base_url(const LlamaServerHandle& handle);

std::optional<PlacementInput> placement_ram_check(LlamaServerHandle& handle, std::uint32_t ctx, GpuAvailability gpu);
PlacementPlan placement_replan_cpu(LlamaServerHandle& handle, std::uint32_t ctx, std::string_view tag);
std::optional<PlacementPlan> llama_spill_replan(LlamaServerHandle& handle, const PlacementPlan& plan,
                                                std::optional<std::uint64_t> free_before_mib,
                                                std::uint64_t free_after_mib);
std::string ctx_fallback_summary(const LlamaServerHandle& handle);
std::string llama_launch_summary(const PlacementPlan& plan, const std::string& model_path, std::uint64_t load_ms,
                                 std::optional<std::uint64_t> vram_free_before_mib,
                                 std::optional<std::uint64_t> vram_free_after_mib,
                                 std::optional<std::uint64_t> ram_available_mib, std::string_view spill_check);

// The 34 arguments after the executable, for a plan.
std::vector<std::string> llama_server_args(const LlamaServerHandle& handle, const PlacementPlan& plan);

SummarizationError llama_layout_error(const std::string& layout_error);
// The start error's detail when another program holds the port; the page
// recognises it and names the port to the user.
std::string llama_port_taken_detail(std::uint16_t port);
// llama-server from the engines layout, or the start error of an invalid layout.
Result<std::filesystem::path, SummarizationError> llama_layout_resolve(const LlamaRuntime& runtime);

// The context of a summary run: the selection's context, or less when the
// estimate needs less: (need + margin) rounded up to whole steps, at least
// the minimum. Without an estimate the selection's context stays.
std::uint32_t plan_summary_context(std::uint32_t selection_ctx, std::optional<std::uint64_t> needed_tokens,
                                   const model_manifest::PlacementConstants& constants);

// ---- start and stop ------------------------------------------------------

// Makes sure the child runs, answers /health and loaded the right libraries;
// answers the base URL. Carries the GPU-to-CPU fallback and the spill check.
Result<std::string, SummarizationError> start_llama_server(const SharedHandle& handle, std::stop_token stop = {});
bool llama_health_check(const LlamaServerHandle& handle, std::stop_token stop = {});

// Terminate and wait (until `stop`); slot emptied, verified cleared, pid file removed.
void llama_server_stop(LlamaServerHandle& handle, std::stop_token stop = {});
// Terminate and wait at most the attempt limit (5 s); true when the end was seen.
bool llama_stop_attempt(LlamaServerHandle& handle);
// Up to three attempts; true when one saw the end.
bool llama_server_stop_confirmed(LlamaServerHandle& handle);
bool llama_process_alive(LlamaServerHandle& handle);
// data_dir()/llama-server.pid.
std::optional<std::filesystem::path> llama_pid_file_path();

// ---- requests ------------------------------------------------------------

struct ChatResult {
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
    std::optional<ChatTimings> timings;
    std::string content;
    std::string finish_reason;
    std::optional<std::vector<std::uint64_t>> token_ids;
};

// The object with its members in ascending byte order of their names, as the
// server's request bodies are written.
json::Value sorted_object(const json::Value& object);

json::Value build_chat_request_body(const std::vector<ChatMessage>& messages, std::uint32_t max_tokens);
void request_token_ids(json::Value& body);
std::string append_response_format(const json::Value& body, const std::optional<json::Value>& schema);
std::optional<std::vector<std::uint64_t>> parse_token_ids(const json::Value& answer);
std::string log_schema_refusal(std::uint16_t status);

Result<ChatResult, SummarizationError> post_chat_completion(const SharedHandle& handle,
                                                            std::vector<ChatMessage> messages,
                                                            std::uint32_t max_tokens,
                                                            std::optional<json::Value> schema, bool want_token_ids,
                                                            std::stop_token stop = {});

// Crash chokepoint: true when the dead server was started again (or the
// request should be tried again).
Result<bool, SummarizationError> llama_crash_restart(const SharedHandle& handle, std::uint32_t restarts_used,
                                                     std::uint32_t budget, std::stop_token stop = {});
// Context safety net: true when the server was restarted with the larger context.
Result<bool, SummarizationError> llama_ctx_fallback(const SharedHandle& handle, const std::string& why,
                                                    std::stop_token stop = {});

// The deadline question after a chunk answer. Never fails.
TermijnResult llama_termijn_request(const SharedHandle& handle, const std::vector<ChatMessage>& messages,
                                    const ChatResult& chunk, const std::vector<std::string>& items,
                                    bool drop_assistant, std::stop_token stop = {});
// The time limit of the main deadline request, seconds (180 to 600).
std::uint64_t termijn_timeout_s(const std::optional<ChatTimings>& timings, std::uint64_t tokens_to_process,
                                std::uint32_t max_tokens);
std::optional<std::string> llama_apply_template(const std::string& base_url, const std::vector<ChatMessage>& messages,
                                                std::stop_token stop = {});

} // namespace scribolant::summarization
