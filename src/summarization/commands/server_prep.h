#pragma once
// What brackets one summary run on the language-model server: sizing a
// launch for the chosen model, finding or making the server handle the run
// uses (reusing the current one when it suits the run, else retiring and
// stopping it first), and the once-only CPU-fallback notice while the run
// goes.
//
//   auto guard = acquire_summary_task_guard(state, stop);    // one run at a time
//   SharedHandle server = ensure_server_for_run(state, path, selection, gate, ctx);
//   ... the engine starts the child with its first request ...
//   StopReport report = stop_server_after_task(*guard);      // run_lock.h
//
// Lock order: the server slot (state.server_mutex) first, the engine cache
// second; the slot is held across a replace-or-reuse decision and across the
// stop of a replaced server, so every other user of the slot waits meanwhile.
// All functions block their calling thread; run them on a task thread.

#include "model_manifest/model_selection.h"
#include "summarization/commands/summarization_state.h"
#include "summarization/llama_server/llama_server.h"
#include "summarization/placement/placement.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace scribolant::summarization {

// A launch as it would be placed now, with the readings it was placed from.
struct LaunchSizing {
    PlacementPlan plan;
    std::optional<std::uint64_t> vram_free_mib;      // read only for a selection that names a GPU
    std::optional<std::uint64_t> ram_available_mib;  // 0 when the reading failed
};

// Places the selection's model for a context of `ctx` tokens: on the CPU once
// the CPU-fallback latch is set ("gate_wpcf_latched"), after reading the
// free video memory when the selection names a GPU (on the blocking pool; an
// unreadable figure places on the CPU), else by the gate code. `ram_reserve_mib`
// is added to every RAM test of the CPU route (0 for runs, 256 for the memory
// check). A model without a memory profile gets the fixed CPU plan
// "no_memory_profile" and no readings. Reads the machine; changes nothing.
LaunchSizing plan_server_launch(const SummarizationState& state, const model_manifest::ModelSelection& selection,
                                std::string_view gate_code, double ram_reserve_mib, std::uint32_t ctx,
                                const LlamaRuntime& runtime = *default_llama_runtime());

// The handle in the state's slot when it suits the run (same model file,
// not retired, same thinking flag, same GPU — or a CPU handle without GPU
// once the latch is set — and same context); else the old handle is retired,
// the engine cache emptied and the server stopped with confirmation, and a
// new handle (no process yet: the first request starts it) is placed, put in
// the slot and returned. When the old server could not be confirmed stopped,
// the retired old handle comes back and a note "server_replace=stop_unconfirmed"
// is kept. Null when the llama engines layout does not resolve.
SharedHandle ensure_server_for_run(SummarizationState& state, const std::string& model_path,
                                   const model_manifest::ModelSelection& selection, std::string_view gate_code,
                                   std::uint32_t ctx,
                                   std::shared_ptr<const LlamaRuntime> runtime = default_llama_runtime());

// The state's current handle, when the slot holds one made for runs.
SharedHandle current_server_handle(SummarizationState& state);

// Waits (in 500 ms steps, ending at once when `stop` fires) until the
// state's CPU-fallback latch is set, then calls `notify` once. The summary
// command runs it beside its engine run and stops it when the run ends.
void cpu_fallback_notice(const SummarizationState& state, const std::function<void()>& notify, std::stop_token stop,
                         std::chrono::milliseconds poll = std::chrono::milliseconds(500));

} // namespace scribolant::summarization
