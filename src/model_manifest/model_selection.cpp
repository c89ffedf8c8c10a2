/*
 * Chooses the 4B or the 1.7B language model for a machine, along with its context size and GPU
 * layer count, by comparing VRAM and RAM with the manifest's thresholds. The main choice looks up
 * both catalogue entries first, so a missing one is an error even when the other would have been
 * picked, and it tests VRAM before RAM. The disk estimate makes its own version of the same
 * comparisons, so a change to the rule has to be made in both places.
 */
#include "model_manifest/model_selection.h"

#include "common/diag.h"

namespace scribolant::model_manifest {

namespace {

Result<const ModelEntry*, std::string> entry(const ModelManifest& manifest, std::string_view id)
{
    const ModelEntry* found = manifest_get_model(manifest, id);
    if (!found)
        return Err("Model manifest missing entry: " + std::string(id));
    require_inference(*found);
    return found;
}

ModelSelection make(std::string_view id, const ModelEntry& model, std::string reason, std::uint32_t ctx_size,
                    std::int32_t ngl, std::optional<std::string> gpu_id)
{
    const InferenceConfig& inference = require_inference(model);
    // The values follow the member order of ModelSelection, where ngl comes before ctx_size, the
    // reverse of the parameter order.
    return {std::string(id), inference.kv_cache_type, std::move(reason), std::move(gpu_id), ngl, ctx_size,
            inference.thinking_model};
}

std::uint32_t small_ctx(const InferenceConfig& inference, std::uint64_t ram_gb, std::uint64_t ram_1_7b_gb)
{
    // RAM equal to the limit already gets the default size; below it, an entry without a minimal
    // size also falls back to the default.
    if (ram_gb < ram_1_7b_gb)
        return inference.minimal_ctx_size.value_or(inference.default_ctx_size);
    return inference.default_ctx_size;
}

} // namespace

Result<ModelSelection, std::string> select_llm_model(const GateGpu& gpu, std::uint64_t ram_gb,
                                                     const ModelManifest& manifest)
{
    const ModelEntry* big = TRY(entry(manifest, kModel4b));
    const ModelEntry* small = TRY(entry(manifest, kModel1_7b));
    const SelectionThresholds& t = manifest.selection_thresholds;
    const InferenceConfig& big_inf = require_inference(*big);
    const InferenceConfig& small_inf = require_inference(*small);
    const std::string ram = std::to_string(ram_gb);
    const std::uint64_t v = gpu.vram_mb;

    // A GPU with an identifier but 0 MB of VRAM is treated as no GPU, yet its identifier is still
    // passed on beside the CPU layer count.
    if (!gpu.gpu_id || v == 0) {
        const std::string reason = "no_gpu_ram_" + ram + "GB";
        if (ram_gb < t.ram_4b_gb)
            return make(kModel1_7b, *small, reason, small_ctx(small_inf, ram_gb, t.ram_1_7b_gb), small_inf.ngl_cpu,
                        gpu.gpu_id);
        return make(kModel4b, *big, reason, big_inf.default_ctx_size, big_inf.ngl_cpu, gpu.gpu_id);
    }
    const std::string vram = std::to_string(v);
    const std::string threshold = std::to_string(t.vram_gpu_mb);
    if (v < t.vram_gpu_mb) {
        const std::string reason = "gpu_vram_" + vram + "MB_below_" + threshold + "_cpu_ram_" + ram + "GB";
        if (ram_gb < t.ram_4b_gb) {
            diag::out("[ModelSelection] GPU present but VRAM " + vram + "MB < " + threshold + "MB and RAM " + ram +
                      "GB < " + std::to_string(t.ram_4b_gb) + "GB, using 1.7B CPU");
            return make(kModel1_7b, *small, reason, small_ctx(small_inf, ram_gb, t.ram_1_7b_gb), small_inf.ngl_cpu,
                        gpu.gpu_id);
        }
        diag::out("[ModelSelection] GPU present but VRAM " + vram + "MB < " + threshold +
                  "MB threshold, falling back to CPU");
        return make(kModel4b, *big, reason, big_inf.default_ctx_size, big_inf.ngl_cpu, gpu.gpu_id);
    }
    // RAM plays no part on this route: enough VRAM selects the 4B model however little RAM there
    // is.
    return make(kModel4b, *big, "gpu_vram_" + vram + "MB_ngl" + std::to_string(big_inf.ngl_gpu),
                big_inf.default_ctx_size, big_inf.ngl_gpu, gpu.gpu_id);
}

Result<ModelSelection, std::string> four_b_cpu_fallback(std::uint64_t ram_gb, const ModelManifest& manifest)
{
    const ModelEntry* big = TRY(entry(manifest, kModel4b));
    const InferenceConfig& inference = require_inference(*big);
    return make(kModel4b, *big, "1_7b_missing_fallback_ram_" + std::to_string(ram_gb) + "GB",
                inference.default_ctx_size, inference.ngl_cpu, std::nullopt);
}

double required_model_disk_gb(bool ram_known, std::uint64_t ram_gb, std::uint64_t vram_mb,
                              const ModelManifest& manifest)
{
    const std::uint64_t whisper = manifest_whisper_entry(manifest).expected_size;
    const SelectionThresholds& t = manifest.selection_thresholds;
    std::string_view id = kModel4b;
    // Unknown RAM keeps the estimate on the 4B model, whatever the VRAM.
    if (ram_known && vram_mb < t.vram_gpu_mb && ram_gb < t.ram_4b_gb)
        id = kModel1_7b;
    const ModelEntry* model = manifest_get_model(manifest, id);
    // A missing entry gets the flat figure too, and the speech model's size is not added to it.
    if (!model || model->expected_size == 0)
        return 5.0;
    // Files of 1 GiB and 3 GiB give 4 * 1.25 = 5.0.
    return static_cast<double>(whisper + model->expected_size) / 1073741824.0 * 1.25;
}

double required_model_disk_gb(bool ram_known, std::uint64_t ram_gb, std::uint64_t vram_mb)
{
    return required_model_disk_gb(ram_known, ram_gb, vram_mb, load_builtin_manifest());
}

} // namespace scribolant::model_manifest
