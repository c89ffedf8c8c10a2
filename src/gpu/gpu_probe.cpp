#include "gpu/gpu_probe.h"

#include "common/diag.h"

#include <cstdio>
#include <future>
#include <memory>
#include <thread>

namespace scribolant::gpu {

ProbeChildMode parse_gpu_probe_args(const std::vector<std::string>& args)
{
    if (args.size() < 2 || args[1] != "--gpu-probe")
        return {};
    if (args.size() >= 4 && args[2] == "--verify" && is_gpu_uuid_arg(args[3]))
        return {ProbeChildKind::VerifyChild, args[3]};
    return {ProbeChildKind::ProbeChild, {}};
}

bool is_gpu_uuid_arg(std::string_view text)
{
    if (text.substr(0, 4) != "GPU-")
        return false;
    text.remove_prefix(4);
    constexpr std::size_t lengths[] = {8, 4, 4, 4, 12};
    std::size_t group = 0;
    std::size_t run = 0;
    for (char c : text) {
        if (c == '-') {
            if (group >= 4 || run != lengths[group])
                return false;
            ++group;
            run = 0;
            continue;
        }
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
        ++run;
    }
    return group == 4 && run == lengths[4];
}

std::string probe_payload_line() { return R"({"probeSchemaVersion":1,"cudaAvailable":false,"devices":[]})"; }

std::string verify_payload_line() { return R"({"cudaAvailable":false,"deviceCount":0,"usable":false})"; }

namespace {
void write_line(const std::string& line)
{
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}
} // namespace

void run_gpu_probe_child() { write_line(probe_payload_line()); }

void run_gpu_verify_child(std::string_view) { write_line(verify_payload_line()); }

GpuInfo cpu_only_gpu_info() { return GpuInfo{}; }

GpuInfo detect_gpu_with_timeout(GpuDetector detector, std::chrono::milliseconds limit)
{
    if (!detector)
        detector = cpu_only_gpu_info;
    // Shared with the thread, which may outlive this call.
    auto result = std::make_shared<std::promise<GpuInfo>>();
    std::future<GpuInfo> answer = result->get_future();
    std::thread([result, detector = std::move(detector)] {
        try {
            result->set_value(detector());
        } catch (...) {
            result->set_exception(std::current_exception());
        }
    }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) {
        diag::out("[GPU] Detection timed out after 10s — falling back to CPU-only");
        return cpu_only_gpu_info();
    }
    try {
        return answer.get();
    } catch (...) {
        diag::out("[GPU] Detection thread panicked — falling back to CPU-only");
        return cpu_only_gpu_info();
    }
}

void startup_gpu_probe_task(GpuState& state, GpuProbeReady& ready)
{
    {
        std::lock_guard lock(state.mutex);
        state.info.cuda_dll_available = false;
    }
    ready.mark_ready();
}

} // namespace scribolant::gpu
