/*
 * Decides whether a run can keep the server handle in the state's slot or needs a new one, and
 * places the new one on GPU or CPU. A run enters through ensure_server_for_run, which compares the
 * current handle with the selection, removes it if it does not fit, and only then measures memory
 * and plans the launch. That order matters, because a plan made earlier would count the old
 * child's memory as occupied. The state's CPU-fallback latch steers the reuse test, the placement
 * and the notice loop alike.
 */
#include "summarization/commands/server_prep.h"

#include "common/blocking_pool.h"
#include "common/child_stop.h"
#include "common/diag.h"

#include <mutex>

namespace scribolant::summarization {

namespace {

// Kept unless 16 notes other than deadline notes are already there (the
// handles' own rule for status notes).
void push_state_note(SummarizationState& state, std::string text)
{
    std::lock_guard lock(state.notes->mutex);
    // Counting and appending happen under one lock, so two callers cannot both take the last
    // place. With 15 ordinary notes the text is added; with 16 it is dropped silently, however
    // many "termijn=" notes there are.
    std::size_t ordinary = 0;
    for (const auto& note : state.notes->texts)
        if (!note.starts_with("termijn="))
            ++ordinary;
    if (ordinary < 16)
        state.notes->texts.push_back(std::move(text));
}

bool handle_suits_run(const SummarizationState& state, const LlamaServerHandle& handle, const std::string& model_path,
                      const model_manifest::ModelSelection& selection, std::uint32_t ctx)
{
    if (handle.model_path != model_path || handle.retired || handle.thinking_model != selection.thinking_model)
        return false;
    if (handle.gpu_id != selection.gpu_id) {
        // A CPU launch leaves the handle without a GPU id while the selection may still name one.
        // Once the latch is set that mismatch is expected, and refusing it would replace a usable
        // CPU server on every run. Without the latch the handle is refused, so free video memory
        // is read again.
        const bool latched_cpu = state.cpu_fallback->load() && handle.launch_plan.route == PlacementRoute::Cpu &&
                                 !handle.gpu_id;
        if (!latched_cpu)
            return false;
    }
    // Equality, not "at least": a handle planned for 16384 tokens is replaced when the run asks
    // for 8192.
    return handle.launch_plan.ctx == ctx;
}

std::optional<std::uint64_t> read_free_vram(const LlamaRuntime& runtime, const std::string& gpu_id)
{
    if (!runtime.query_free_vram_mib)
        return std::nullopt;
    // nvidia-smi is a child process with its own wait: off the caller's thread.
    auto task = blocking_pool().spawn([query = runtime.query_free_vram_mib, gpu_id] { return query(gpu_id); });
    auto reading = task.wait();
    if (!reading)
        return std::nullopt;
    return *reading;
}

} // namespace

LaunchSizing plan_server_launch(const SummarizationState& state, const model_manifest::ModelSelection& selection,
                                std::string_view gate_code, double ram_reserve_mib, std::uint32_t ctx,
                                const LlamaRuntime& runtime)
{
    const model_manifest::ModelManifest& manifest =
        runtime.manifest ? *runtime.manifest : model_manifest::load_builtin_manifest();
    const auto* entry = model_manifest::manifest_get_model(manifest, selection.model_id);
    // Leaves before any reading, so both memory figures stay empty rather than 0.
    if (!entry || !entry->inference || !entry->inference->memory) {
        LaunchSizing sizing;
        sizing.plan.route = PlacementRoute::Cpu;
        sizing.plan.reason = "no_memory_profile";
        sizing.plan.ctx = ctx;
        sizing.plan.threads = llama_thread_count();
        sizing.plan.kv_f16 = false;
        sizing.plan.flash_attn = true;
        return sizing;
    }

    LaunchSizing sizing;
    PlacementInput input;
    // The latch is tested first, so after a fallback no video memory query is started even if the
    // selection names a GPU.
    if (state.cpu_fallback->load()) {
        input.gpu = GpuAvailability::gate("wpcf_latched");
    } else if (selection.gpu_id) {
        sizing.vram_free_mib = read_free_vram(runtime, *selection.gpu_id);
        // A failed reading is passed on as unknown, which keeps it distinct from a real reading of
        // 0 MiB free.
        input.gpu = sizing.vram_free_mib ? GpuAvailability::vram_free(*sizing.vram_free_mib) : GpuAvailability::unknown();
    } else {
        input.gpu = GpuAvailability::gate(std::string(gate_code));
    }
    // Always filled on this path, which is what makes the dereference below valid.
    sizing.ram_available_mib = runtime.available_ram_mib ? runtime.available_ram_mib().value_or(0) : 0;
    input.memory = *entry->inference->memory;
    input.constants = manifest.placement;
    input.model_id = model_manifest::manifest_canonical_id(manifest, selection.model_id).value_or(selection.model_id);
    input.ram_available_mib = *sizing.ram_available_mib;
    input.ctx = ctx;
    input.threads = llama_thread_count();
    sizing.plan = placement_gpu_route(input, ram_reserve_mib);
    return sizing;
}

SharedHandle current_server_handle(SummarizationState& state)
{
    std::lock_guard lock(state.server_mutex);
    return std::dynamic_pointer_cast<LlamaServerHandle>(state.server);
}

SharedHandle ensure_server_for_run(SummarizationState& state, const std::string& model_path,
                                   const model_manifest::ModelSelection& selection, std::string_view gate_code,
                                   std::uint32_t ctx, std::shared_ptr<const LlamaRuntime> runtime)
{
    std::lock_guard slot(state.server_mutex);
    if (state.server) {
        auto current = std::dynamic_pointer_cast<LlamaServerHandle>(state.server);
        if (current && handle_suits_run(state, *current, model_path, selection, ctx))
            return current;

        if (!retire_and_stop_server(state)) {
            diag::out("[SummarizationState] Vorige server niet bevestigd gestopt — geen nieuwe server");
            push_state_note(state, "server_replace=stop_unconfirmed");
            // Null if the slot held an instance of another kind, so callers must handle null here
            // as well.
            return current;
        }
    }

    // A replaced server has already left the slot by now, so this return leaves the slot empty.
    if (!llama_layout_resolve(*runtime))
        return nullptr;

    const LaunchSizing sizing = plan_server_launch(state, selection, gate_code, 0.0, ctx, *runtime);
    const PlacementPlan& plan = sizing.plan;
    diag::out("[SummarizationState] Plaatsing: route=" + std::string(placement_route_text(plan.route)) +
              " reden=" + plan.reason + " ctx=" + std::to_string(plan.ctx) + " lagen=" +
              std::to_string(plan.gpu_layers) + "/" + std::to_string(plan.layer_count) +
              " kv=" + std::string(plan.cache_type()) + " fa=" + (plan.flash_attn ? "true" : "false") +
              " threads=" + std::to_string(plan.threads));

    std::optional<std::string> gpu_id;
    if (plan.route != PlacementRoute::Cpu)
        gpu_id = selection.gpu_id;
    LaunchInputs inputs{sizing.vram_free_mib, sizing.ram_available_mib, selection.model_id, selection.ctx_size};
    SharedHandle handle = llama_server_handle_new(model_path, plan, selection.thinking_model, std::move(gpu_id),
                                                  std::move(inputs), std::move(runtime));
    // The handle shares these objects with the state and must have them before it enters the slot,
    // so that a latch it sets also reaches later launches.
    handle->cpu_fallback = state.cpu_fallback;
    handle->events = state.events;
    handle->notes = state.notes;
    state.server = handle;
    return handle;
}

void cpu_fallback_notice(const SummarizationState& state, const std::function<void()>& notify, std::stop_token stop,
                         std::chrono::milliseconds poll)
{
    // The latch is looked at before the stop token: if it is already set, the notice goes out even
    // after a stop request.
    while (!state.cpu_fallback->load())
        if (!pause_or_stopped(poll, stop))
            return;
    notify();
}

} // namespace scribolant::summarization
