#pragma once
// The GPU gate: the one rule that turns the stored probe outcome into a
// decision — may speech-to-text use the GPU, may the language model too, and
// if not, why not. Nobody caches its answer: every consumer evaluates it
// afresh on the current GpuInfo, under GpuState's lock.

#include "gpu/gpu_state.h"
#include "model_manifest/model_manifest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::gpu {

// In this order (numbered 0 to 6).
enum class GpuGateStatus { Supported, InsufficientVram, UnsupportedGpu, GpuUnavailable, NoGpu, ProbePending, ProbeFailed };

struct GpuGateResult {
    std::optional<std::string> gpu_id;  // Supported and InsufficientVram only
    std::uint64_t vram_mb = 0;          // MB; 0 without gpu_id
    bool whisper_on_gpu = false;
    bool llm_on_gpu = false;
    GpuGateStatus status = GpuGateStatus::ProbePending;
    bool operator==(const GpuGateResult&) const = default;
};

enum class GpuTier { High, Standard, None };

// "supported", "insufficient_vram", ... (JSON documents).
std::string_view gpu_gate_status_json(GpuGateStatus status);
// "Supported", "InsufficientVram", ... (log lines).
std::string_view gpu_gate_status_name(GpuGateStatus status);
// "high", "standard", "none".
std::string_view gpu_tier_text(GpuTier tier);

// The rule itself. `cuda_backend_installed`: the CUDA back end file is there
// (cuda_dll_available()).
GpuGateResult gpu_gate_status(const GpuInfo& info, bool cuda_backend_installed,
                              const model_manifest::SelectionThresholds& thresholds);
// With the back end looked for on disk now and the built-in catalogue. The
// caller holds GpuState's lock.
GpuGateResult gpu_gate_status(const GpuInfo& info);

// Locks the state for the evaluation (the back-end file check included).
// Callers that decide whether a run may use the GPU call this each time.
GpuGateResult evaluate_gpu_gate(GpuState& state);

// Locks the state, evaluates, and returns the log form ("NoGpu").
std::string gpu_gate_status_text(GpuState& state);

GpuTier gpu_tier(const GpuGateResult& gate, const model_manifest::SelectionThresholds& thresholds);
GpuTier gpu_tier(const GpuGateResult& gate);

} // namespace scribolant::gpu
