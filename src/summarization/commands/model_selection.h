#pragma once
// The language-model choice that a meeting run and the minutes generation
// start the model with: the choice the machine calls for, except that a
// chosen 1.7B model whose file is not in the models folder is replaced by
// the 4B model on the CPU (the 1.7B model is only chosen when the GPU cannot
// take the language model, so the 4B model inherits that verdict).

#include "common/result.h"
#include "model_manifest/model_selection.h"

#include <cstdint>
#include <string>

namespace scribolant::gpu {
struct GpuState;
}

namespace scribolant::summarization {

// The replacement rule alone: `selection` unchanged unless it is the 1.7B
// model and `small_file_present` is false. Prints the warning line when it
// replaces.
Result<model_manifest::ModelSelection, std::string> apply_1_7b_fallback(
    model_manifest::ModelSelection selection, std::uint64_t ram_gb, bool small_file_present,
    const model_manifest::ModelManifest& manifest);

// The gate evaluated on `state`, the table, then the fallback with the 1.7B
// file looked for in the models folder. Blocks for the file check.
Result<model_manifest::ModelSelection, std::string> select_llm_model_with_fallback(gpu::GpuState& state,
                                                                                    std::uint64_t ram_gb);

} // namespace scribolant::summarization
