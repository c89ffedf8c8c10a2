#pragma once
// What the machine offers and what the application makes of it, for the
// page's system-information panel: the gate's verdict, the tier, the chosen
// language model and its route, RAM and the processor.

#include "common/json/json.h"
#include "gpu/gpu_gate.h"
#include "gpu/gpu_state.h"
#include "model_manifest/model_selection.h"

#include <cstdint>
#include <optional>
#include <string>

namespace scribolant::gpu {

struct MachineFacts {
    std::uint64_t ram_gb = 0;
    bool ram_installed_known = false;
    std::optional<std::string> cpu_name;
    std::optional<std::uint32_t> cpu_physical_cores;
};

// The record from the GpuInfo and the gate evaluated on it (under one lock),
// the tier, and the selection. Pure.
json::Value system_info_value(const GpuInfo& info, const GpuGateResult& gate, GpuTier tier,
                              const model_manifest::ModelSelection& selection, const MachineFacts& facts);

// The whole command after the probe wait: the gate under the state's lock,
// then the selection (its error text is the failure).
Result<json::Value, std::string> system_info(GpuState& state, const MachineFacts& facts);

// RAM from the states, the processor from the platform.
MachineFacts read_machine_facts(std::uint64_t ram_gb, bool ram_installed_known);

} // namespace scribolant::gpu
