#pragma once
// The language-model choice on the current GPU state: the gate evaluated
// under the state's lock (released before the rest of the work), then the
// catalogue's table (model_manifest/model_selection.h).

#include "gpu/gpu_state.h"
#include "model_manifest/model_selection.h"

namespace scribolant::gpu {

// The usable GPU as the gate reports it now.
model_manifest::GateGpu gate_gpu(GpuState& state);

// The plain choice, whether or not the chosen model's file is present.
Result<model_manifest::ModelSelection, std::string> select_llm_model(GpuState& state, std::uint64_t ram_gb);

} // namespace scribolant::gpu
