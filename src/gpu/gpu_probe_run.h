#pragma once
// Running the probe: the probe child and, per candidate device, a verify
// child, all under one deadline; the devices filtered by compute capability
// and mode; the confirmed device with the most free memory wins. Writes no
// diagnostic lines.

#include "common/result.h"
#include "gpu/gpu_probe.h"
#include "gpu/gpu_state.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::gpu {

enum class ProbeRunError { Timeout, Failed };

struct ProbeChildLimits {
    std::chrono::milliseconds child = std::chrono::seconds(5);  // one child at most
    std::size_t max_output = 65536;                             // bytes read of a child's output
};

// Starts `program` with `args` (the sidecar environment plus `extra_env`),
// reads its standard output until it closes or max_output bytes came, within
// the time left until `deadline` but at most limits.child. The child and
// everything in its process group are killed afterwards, whatever happened;
// nobody waits on a child that does not end. The exit code is never looked
// at. Output that is not UTF-8 is Failed.
Result<std::string, ProbeRunError> run_probe_child(std::chrono::steady_clock::time_point deadline,
                                                   const std::filesystem::path& program,
                                                   const std::vector<std::string>& args,
                                                   const std::map<std::string, std::string>& extra_env,
                                                   const ProbeChildLimits& limits = {});

// 7.5, 8.0, 8.6, 8.9 and 12.0 only.
bool is_allowed_compute_capability(std::uint32_t major, std::uint32_t minor);

// Functional devices of an allowed capability in mode "default", in order.
std::vector<ProbeDevice> select_probe_candidates(const std::vector<ProbeDevice>& devices);

// One probe run holds the process-wide "probe in progress" flag until the
// claim is dropped, so the flag covers the probe and the storing of its
// result, and is cleared on every path.
class ProbeClaim {
public:
    ProbeClaim(ProbeClaim&& other) noexcept;
    ProbeClaim& operator=(ProbeClaim&& other) noexcept;
    ProbeClaim(const ProbeClaim&) = delete;
    ~ProbeClaim();
    // Nothing when another probe holds the flag.
    static std::optional<ProbeClaim> take();

private:
    ProbeClaim() = default;
    bool m_held = true;
};

struct ProbeRun {
    ProbeSummary summary;
    ProbeClaim claim;  // drop it once the summary is stored or dropped
};

struct ProbeOptions {
    std::filesystem::path program;                      // empty: the running executable
    std::chrono::milliseconds overall = std::chrono::seconds(15);  // probe and verify children together
    ProbeChildLimits limits;
    // Whether the CUDA driver is installed; unset: nvcuda_present().
    std::optional<bool> driver_present;
};

// Nothing when another probe is in progress (then nothing is started).
// Blocks for up to `overall` plus one child's start; run it on a blocking
// thread. Throws only when a thread cannot be started.
std::optional<ProbeRun> probe_gpus(const ProbeOptions& options = {});

// The start-up probe: without the driver in the system library folders the
// summary "ok, nothing found" is stored at once, without a child; otherwise
// the probe's summary is stored (dropped when a waiter has given up). When
// another probe is running or the probe fails, nothing is stored.
void startup_gpu_probe_task(GpuState& state, GpuProbeReady& ready, const ProbeOptions& options = {});

// The body of reprobe_gpu, after the sign-in gate: a probe whose summary
// replaces the stored one (unchanged while another probe runs), then the GPU
// information as get_gpu_info gives it. "GPU-probe-taak afgebroken" when the
// probe could not run.
Result<json::Value, std::string> reprobe_gpu(GpuState& state, const ProbeOptions& options = {});

} // namespace scribolant::gpu
