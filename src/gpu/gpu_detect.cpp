/*
 * Builds one GpuInfo record from the display adapters the system lists. Virtual devices are
 * dropped, one adapter is picked, and its vendor, driver version and memory are turned into the
 * CUDA verdict and the recommended layer setting. The timed variant runs the same work, or a
 * detector passed in, on a detached thread and replaces a late or throwing result with the
 * CPU-only record, so its caller gets a record in these cases too.
 */
#include "gpu/gpu_detect.h"

#include "common/diag.h"
#include "common/utf8.h"
#include "model_manifest/model_manifest.h"
#include "platform/display_adapters.h"
#include "platform/executable_names.h"
#include "platform/folders.h"

#include <array>
#include <future>
#include <memory>
#include <system_error>
#include <thread>

namespace scribolant::gpu {

namespace fs = std::filesystem;

namespace {

// Drivers of virtual machines' display devices: never a GPU to compute on.
constexpr std::array<std::string_view, 5> kVirtualDrivers = {"virtio_gpu", "virtio-gpu", "qxl", "bochs", "vmwgfx"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Names are matched as parts of the lower-cased text, kernel drivers as whole strings with or
// without "-drm", so "bochs" and "bochs-drm" both count as virtual.
bool is_virtual(const platform::DisplayAdapter& adapter)
{
    const std::string name = utf8::to_lower(adapter.name);
    if (contains(name, "microsoft basic display") || contains(name, "microsoft remote display") ||
        contains(name, "virtual"))
        return true;
    for (std::string_view driver : kVirtualDrivers)
        if (adapter.kernel_driver == driver || adapter.kernel_driver == std::string(driver) + "-drm")
            return true;
    return false;
}

// The first match wins, so the order matters: "NVIDIA Corporation" also contains "ati" and would
// come out as AMD if that test ran before the first one.
GpuVendor vendor_of(std::string_view vendor_text)
{
    const std::string lower = utf8::to_lower(vendor_text);
    if (contains(lower, "nvidia"))
        return GpuVendor::Nvidia;
    if (contains(lower, "amd"))
        return GpuVendor::Amd;
    // Before "ati": "Intel Corporation" contains it too.
    if (contains(lower, "intel"))
        return GpuVendor::Intel;
    if (contains(lower, "ati"))
        return GpuVendor::Amd;
    return GpuVendor::Unknown;
}

std::string or_unknown(const std::string& text) { return text.empty() ? "?" : text; }

} // namespace

// Splits the text at its dots into two or three numbers. A missing third number stays 0, so
// "525.60" compares as 525.60.0 and falls just short of the minimum, while "535.104" passes.
bool driver_cuda_capable(std::string_view driver)
{
    std::array<unsigned long, 3> parts = {0, 0, 0};
    std::size_t count = 0;
    std::size_t start = 0;
    bool ok = !driver.empty();
    while (ok && start <= driver.size()) {
        const std::size_t dot = std::min(driver.find('.', start), driver.size());
        const std::string_view group = driver.substr(start, dot - start);
        // At most nine digits keeps std::stoul within range. A trailing dot leads to one more
        // round with an empty group, so "535.104." is refused.
        if (group.empty() || group.size() > 9 || count >= parts.size() ||
            group.find_first_not_of("0123456789") != std::string_view::npos) {
            ok = false;
            break;
        }
        parts[count++] = std::stoul(std::string(group));
        start = dot + 1;
    }
    if (!ok || count < 2) {
        diag::out("[GPU] Cannot parse driver version '" + std::string(driver) + "' (expected a.b or a.b.c)");
        return false;
    }
    constexpr std::array<unsigned long, 3> minimum = {525, 60, 13};
    // Arrays compare from the first element on, so 535.0.0 passes although its second number is
    // below 60.
    const bool capable = parts >= minimum;
    diag::out("[GPU] Driver version: " + std::string(driver) +
              " (CUDA 12.x minimum: 525.60.13, capable: " + (capable ? "true" : "false") + ")");
    return capable;
}

GpuInfo cpu_only_gpu_info() { return GpuInfo{}; }

bool cuda_dll_available(const fs::path& exe_dir)
{
    const fs::path dir = exe_dir.empty() ? platform::exe_dir() : exe_dir;
    if (dir.empty())
        return false;
    // The directory entry itself is looked at, not the target of a link, and any error from the
    // lookup counts as not installed.
    std::error_code ec;
    (void)fs::symlink_status(dir / "bin" / "engines" / "cuda" / platform::native_library_name("ggml-cuda.dll"), ec);
    return !ec;
}

GpuInfo detect_gpu(const DetectOptions& options)
{
    diag::out("[GPU] Starting GPU detection...");
    const std::vector<platform::DisplayAdapter> adapters = platform::list_display_adapters(options.root);
    diag::out("[GPU] Found " + std::to_string(adapters.size()) + " video controller(s)");
    for (std::size_t i = 0; i < adapters.size(); ++i)
        diag::out("[GPU]   [" + std::to_string(i) + "] " + or_unknown(adapters[i].name) + " (" +
                  or_unknown(adapters[i].vendor) + ")");
    if (adapters.empty()) {
        diag::out("[GPU] No video controllers found");
        return cpu_only_gpu_info();
    }
    std::vector<const platform::DisplayAdapter*> kept;
    for (const auto& adapter : adapters)
        if (!is_virtual(adapter))
            kept.push_back(&adapter);
    if (kept.empty()) {
        diag::out("[GPU] No suitable GPU found (all virtual/basic)");
        return cpu_only_gpu_info();
    }
    // The first adapter that is not virtual is the fallback. The loop replaces it with the first
    // NVIDIA one, wherever that stands in the list.
    const platform::DisplayAdapter* chosen = kept.front();
    for (const auto* adapter : kept) {
        if (contains(utf8::to_lower(adapter->vendor), "nvidia")) {
            chosen = adapter;
            break;
        }
    }

    GpuInfo info;
    info.detected = true;
    info.name = chosen->name;
    info.driver_version = chosen->driver_version;
    diag::out("[GPU] Selected GPU: " + info.name);
    diag::out("[GPU]   Vendor string: " + chosen->vendor);
    diag::out("[GPU]   Driver: " + info.driver_version);
    info.vendor = vendor_of(chosen->vendor);
    // Bytes become whole MB, rounded down: 8589934592 gives 8192. An adapter of unknown size gives
    // 0, which ends up in the lowest class below.
    info.vram_mb = chosen->vram_bytes.value_or(0) / 1048576;
    diag::out("[GPU]   VRAM: " + std::to_string(info.vram_mb) + " MB");
    // The vendor is tested first, so the driver text of another vendor's adapter is not parsed and
    // prints no version verdict.
    info.cuda_capable = info.vendor == GpuVendor::Nvidia && driver_cuda_capable(info.driver_version);
    diag::out(std::string("[GPU]   CUDA capable: ") + (info.cuda_capable ? "true" : "false"));
    info.cuda_dll_available = cuda_dll_available(options.exe_dir);
    diag::out(std::string("[GPU]   CUDA DLLs bundled: ") + (info.cuda_dll_available ? "true" : "false"));
    if (info.cuda_capable && info.cuda_dll_available) {
        const std::uint64_t whisper_mb = model_manifest::load_builtin_manifest().selection_thresholds.vram_whisper_mb;
        // With a threshold of 4096, for example, 6000 MB gives 99, 3000 MB gives 20 and 1000 MB
        // gives -1. Without both CUDA conditions the field keeps its default.
        info.recommended_ngl = info.vram_mb >= whisper_mb ? 99 : info.vram_mb >= 2048 ? 20 : -1;
    }
    diag::out("[GPU]   Recommended NGL: " + std::to_string(info.recommended_ngl));
    return info;
}

GpuInfo detect_gpu_with_timeout(GpuDetector detector, std::chrono::milliseconds limit)
{
    if (!detector)
        detector = [] { return detect_gpu(); };
    // Shared with the thread, which may outlive this call.
    auto result = std::make_shared<std::promise<GpuInfo>>();
    std::future<GpuInfo> answer = result->get_future();
    std::thread([result, detector = std::move(detector)] {
        try {
            result->set_value(detector());
        } catch (...) {
            // An exception leaving a thread's function would end the whole process, so it is
            // stored here and thrown again by answer.get() in the caller.
            result->set_exception(std::current_exception());
        }
    }).detach();
    // After a time-out the thread still sets its result, but into shared state that nobody reads
    // any more.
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

} // namespace scribolant::gpu
