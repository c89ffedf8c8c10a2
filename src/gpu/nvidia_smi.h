#pragma once
// The video memory of one GPU right now, from NVIDIA's management tool
// (nvidia-smi in the system's program folder), before the language model's
// layers are placed on it. Blocks for at most about 5 s plus the tool's
// start: run it on a blocking thread. Holds no lock, touches no shared state.

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace scribolant::gpu {

struct NvidiaSmiVram {
    std::uint64_t total_mb = 0;  // MiB, as the tool reports them
    std::uint64_t used_mb = 0;
    std::uint64_t free_mb = 0;
    bool operator==(const NvidiaSmiVram&) const = default;
};

struct NvidiaSmiOptions {
    std::filesystem::path folder = "/usr/bin";  // the only folder looked in
    std::chrono::milliseconds limit = std::chrono::seconds(5);
};

// Errors: "ongeldige gpu-uuid", "nvidia-smi ontbreekt", "nvidia-smi start
// mislukt", "nvidia-smi time-out", "nvidia-smi uitvoer onleesbaar". A tool
// that does not end is killed; its exit code is never looked at.
Result<NvidiaSmiVram, std::string> query_nvidia_smi_vram(std::string_view gpu_id, const NvidiaSmiOptions& options = {});

// The output: exactly one non-blank line "total, used, free" of unsigned
// numbers, total above 0 and not below free.
Result<NvidiaSmiVram, std::string> parse_nvidia_smi_output(std::string_view text);

} // namespace scribolant::gpu
