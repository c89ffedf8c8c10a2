#pragma once
// Start-up's first look at the display hardware, without loading any GPU
// driver into the application: the display adapters the kernel lists, an
// NVIDIA adapter chosen first, its driver judged new enough for CUDA 12 or
// not, and whether the CUDA back end of the engines is installed. The result
// is informational; whether the GPU is used is decided by the probe and the
// gate.

#include "gpu/gpu_state.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string_view>

namespace scribolant::gpu {

// The record when nothing usable was found (cudaDllAvailable false even when
// the file exists).
GpuInfo cpu_only_gpu_info();

// Whether the CUDA back end (bin/engines/cuda/libggml-cuda.so) is installed
// below the executable's folder (empty: the running executable's). Only the
// executable's folder counts: the working folder says nothing about what
// this executable can start.
bool cuda_dll_available(const std::filesystem::path& exe_dir = {});

// The NVIDIA kernel driver's version ("535.104.05"): CUDA 12 needs 525.60.13
// or newer. Prints the verdict, or why the text does not read.
bool driver_cuda_capable(std::string_view driver);

struct DetectOptions {
    std::filesystem::path root = "/";  // where /sys and /usr/share/misc live
    std::filesystem::path exe_dir;     // empty: the running executable's
};

// Reads the adapters and builds the record, printing its "[GPU]" lines.
GpuInfo detect_gpu(const DetectOptions& options = {});

using GpuDetector = std::function<GpuInfo()>;

// Runs `detector` (empty: detect_gpu()) on a thread of its own and waits at
// most `limit`. On time-out prints "[GPU] Detection timed out after 10s —
// falling back to CPU-only" and leaves the thread running; when the detector
// throws, prints "[GPU] Detection thread panicked — falling back to
// CPU-only". Both give cpu_only_gpu_info().
GpuInfo detect_gpu_with_timeout(GpuDetector detector = {},
                                std::chrono::milliseconds limit = std::chrono::seconds(10));

} // namespace scribolant::gpu
