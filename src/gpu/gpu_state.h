#pragma once
// What the application knows about the GPU: start-up's detection record with
// the outcome of the CUDA probe merged into it, behind one mutex, and the
// signal by which commands wait for the start-up probe.
//
// Lock order: GpuProbeReady's flag before GpuState's mutex, never the other
// way round. Nobody holds GpuState's mutex while a child process runs.

#include "common/json/json.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace scribolant::gpu {

enum class GpuVendor { Nvidia, Amd, Intel, Unknown };

enum class ProbeStatus { Ok, Error, Timeout };

// The device the probe chose, as its probe child listed it.
struct UsableGpu {
    std::uint32_t index = 0;
    std::string uuid;  // "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"
    std::string name;
    std::uint32_t compute_capability_major = 0;
    std::uint32_t compute_capability_minor = 0;
    std::uint64_t total_vram_mb = 0;  // MiB
    std::uint64_t free_vram_mb = 0;   // MiB, when the probe ran
    bool operator==(const UsableGpu&) const = default;
};

// The outcome of one probe. Unless the status is Ok, the counts are 0 and
// neither optional member is present.
struct ProbeSummary {
    ProbeStatus status = ProbeStatus::Ok;
    std::optional<UsableGpu> usable_gpu;
    std::optional<std::int32_t> driver_version;  // as the CUDA driver reports it (12040)
    std::uint32_t candidates_considered = 0;     // at most 8
    std::uint32_t devices_enumerated = 0;
    std::uint32_t whitelist_rejected = 0;  // functional devices of a compute capability not accepted
    bool operator==(const ProbeSummary&) const = default;
};

struct GpuInfo {
    bool detected = false;  // an adapter was chosen at start-up
    std::string name;
    GpuVendor vendor = GpuVendor::Unknown;
    std::uint64_t vram_mb = 0;  // MiB
    std::string driver_version;
    bool cuda_capable = false;
    std::int32_t recommended_ngl = -1;  // -1: no layers on the GPU
    bool cuda_dll_available = false;
    std::optional<ProbeSummary> probe;  // none: no probe result stored yet
    bool operator==(const GpuInfo&) const = default;
};

// {"detected", "name", "vendor", "vramMb", "driverVersion", "cudaCapable",
//  "recommendedNgl", "cudaDllAvailable", "probe"?} in this order; "probe"
// and its optional members are left out when absent.
json::Value gpu_info_value(const GpuInfo& info);
json::Value probe_summary_value(const ProbeSummary& summary);
std::string_view probe_status_text(ProbeStatus status);  // "ok", "error", "timeout"

// Fills what start-up detection left empty from the probe's usable GPU (only
// when no adapter was detected), then replaces the probe member as a whole.
// Call with the state's mutex held.
void merge_probe_into_gpu_info(GpuInfo& info, const ProbeSummary& summary);

// Start-up's detection record, and the probe's results merged into it.
struct GpuState {
    explicit GpuState(GpuInfo start) : info(std::move(start)) {}
    std::mutex mutex;
    GpuInfo info;
};

// A copy taken under the lock.
GpuInfo gpu_info_snapshot(GpuState& state);

// False until the start-up probe has stored its result, or a waiter gave up
// on it; then true for the rest of the process.
class GpuProbeReady {
public:
    // True when this call made the signal ready.
    bool mark_ready()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_ready)
                return false;
            m_ready = true;
        }
        m_changed.notify_all();
        return true;
    }

    bool is_ready() const
    {
        std::lock_guard lock(m_mutex);
        return m_ready;
    }

    // Blocks until ready or the timeout passed; returns is_ready().
    bool wait_for(std::chrono::milliseconds timeout) const
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [this] { return m_ready; });
    }

    // Runs `store` under the flag's lock unless the flag is already set, then
    // sets it and wakes the waiters; false (and `store` not run) when a
    // result was stored before or a waiter gave up first.
    template <typename Store>
    bool store_once(Store&& store)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_ready)
                return false;
            store();
            m_ready = true;
        }
        m_changed.notify_all();
        return true;
    }

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_ready = false;
};

// The start-up probe's store: merged into the state unless a waiter has
// already given up (then the summary is dropped). True when stored.
bool store_gpu_probe_result(GpuProbeReady& ready, GpuState& state, const ProbeSummary& summary);

// Waits for the start-up probe for at most `limit`; a waiter that gives up
// marks the signal ready itself, so a later start-up result is dropped.
// Callers read GpuState afterwards: no probe member means still pending.
void await_gpu_probe(GpuProbeReady& ready, std::chrono::milliseconds limit = std::chrono::seconds(20));

} // namespace scribolant::gpu
