#pragma once
// The GPU probe's two child modes (the executable started again with
// --gpu-probe), start-up's GPU detection under its time limit, and the
// start-up probe task.
//
// The CUDA driver is never loaded here yet: every probe reports no CUDA
// device, and detection gives the CPU-only record.

#include "gpu/gpu_state.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::gpu {

enum class ProbeChildKind { RunApplication, ProbeChild, VerifyChild };

struct ProbeChildMode {
    ProbeChildKind kind = ProbeChildKind::RunApplication;
    std::string gpu_id;  // VerifyChild only
};

// The whole command line, the program's path first. "--gpu-probe" must be
// argument 1 exactly; "--verify" and a GPU identifier after it select the
// verify child, anything else after it the plain probe.
ProbeChildMode parse_gpu_probe_args(const std::vector<std::string>& args);

// "GPU-" and five groups of 8, 4, 4, 4 and 12 hexadecimal digits (either
// case) joined by "-".
bool is_gpu_uuid_arg(std::string_view text);

// The probe child's JSON line without its line feed.
std::string probe_payload_line();
// The verify child's JSON line without its line feed.
std::string verify_payload_line();

// Each writes its one line (and a line feed) to standard output, nothing
// else, and returns.
void run_gpu_probe_child();
void run_gpu_verify_child(std::string_view gpu_id);

// The record when no GPU can be used.
GpuInfo cpu_only_gpu_info();

using GpuDetector = std::function<GpuInfo()>;

// Runs `detector` (empty: this platform's detection) on a thread of its own
// and waits at most `limit`. On time-out prints "[GPU] Detection timed out
// after 10s — falling back to CPU-only" and leaves the thread running; when
// the detector throws, prints "[GPU] Detection thread panicked — falling
// back to CPU-only". Both give cpu_only_gpu_info().
GpuInfo detect_gpu_with_timeout(GpuDetector detector = {},
                                std::chrono::milliseconds limit = std::chrono::seconds(10));

// The start-up probe: without a CUDA driver the result is "no GPU", which is
// merged into the state's record; then the signal is marked ready. Blocking;
// start-up runs it on a task of its own.
void startup_gpu_probe_task(GpuState& state, GpuProbeReady& ready);

} // namespace scribolant::gpu
