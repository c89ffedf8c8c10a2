/*
 * Wraps the regular model choice in one replacement rule. The rule takes the file's presence as an
 * argument and touches no disk itself; the wrapper does the lookup and hands over the result.
 */
#include "summarization/commands/model_selection.h"

#include "common/diag.h"
#include "gpu/model_choice.h"
#include "model_integrity/model_integrity.h"

namespace scribolant::summarization {

Result<model_manifest::ModelSelection, std::string> apply_1_7b_fallback(
    model_manifest::ModelSelection selection, std::uint64_t ram_gb, bool small_file_present,
    const model_manifest::ModelManifest& manifest)
{
    // Only a chosen 1.7B model with an absent file gets past this line.
    if (selection.model_id != model_manifest::kModel1_7b || small_file_present)
        return selection;
    diag::out("[ModelSelection] WARNING: 1.7B model not found, falling back to 4B (slower on " +
              std::to_string(ram_gb) + "GB RAM)");
    return model_manifest::four_b_cpu_fallback(ram_gb, manifest);
}

Result<model_manifest::ModelSelection, std::string> select_llm_model_with_fallback(gpu::GpuState& state,
                                                                                    std::uint64_t ram_gb)
{
    model_manifest::ModelSelection chosen = TRY(gpu::select_llm_model(state, ram_gb));
    // The short circuit skips the file check for other models; present is then true merely to mean
    // that nothing needs replacing.
    const bool present = chosen.model_id != model_manifest::kModel1_7b ||
                         model_integrity::model_file_present(model_manifest::kModel1_7b);
    return apply_1_7b_fallback(std::move(chosen), ram_gb, present, model_manifest::load_builtin_manifest());
}

} // namespace scribolant::summarization
