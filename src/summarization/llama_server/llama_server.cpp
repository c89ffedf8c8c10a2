/*
 * Sets up and describes one llama-server child. llama_server_handle_new fills a handle with its
 * launch plan, shared lists and a runtime of replaceable functions, by default the real platform
 * ones. Later code swaps the current plan through llama_plan_set, while the launch plan stays as
 * the reference for the launch key and the context report. placement_ram_check takes a fresh
 * memory reading and builds the planner input from which both the CPU replan and the spill replan
 * work. The plan, the memory reading, the notes and the events each have their own mutex, held
 * only for the copy or change itself.
 */
#include "summarization/llama_server/llama_server.h"

#include "gpu/nvidia_smi.h"
#include "platform/folders.h"
#include "platform/system_info.h"
#include "platform/tcp.h"

namespace scribolant::summarization {

namespace {

namespace fs = std::filesystem;

// Both kinds of note live in one list but are counted apart, so a run of one kind cannot use up
// the room of the other.
constexpr std::size_t kOrdinaryNoteCap = 16;
constexpr std::size_t kTermijnNoteCap = 32;
constexpr std::size_t kEventCap = 16;

// The equals sign is part of the test: a text that merely begins with "termijn" counts as
// ordinary.
bool is_termijn_note(const std::string& text) { return text.starts_with("termijn="); }

// Adapts an owned platform child to the interface the handle keeps, turning exit statuses into
// plain numbers on the way.
class PlatformChild final : public ServerChild {
public:
    explicit PlatformChild(platform::Child child) : m_child(std::move(child)) {}
    std::uint32_t pid() const override { return m_child.pid(); }
    Status<std::string> terminate() override { return m_child.kill_tree(); }
    std::optional<int> wait_for(std::chrono::milliseconds timeout) override
    {
        const auto status = m_child.wait_for(timeout);
        if (!status)
            return std::nullopt;
        return server_exit_code(*status);
    }
    // This version never returns an error. An engaged result around an empty optional means the
    // child has not ended.
    Result<std::optional<int>, std::string> try_exit() override
    {
        const auto status = m_child.try_wait();
        if (!status)
            return std::optional<int>();
        return std::optional<int>(server_exit_code(*status));
    }

private:
    platform::Child m_child;
};

// A missing reading prints as "~", so it cannot be mistaken for a measured 0.
std::string optional_figure(const std::optional<std::uint64_t>& value)
{
    return value ? std::to_string(*value) : std::string("~");
}

} // namespace

int server_exit_code(const platform::ExitStatus& status)
{
    // Negating the signal keeps both kinds of ending apart in one int: an exit with code 9 gives
    // 9, death by signal 9 gives -9.
    return status.kind == platform::ExitStatus::Kind::Signaled ? -status.signal : status.code;
}

std::shared_ptr<const LlamaRuntime> default_llama_runtime()
{
    // Built on the first call and shared from then on; the language makes this initialisation safe
    // when several threads arrive together. The runtime is const, so handles can share it without
    // a lock.
    static const std::shared_ptr<const LlamaRuntime> runtime = [] {
        auto r = std::make_shared<LlamaRuntime>();
        r->resolve_layout = [] { return engines_layout::resolve_engines_layout(); };
        r->spawn = [](const platform::LaunchOptions& options, std::optional<platform::File>& stderr_pipe)
            -> Result<std::unique_ptr<ServerChild>, std::string> {
            auto child = platform::spawn(options);
            if (!child)
                return Err(std::move(child).error());
            // The pipe goes to the caller before the child is wrapped, because ServerChild offers
            // no way to reach it afterwards.
            stderr_pipe = std::move(child->stderr_pipe);
            // An optional that was moved from still reports a value, so it is emptied explicitly
            // before the child moves on.
            child->stderr_pipe.reset();
            return std::unique_ptr<ServerChild>(std::make_unique<PlatformChild>(std::move(child).value()));
        };
        r->list_modules = [](std::uint32_t pid) -> Result<std::vector<engines_layout::LoadedModule>, std::string> {
            auto modules = platform::list_process_modules(pid);
            if (!modules)
                return Err(std::move(modules).error());
            std::vector<engines_layout::LoadedModule> out;
            for (auto& m : *modules)
                out.push_back({std::move(m.name), std::move(m.path)});
            return out;
        };
        r->query_free_vram_mib = [](const std::string& gpu_id) -> std::optional<std::uint64_t> {
            auto vram = gpu::query_nvidia_smi_vram(gpu_id);
            if (!vram)
                return std::nullopt;
            return vram->free_mb;
        };
        r->available_ram_mib = [] { return platform::available_memory_mib(); };
        r->port_owner = [](std::uint16_t port) { return platform::find_loopback_listener_pid(port); };
        r->port_taken = [](std::uint16_t port) { return platform::loopback_port_taken(port); };
        r->pid_file_path = [] { return llama_pid_file_path(); };
        r->system_dirs = [] { return platform::system_library_dirs(); };
        // Only a bare pointer is kept, so the manifest has to outlive the runtime.
        r->manifest = &model_manifest::load_builtin_manifest();
        return r;
    }();
    return runtime;
}

std::optional<fs::path> llama_pid_file_path()
{
    const fs::path folder = platform::data_dir();
    // Without this check the path would become a bare "llama-server.pid", relative to the working
    // directory.
    if (folder.empty())
        return std::nullopt;
    return folder / "llama-server.pid";
}

SharedHandle llama_server_handle_new(std::string model_path, const PlacementPlan& plan, bool thinking_model,
                                     std::optional<std::string> gpu_id, std::optional<LaunchInputs> launch_inputs,
                                     std::shared_ptr<const LlamaRuntime> runtime)
{
    auto handle = std::make_shared<LlamaServerHandle>();
    handle->launch_plan = plan;
    // Both plans start equal. Only this one is replaced later, so comparing the two shows what a
    // fallback changed.
    handle->current_plan = plan;
    handle->model_path = std::move(model_path);
    handle->thinking_model = thinking_model;
    handle->gpu_id = std::move(gpu_id);
    // The first readings are copied out here, before launch_inputs is moved into the handle below.
    if (launch_inputs) {
        handle->vram_free_reading = launch_inputs->vram_free_mib;
        handle->ram_reading = launch_inputs->ram_available_mib;
    }
    handle->launch_inputs = std::move(launch_inputs);
    // An explicit null runtime also ends up as the default one, so later code can dereference
    // handle.runtime unchecked.
    handle->runtime = runtime ? std::move(runtime) : default_llama_runtime();
    handle->stderr_capture = std::make_shared<sidecar_stderr::StderrCapture>(std::chrono::seconds(120));
    handle->pump_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
    handle->notes = std::make_shared<TextList>();
    handle->events = std::make_shared<TextList>();
    handle->cpu_fallback = std::make_shared<std::atomic<bool>>(false);
    return handle;
}

void LlamaServerHandle::stop(std::stop_token stop) { llama_server_stop(*this, stop); }
// Only raises the flag; the child keeps running until a stop is called.
void LlamaServerHandle::retire() { retired = true; }
bool LlamaServerHandle::stop_confirmed() { return llama_server_stop_confirmed(*this); }
std::optional<std::string> LlamaServerHandle::fallback_summary() const { return ctx_fallback_summary(*this); }

void llama_status_update(LlamaServerHandle& handle, std::string text)
{
    // Counting and adding happen under one lock, otherwise two threads could both see 15 ordinary
    // notes and both add one.
    std::lock_guard lock(handle.notes->mutex);
    const auto ordinary = std::count_if(handle.notes->texts.begin(), handle.notes->texts.end(),
                                        [](const std::string& t) { return !is_termijn_note(t); });
    // A full list drops the new text and keeps the oldest. With 16 ordinary and 5 termijn notes,
    // another text is refused here, while engine_note_push still accepts one.
    if (static_cast<std::size_t>(ordinary) >= kOrdinaryNoteCap)
        return;
    handle.notes->texts.push_back(std::move(text));
}

void engine_note_push(LlamaServerHandle& handle, std::string text)
{
    std::lock_guard lock(handle.notes->mutex);
    const auto termijn = std::count_if(handle.notes->texts.begin(), handle.notes->texts.end(), is_termijn_note);
    if (static_cast<std::size_t>(termijn) >= kTermijnNoteCap)
        return;
    handle.notes->texts.push_back(std::move(text));
}

void llama_event_push(LlamaServerHandle& handle, std::string text)
{
    std::lock_guard lock(handle.events->mutex);
    if (handle.events->texts.size() >= kEventCap)
        return;
    handle.events->texts.push_back(std::move(text));
}

std::vector<std::string> llama_notes(const LlamaServerHandle& handle)
{
    std::lock_guard lock(handle.notes->mutex);
    // The copy is made while the lock is still held, so the caller gets a list that later pushes
    // do not touch.
    return handle.notes->texts;
}

std::vector<std::string> llama_events(const LlamaServerHandle& handle)
{
    std::lock_guard lock(handle.events->mutex);
    return handle.events->texts;
}

PlacementPlan llama_state_snapshot(const LlamaServerHandle& handle)
{
    std::lock_guard lock(handle.plan_mutex);
    return handle.current_plan;
}

void llama_plan_set(LlamaServerHandle& handle, PlacementPlan plan)
{
    std::lock_guard lock(handle.plan_mutex);
    handle.current_plan = std::move(plan);
}

// Built from the launch plan rather than the current one, so a fallback to the CPU or to another
// context does not change the key. No lock is needed, as these members stay fixed after creation.
LaunchKey llama_launch_info(const LlamaServerHandle& handle)
{
    const PlacementPlan& plan = handle.launch_plan;
    // The -1 keeps a CPU plan distinct from a GPU plan that happens to place 0 layers.
    return LaunchKey{handle.model_path,
                     std::string(plan.cache_type()),
                     plan.route == PlacementRoute::Cpu ? -1 : static_cast<std::int32_t>(plan.gpu_layers),
                     plan.ctx,
                     handle.thinking_model,
                     handle.gpu_id};
}

std::string llama_base_url(const LlamaServerHandle& handle) { return "http://127.0.0.1:" + std::to_string(handle.port); }

// Gives the planner input for a new plan, or nullopt when launch inputs, manifest, the model's
// memory figures or its canonical id are lacking. As a side effect it refreshes
// handle.ram_reading, even when the canonical id then turns out to be missing.
std::optional<PlacementInput> placement_ram_check(LlamaServerHandle& handle, std::uint32_t ctx, GpuAvailability gpu)
{
    if (!handle.launch_inputs || !handle.runtime->manifest)
        return std::nullopt;
    const auto& manifest = *handle.runtime->manifest;
    const auto* entry = model_manifest::manifest_get_model(manifest, handle.launch_inputs->model_id);
    if (!entry || !entry->inference || !entry->inference->memory)
        return std::nullopt;
    // A failed reading counts as 0 MiB available, and the handle then also stores 0 rather than an
    // empty value.
    const std::uint64_t ram = handle.runtime->available_ram_mib().value_or(0);
    {
        std::lock_guard lock(handle.ram_mutex);
        handle.ram_reading = ram;
    }
    const auto canonical = model_manifest::manifest_canonical_id(manifest, handle.launch_inputs->model_id);
    if (!canonical)
        return std::nullopt;
    PlacementInput input;
    input.gpu = std::move(gpu);
    input.memory = *entry->inference->memory;
    input.constants = manifest.placement;
    input.model_id = *canonical;
    input.ram_available_mib = ram;
    input.ctx = ctx;
    input.threads = llama_thread_count();
    return input;
}

// Only returns the plan; the caller has to install it with llama_plan_set before snapshots show
// it.
PlacementPlan placement_replan_cpu(LlamaServerHandle& handle, std::uint32_t ctx, std::string_view tag)
{
    if (auto input = placement_ram_check(handle, ctx, GpuAvailability::unknown()))
        return placement_cpu_route(*input, tag, 0);
    // Without planner input a fixed CPU plan is built by hand. Its reason carries the suffix, so
    // tag "x" gives "x+legacy", and its layer counts of 0 print as "0/0" in the launch summary.
    PlacementPlan plan;
    plan.route = PlacementRoute::Cpu;
    plan.reason = std::string(tag) + "+legacy";
    plan.ctx = ctx;
    plan.threads = llama_thread_count();
    plan.gpu_layers = 0;
    plan.layer_count = 0;
    plan.kv_f16 = false;
    plan.flash_attn = true;
    return plan;
}

std::optional<PlacementPlan> llama_spill_replan(LlamaServerHandle& handle, const PlacementPlan& plan,
                                                std::optional<std::uint64_t> free_before_mib,
                                                std::uint64_t free_after_mib)
{
    // A spill is judged by comparing free video memory before and after the load, so without the
    // first figure there is nothing to compare.
    if (!free_before_mib)
        return std::nullopt;
    // The planner input gets the figure from before the load and keeps the plan's context; the
    // figure from after the load is passed separately below.
    auto input = placement_ram_check(handle, plan.ctx, GpuAvailability::vram_free(*free_before_mib));
    if (!input)
        return std::nullopt;
    return placement_spill_replan(*input, plan, *free_before_mib, free_after_mib);
}

std::string ctx_fallback_summary(const LlamaServerHandle& handle)
{
    const std::uint32_t current = llama_state_snapshot(handle).ctx;
    // A fallback that was used takes precedence over one skipped for memory. A launch at 8192 now
    // running at 16384 gives "ctx_fallback_used=ja ctx_from=8192 ctx_to=16384".
    if (handle.ctx_fallback_used)
        return "ctx_fallback_used=ja ctx_from=" + std::to_string(handle.launch_plan.ctx) +
               " ctx_to=" + std::to_string(current);
    if (handle.ctx_fallback_skipped_ram)
        return "ctx_fallback_used=nee skipped_ram=ja ctx=" + std::to_string(current);
    return "ctx_fallback_used=nee ctx=" + std::to_string(current);
}

namespace {

// Shared by the real command line and the launch summary, so the logged flags follow any change
// made here. Temperature 0 with a fixed seed aims at repeatable answers, and a reasoning budget of
// 0 suppresses thinking output.
std::vector<std::string> tail_args()
{
    return {"-b", "2048", "--log-disable", "--no-warmup", "--temp", "0", "--seed", "42", "--reasoning-budget", "0"};
}

} // namespace

std::string llama_launch_summary(const PlacementPlan& plan, const std::string& model_path, std::uint64_t load_ms,
                                 std::optional<std::uint64_t> vram_free_before_mib,
                                 std::optional<std::uint64_t> vram_free_after_mib,
                                 std::optional<std::uint64_t> ram_available_mib, std::string_view spill_check)
{
    // Only the file name is shown, which keeps the model's folder out of the line. Port and host
    // are left out as well.
    std::vector<std::string> flags = {"-m", fs::path(model_path).filename().string()};
    for (auto& a : placement_server_args(plan))
        flags.push_back(std::move(a));
    for (auto& a : tail_args())
        flags.push_back(std::move(a));
    std::string joined;
    for (const auto& f : flags)
        joined += (joined.empty() ? "" : " ") + f;

    std::string line = "route=" + std::string(placement_route_text(plan.route));
    line += " reason=" + plan.reason;
    line += " ctx=" + std::to_string(plan.ctx);
    line += " gpu_layers=" + std::to_string(plan.gpu_layers) + "/" + std::to_string(plan.layer_count);
    line += " kv=" + std::string(plan.cache_type());
    line += std::string(" flash_attn=") + (plan.flash_attn ? "on" : "off");
    line += " threads=" + std::to_string(plan.threads);
    line += " load_ms=" + std::to_string(load_ms);
    line += " vram_free_before_mib=" + optional_figure(vram_free_before_mib);
    line += " vram_need_mib=" + optional_figure(plan.vram_need_mib);
    line += " vram_free_after_mib=" + optional_figure(vram_free_after_mib);
    line += " ram_need_mib=" + std::to_string(plan.ram_need_mib);
    line += " ram_available_mib=" + optional_figure(ram_available_mib);
    line += " spill_check=" + std::string(spill_check);
    // Fixed text, not a figure taken from the plan.
    line += " cache_ram_mib=0";
    // Stands last because its value contains spaces and so runs to the end of the line.
    line += " flags=" + joined;
    return line;
}

std::vector<std::string> llama_server_args(const LlamaServerHandle& handle, const PlacementPlan& plan)
{
    // The port must be the one llama_base_url uses, or requests would miss the child. The loopback
    // address keeps the server unreachable from other machines. Each list element is one argument,
    // so a model path with spaces needs no quoting.
    std::vector<std::string> args = {"-m", handle.model_path, "--port", std::to_string(handle.port), "--host",
                                     "127.0.0.1"};
    for (auto& a : placement_server_args(plan))
        args.push_back(std::move(a));
    for (auto& a : tail_args())
        args.push_back(std::move(a));
    return args;
}

std::string llama_port_taken_detail(std::uint16_t port)
{
    return "port " + std::to_string(port) + " is in use by another program";
}

SummarizationError llama_layout_error(const std::string& layout_error)
{
    return SummarizationError::engine_terminally_refused("engines-v1 lay-out ongeldig — start geweigerd: " +
                                                         layout_error);
}

Result<fs::path, SummarizationError> llama_layout_resolve(const LlamaRuntime& runtime)
{
    // The layout is resolved anew on each call, so a changed layout is noticed at the next one.
    auto layout = runtime.resolve_layout();
    if (!layout)
        return Err(llama_layout_error(layout.error().display()));
    return layout->llama_server_exe;
}

std::uint32_t plan_summary_context(std::uint32_t selection_ctx, std::optional<std::uint64_t> needed_tokens,
                                   const model_manifest::PlacementConstants& constants)
{
    if (!needed_tokens)
        return selection_ctx;
    // A step of 0 would divide by zero below; 1 leaves the wanted size unrounded.
    const std::uint64_t step = constants.ctx_step == 0 ? 1 : constants.ctx_step;
    const std::uint64_t wanted = *needed_tokens + constants.ctx_margin_tokens;
    // Adding step - 1 before the integer division rounds up. With need 5000, margin 512, step 1024
    // and minimum 2048, wanted is 5512, and 6535 / 1024 gives 6 steps, so 6144.
    const std::uint64_t candidate = std::max<std::uint64_t>((wanted + step - 1) / step * step, constants.ctx_min);
    // The selection's context is the upper bound, even over the minimum: the 6144 above stays
    // under a selection of 8192 but becomes 4096 under one of 4096. The result therefore fits 32
    // bits and the cast loses nothing.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(selection_ctx, candidate));
}

} // namespace scribolant::summarization
