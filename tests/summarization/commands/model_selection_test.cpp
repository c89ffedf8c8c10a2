/*
 * Checks the switch from the 1.7B to the 4B model when the smaller file is absent. One test passes
 * the file's presence in as a flag, and the other lets the selection look in the models folder
 * itself.
 */
#include "summarization/commands/model_selection.h"

#include "common/diag.h"
#include "gpu/gpu_state.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::model_manifest;

TEST(ModelFallback, OnlyAMissingSmallModelIsReplaced)
{
    const ModelManifest& manifest = load_builtin_manifest();
    const ModelSelection small = *select_llm_model({std::nullopt, 0}, 8, manifest);
    const ModelSelection big = *select_llm_model({std::nullopt, 0}, 16, manifest);
    // Guards the premise: if the manifest picked another model at 8 GB, the replacement below
    // would have nothing to replace.
    ASSERT_EQ(small.model_id, "qwen3-1.7b-instruct");

    diag::Capture capture;
    // The third argument says whether the 1.7B file is present. It matters only when that model
    // was chosen, so the larger selection passes through even with false.
    EXPECT_EQ(*summarization::apply_1_7b_fallback(small, 8, true, manifest), small);
    EXPECT_EQ(*summarization::apply_1_7b_fallback(big, 16, false, manifest), big);
    EXPECT_TRUE(capture.texts().empty());

    auto replaced = summarization::apply_1_7b_fallback(small, 8, false, manifest);
    ASSERT_TRUE(replaced);
    // The whole selection is replaced, not just the id: the reason records both the fallback and
    // the RAM size, and the context becomes 32768.
    EXPECT_EQ(*replaced, (ModelSelection{"qwen3-4b-instruct", "q8_0", "1_7b_missing_fallback_ram_8GB", std::nullopt,
                                         -1, 32768, false}));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{
                                   "[ModelSelection] WARNING: 1.7B model not found, falling back to 4B (slower on 8GB RAM)"});
}

// The sandbox's models folder is empty: an 8 GB machine without a GPU calls
// for the 1.7B model and gets the 4B model.
TEST(ModelFallback, LooksForTheSmallModelInTheModelsFolder)
{
    gpu::GpuState state(gpu::GpuInfo{});
    auto chosen = summarization::select_llm_model_with_fallback(state, 8);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->model_id, "qwen3-4b-instruct");
    EXPECT_EQ(chosen->reason, "1_7b_missing_fallback_ram_8GB");
}
