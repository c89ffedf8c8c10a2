#pragma once
// Which language model the machine calls for, on which route, with which
// context size and GPU layer count: a fixed table over the catalogue's
// selection thresholds, from the usable GPU the GPU gate reports (its
// identifier and VRAM) and the total RAM. Pure: the caller evaluates the gate
// (gpu/model_choice.h does) and passes what it found.

#include "common/result.h"
#include "model_manifest/model_manifest.h"

#include <cstdint>
#include <optional>
#include <string>

namespace scribolant::model_manifest {

inline constexpr std::string_view kModel4b = "qwen3-4b-instruct";
inline constexpr std::string_view kModel1_7b = "qwen3-1.7b-instruct";

struct ModelSelection {
    std::string model_id;
    std::string kv_cache_type;
    std::string reason;                 // e.g. "no_gpu_ram_16GB", "gpu_vram_8192MB_ngl99"
    std::optional<std::string> gpu_id;  // the gate's usable GPU, when it reported one
    std::int32_t ngl = -1;              // 1 or more only on the GPU route
    std::uint32_t ctx_size = 0;         // tokens
    bool thinking_model = false;
    bool operator==(const ModelSelection&) const = default;
};

// What the gate reported about the usable GPU.
struct GateGpu {
    std::optional<std::string> gpu_id;
    std::uint64_t vram_mb = 0;  // MB; 0 without a GPU
};

// The choice for `gpu` and `ram_gb` (GB). Both language-model entries must
// be in the catalogue, else "Model manifest missing entry: <id>". Prints a
// "[ModelSelection]" line when a GPU is present but too small.
Result<ModelSelection, std::string> select_llm_model(const GateGpu& gpu, std::uint64_t ram_gb,
                                                     const ModelManifest& manifest);

// The 4B model on the CPU in place of a chosen 1.7B model whose file is
// missing (reason "1_7b_missing_fallback_ram_<R>GB", no GPU id).
Result<ModelSelection, std::string> four_b_cpu_fallback(std::uint64_t ram_gb, const ModelManifest& manifest);

// Free disk space (GB) that the speech-to-text model and the language model
// the machine calls for need: the two files in GiB plus a quarter; 5.0 when
// the language model's size is unknown.
double required_model_disk_gb(bool ram_known, std::uint64_t ram_gb, std::uint64_t vram_mb,
                              const ModelManifest& manifest);
double required_model_disk_gb(bool ram_known, std::uint64_t ram_gb, std::uint64_t vram_mb);

} // namespace scribolant::model_manifest
