#pragma once
// What the application knows about the GPU, and the signal by which commands
// wait for the start-up probe.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace scribolant::gpu {

enum class GpuVendor { Nvidia, Amd, Intel, Unknown };

struct GpuInfo {
    bool detected = false;
    std::string name;
    GpuVendor vendor = GpuVendor::Unknown;
    std::uint64_t vram_mb = 0;
    std::string driver_version;
    bool cuda_capable = false;
    bool cuda_dll_available = false;
    std::int32_t recommended_ngl = -1;  // -1: no layers on the GPU
};

// Start-up's detection record, and the probe task's result merged into it.
struct GpuState {
    explicit GpuState(GpuInfo start) : info(std::move(start)) {}
    std::mutex mutex;
    GpuInfo info;
};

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

private:
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_ready = false;
};

} // namespace scribolant::gpu
