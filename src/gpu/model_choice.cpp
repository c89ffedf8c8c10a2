/*
 * Narrows the gate's result to the id and video memory that the catalogue's table takes, then
 * selects with those, the RAM and the built-in manifest.
 */
#include "gpu/model_choice.h"

#include "gpu/gpu_gate.h"

namespace scribolant::gpu {

model_manifest::GateGpu gate_gpu(GpuState& state)
{
    const GpuGateResult gate = evaluate_gpu_gate(state);
    return {gate.gpu_id, gate.vram_mb};
}

Result<model_manifest::ModelSelection, std::string> select_llm_model(GpuState& state, std::uint64_t ram_gb)
{
    const model_manifest::GateGpu gpu = gate_gpu(state);
    return model_manifest::select_llm_model(gpu, ram_gb, model_manifest::load_builtin_manifest());
}

} // namespace scribolant::gpu
