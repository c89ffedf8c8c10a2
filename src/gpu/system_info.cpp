/*
 * Builds the system-information record from the probed GPU, the gate's verdict, the model
 * selection and the machine facts. system_info copies what it needs from the shared state under
 * its mutex, and system_info_value then works on those copies alone. A failed selection ends the
 * command before any record is built.
 */
#include "gpu/system_info.h"

#include "gpu/model_choice.h"
#include "platform/system_info.h"

#include <algorithm>
#include <limits>
#include <mutex>

namespace scribolant::gpu {

json::Value system_info_value(const GpuInfo& info, const GpuGateResult& gate, GpuTier tier,
                              const model_manifest::ModelSelection& selection, const MachineFacts& facts)
{
    // Either source is enough to count as detected. For the memory size the gate's figure goes
    // first, and the probe's is used when the gate has 0.
    const bool detected = gate.gpu_id.has_value() || info.detected;
    const std::uint64_t vram = gate.vram_mb != 0 ? gate.vram_mb : info.vram_mb;
    json::Value v = json::Value::object();
    v["gpuDetected"] = detected;
    v["gpuName"] = detected && !info.name.empty() ? json::Value(info.name) : json::Value(nullptr);
    // The value is capped before it is narrowed: 4294967296 would otherwise turn into 0, and now
    // becomes 4294967295. A size of 0 means unknown and is written as null.
    v["gpuVramMb"] = detected && vram != 0
        ? json::Value(static_cast<std::uint32_t>(std::min<std::uint64_t>(vram, std::numeric_limits<std::uint32_t>::max())))
        : json::Value(nullptr);
    v["cudaAvailable"] = gate.whisper_on_gpu;
    v["totalRamGb"] = static_cast<std::uint32_t>(std::min<std::uint64_t>(facts.ram_gb, std::numeric_limits<std::uint32_t>::max()));
    v["selectedModel"] = selection.model_id;
    v["selectedMode"] = selection.ngl >= 1 ? "GPU" : "CPU";
    // Warns only when the gate supports the GPU yet keeps the language model off it; an
    // unsupported GPU gives no warning.
    v["vramWarning"] = gate.status == GpuGateStatus::Supported && !gate.llm_on_gpu;
    v["notulenOnGpu"] = gate.llm_on_gpu;
    v["gpuGateStatus"] = std::string(gpu_gate_status_json(gate.status));
    v["cpuName"] = facts.cpu_name ? json::Value(*facts.cpu_name) : json::Value(nullptr);
    v["cpuPhysicalCores"] = facts.cpu_physical_cores ? json::Value(*facts.cpu_physical_cores) : json::Value(nullptr);
    v["gpuTier"] = std::string(gpu_tier_text(tier));
    v["ramInstalledKnown"] = facts.ram_installed_known;
    return v;
}

Result<json::Value, std::string> system_info(GpuState& state, const MachineFacts& facts)
{
    GpuInfo info;
    GpuGateResult gate;
    {
        // The gate and the info are taken under one lock so that they describe the same moment.
        // The block ends before select_llm_model, which evaluates the gate under the lock itself.
        std::lock_guard lock(state.mutex);
        gate = gpu_gate_status(state.info);
        info = state.info;
    }
    const GpuTier tier = gpu_tier(gate);
    const model_manifest::ModelSelection selection = TRY(select_llm_model(state, facts.ram_gb));
    return system_info_value(info, gate, tier, selection, facts);
}

MachineFacts read_machine_facts(std::uint64_t ram_gb, bool ram_installed_known)
{
    return {ram_gb, ram_installed_known, platform::read_cpu_name(), platform::count_physical_cores()};
}

} // namespace scribolant::gpu
