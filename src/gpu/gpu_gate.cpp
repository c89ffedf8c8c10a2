/*
 * Turns the probe outcome stored in GpuInfo into a gate result, and that result into a tier. The
 * core rule works on its arguments alone; thin overloads feed it the back-end check and the
 * built-in thresholds, and evaluate_gpu_gate adds the lock. The text functions give the spelling
 * of each status for documents and for log lines.
 */
#include "gpu/gpu_gate.h"

#include "gpu/gpu_detect.h"

namespace scribolant::gpu {

std::string_view gpu_gate_status_json(GpuGateStatus status)
{
    // ProbeFailed leaves the switch for the final return, which also answers for a value outside
    // the enum.
    switch (status) {
    case GpuGateStatus::Supported:
        return "supported";
    case GpuGateStatus::InsufficientVram:
        return "insufficient_vram";
    case GpuGateStatus::UnsupportedGpu:
        return "unsupported_gpu";
    case GpuGateStatus::GpuUnavailable:
        return "gpu_unavailable";
    case GpuGateStatus::NoGpu:
        return "no_gpu";
    case GpuGateStatus::ProbePending:
        return "probe_pending";
    case GpuGateStatus::ProbeFailed:
        break;
    }
    return "probe_failed";
}

std::string_view gpu_gate_status_name(GpuGateStatus status)
{
    switch (status) {
    case GpuGateStatus::Supported:
        return "Supported";
    case GpuGateStatus::InsufficientVram:
        return "InsufficientVram";
    case GpuGateStatus::UnsupportedGpu:
        return "UnsupportedGpu";
    case GpuGateStatus::GpuUnavailable:
        return "GpuUnavailable";
    case GpuGateStatus::NoGpu:
        return "NoGpu";
    case GpuGateStatus::ProbePending:
        return "ProbePending";
    case GpuGateStatus::ProbeFailed:
        break;
    }
    return "ProbeFailed";
}

std::string_view gpu_tier_text(GpuTier tier)
{
    switch (tier) {
    case GpuTier::High:
        return "high";
    case GpuTier::Standard:
        return "standard";
    case GpuTier::None:
        break;
    }
    return "none";
}

// The checks run from the least known to the most: no probe yet, a probe that failed, no usable
// device, no back end. Every early return leaves gpu_id empty and both permissions false, so a
// caller may read those without looking at the status.
GpuGateResult gpu_gate_status(const GpuInfo& info, bool cuda_backend_installed,
                              const model_manifest::SelectionThresholds& thresholds)
{
    GpuGateResult out;
    if (!info.probe) {
        out.status = GpuGateStatus::ProbePending;
        return out;
    }
    const ProbeSummary& probe = *info.probe;
    if (probe.status != ProbeStatus::Ok) {
        out.status = GpuGateStatus::ProbeFailed;
        return out;
    }
    if (!probe.usable_gpu) {
        // A device turned down by the whitelist outranks one that was merely listed: with one of
        // each, the answer is UnsupportedGpu.
        if (probe.whitelist_rejected != 0)
            out.status = GpuGateStatus::UnsupportedGpu;
        else if (probe.devices_enumerated != 0)
            out.status = GpuGateStatus::GpuUnavailable;
        else
            out.status = GpuGateStatus::NoGpu;
        return out;
    }
    if (!cuda_backend_installed) {
        out.status = GpuGateStatus::GpuUnavailable;
        return out;
    }
    const std::uint64_t v = probe.usable_gpu->total_vram_mb;
    out.gpu_id = probe.usable_gpu->uuid;
    out.vram_mb = v;
    // Both limits are inclusive and judged separately, but the status follows the speech limit
    // alone. With limits of 4000 and 8000, 6000 MB is Supported with whisper_on_gpu true and
    // llm_on_gpu false.
    out.whisper_on_gpu = v >= thresholds.vram_whisper_mb;
    out.llm_on_gpu = v >= thresholds.vram_gpu_mb;
    out.status = out.whisper_on_gpu ? GpuGateStatus::Supported : GpuGateStatus::InsufficientVram;
    return out;
}

GpuGateResult gpu_gate_status(const GpuInfo& info)
{
    // Looked for on every evaluation: the file may come or go while the
    // application runs.
    const bool installed = cuda_dll_available();
    return gpu_gate_status(info, installed, model_manifest::load_builtin_manifest().selection_thresholds);
}

GpuGateResult evaluate_gpu_gate(GpuState& state)
{
    std::lock_guard lock(state.mutex);
    return gpu_gate_status(state.info);
}

std::string gpu_gate_status_text(GpuState& state)
{
    return std::string(gpu_gate_status_name(evaluate_gpu_gate(state).status));
}

GpuTier gpu_tier(const GpuGateResult& gate, const model_manifest::SelectionThresholds& thresholds)
{
    if (gate.status != GpuGateStatus::Supported)
        return GpuTier::None;
    // A supported device exactly at the high limit is already High. Standard says nothing about
    // llm_on_gpu, which has its own limit.
    return gate.vram_mb < thresholds.vram_tier_high_mb ? GpuTier::Standard : GpuTier::High;
}

GpuTier gpu_tier(const GpuGateResult& gate)
{
    return gpu_tier(gate, model_manifest::load_builtin_manifest().selection_thresholds);
}

} // namespace scribolant::gpu
