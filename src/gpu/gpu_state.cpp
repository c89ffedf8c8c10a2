/*
 * Turns the GPU record into JSON and merges probe results into it. Start-up results pass through
 * store_gpu_probe_result, which runs the merge inside the ready signal's store_once, so whoever
 * sees the signal set by a store also finds the result in the state. A waiter that runs out of
 * time sets the same signal, which closes the door to a late start-up result.
 */
#include "gpu/gpu_state.h"

namespace scribolant::gpu {

namespace {

std::string_view vendor_text(GpuVendor vendor)
{
    switch (vendor) {
    case GpuVendor::Nvidia:
        return "Nvidia";
    case GpuVendor::Amd:
        return "Amd";
    case GpuVendor::Intel:
        return "Intel";
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    case GpuVendor::Unknown:
        break;
    }
    return "Unknown";
}

json::Value usable_gpu_value(const UsableGpu& gpu)
{
    json::Value v = json::Value::object();
    v["index"] = gpu.index;
    v["uuid"] = gpu.uuid;
    v["name"] = gpu.name;
    v["computeCapabilityMajor"] = gpu.compute_capability_major;
    v["computeCapabilityMinor"] = gpu.compute_capability_minor;
    v["totalVramMb"] = gpu.total_vram_mb;
    v["freeVramMb"] = gpu.free_vram_mb;
    return v;
}

} // namespace

std::string_view probe_status_text(ProbeStatus status)
{
    switch (status) {
    case ProbeStatus::Ok:
        return "ok";
    case ProbeStatus::Error:
        return "error";
    case ProbeStatus::Timeout:
        break;
    }
    return "timeout";
}

json::Value probe_summary_value(const ProbeSummary& summary)
{
    json::Value v = json::Value::object();
    v["status"] = probe_status_text(summary.status);
    // Absent members get no key at all, rather than a null.
    if (summary.usable_gpu)
        v["usableGpu"] = usable_gpu_value(*summary.usable_gpu);
    if (summary.driver_version)
        v["driverVersion"] = *summary.driver_version;
    v["candidatesConsidered"] = summary.candidates_considered;
    v["devicesEnumerated"] = summary.devices_enumerated;
    v["whitelistRejected"] = summary.whitelist_rejected;
    return v;
}

json::Value gpu_info_value(const GpuInfo& info)
{
    json::Value v = json::Value::object();
    v["detected"] = info.detected;
    v["name"] = info.name;
    v["vendor"] = vendor_text(info.vendor);
    v["vramMb"] = info.vram_mb;
    v["driverVersion"] = info.driver_version;
    v["cudaCapable"] = info.cuda_capable;
    v["recommendedNgl"] = info.recommended_ngl;
    v["cudaDllAvailable"] = info.cuda_dll_available;
    if (info.probe)
        v["probe"] = probe_summary_value(*info.probe);
    return v;
}

void merge_probe_into_gpu_info(GpuInfo& info, const ProbeSummary& summary)
{
    // Each field is filled only while empty or 0, so partial detection data survives; a driver
    // version of 12040 becomes the text "12040". The detected flag, vendor and layer count are not
    // changed by a probe.
    if (!info.detected && summary.usable_gpu) {
        if (info.name.empty())
            info.name = summary.usable_gpu->name;
        if (info.vram_mb == 0)
            info.vram_mb = summary.usable_gpu->total_vram_mb;
        if (info.driver_version.empty() && summary.driver_version)
            info.driver_version = std::to_string(*summary.driver_version);
    }
    // Outside the condition, so a failed probe also replaces the earlier summary.
    info.probe = summary;
}

GpuInfo gpu_info_snapshot(GpuState& state)
{
    std::lock_guard lock(state.mutex);
    return state.info;
}

bool store_gpu_probe_result(GpuProbeReady& ready, GpuState& state, const ProbeSummary& summary)
{
    // The state's mutex is taken inside the signal's lock, which is the required lock order. Code
    // that holds the state's mutex must therefore not call this.
    return ready.store_once([&] {
        std::lock_guard lock(state.mutex);
        merge_probe_into_gpu_info(state.info, summary);
    });
}

void await_gpu_probe(GpuProbeReady& ready, std::chrono::milliseconds limit)
{
    if (ready.wait_for(limit))
        return;
    // If a result arrives between the timeout and this call, the signal is already set and the
    // call changes nothing; that result stays stored.
    ready.mark_ready();
}

} // namespace scribolant::gpu
