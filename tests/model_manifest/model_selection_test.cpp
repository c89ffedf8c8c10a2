/*
 * Tests the choice of language model from GPU memory and RAM, and the disk space estimate built on
 * the same thresholds. The table rows sit just below and on each limit, and check the chosen
 * settings, the reason text and the diagnostic line together. Other tests remove entries from a
 * copy of the catalogue to see the error or the fallback value.
 */
#include "model_manifest/model_selection.h"

#include "common/diag.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::model_manifest;

namespace {

const std::string kGpu = "GPU-0123abcd-4567-89ab-cdef-0123456789ab";

} // namespace

// Traced for a GPU with 3000 MB and 8 GB of RAM: 3000 is below 6144, so the GPU is not used; 8 is
// below 12, so the 1.7B model is taken; 8 is not below 8, so it gets 16384 tokens of context
// instead of 8192. With 6144 MB the GPU is used whatever the RAM, as the row with 4 GB shows.
TEST(ModelSelection, TableAtEachThreshold)
{
    struct Case {
        std::optional<std::string> gpu_id;
        std::uint64_t vram;
        std::uint64_t ram;
        std::string model;
        std::uint32_t ctx;
        std::int32_t ngl;
        std::string reason;
        std::string line;  // printed, or empty
    };
    const std::string below_4b = "[ModelSelection] GPU present but VRAM 3000MB < 6144MB and RAM 8GB < 12GB, using 1.7B CPU";
    const std::vector<Case> cases = {
        {std::nullopt, 0, 7, "qwen3-1.7b-instruct", 8192, -1, "no_gpu_ram_7GB", ""},
        {std::nullopt, 0, 8, "qwen3-1.7b-instruct", 16384, -1, "no_gpu_ram_8GB", ""},
        {std::nullopt, 0, 11, "qwen3-1.7b-instruct", 16384, -1, "no_gpu_ram_11GB", ""},
        {std::nullopt, 0, 12, "qwen3-4b-instruct", 32768, -1, "no_gpu_ram_12GB", ""},
        {std::nullopt, 8192, 16, "qwen3-4b-instruct", 32768, -1, "no_gpu_ram_16GB", ""},
        {kGpu, 0, 16, "qwen3-4b-instruct", 32768, -1, "no_gpu_ram_16GB", ""},
        {kGpu, 6143, 16, "qwen3-4b-instruct", 32768, -1, "gpu_vram_6143MB_below_6144_cpu_ram_16GB",
         "[ModelSelection] GPU present but VRAM 6143MB < 6144MB threshold, falling back to CPU"},
        {kGpu, 6144, 16, "qwen3-4b-instruct", 32768, 99, "gpu_vram_6144MB_ngl99", ""},
        {kGpu, 8192, 4, "qwen3-4b-instruct", 32768, 99, "gpu_vram_8192MB_ngl99", ""},
        {kGpu, 3000, 8, "qwen3-1.7b-instruct", 16384, -1, "gpu_vram_3000MB_below_6144_cpu_ram_8GB", below_4b},
        {kGpu, 3000, 6, "qwen3-1.7b-instruct", 8192, -1, "gpu_vram_3000MB_below_6144_cpu_ram_6GB",
         "[ModelSelection] GPU present but VRAM 3000MB < 6144MB and RAM 6GB < 12GB, using 1.7B CPU"},
        {kGpu, 3000, 12, "qwen3-4b-instruct", 32768, -1, "gpu_vram_3000MB_below_6144_cpu_ram_12GB",
         "[ModelSelection] GPU present but VRAM 3000MB < 6144MB threshold, falling back to CPU"},
    };
    for (const Case& c : cases) {
        // Made anew for each row, so it holds just the lines of this one selection.
        diag::Capture capture;
        auto chosen = select_llm_model({c.gpu_id, c.vram}, c.ram, load_builtin_manifest());
        ASSERT_TRUE(chosen) << c.reason;
        EXPECT_EQ(chosen->model_id, c.model) << c.reason;
        EXPECT_EQ(chosen->ctx_size, c.ctx) << c.reason;
        EXPECT_EQ(chosen->ngl, c.ngl) << c.reason;
        EXPECT_EQ(chosen->reason, c.reason);
        EXPECT_EQ(chosen->gpu_id, c.gpu_id) << c.reason;
        EXPECT_EQ(chosen->kv_cache_type, "q8_0");
        // Compares the full list, so an extra line fails as well as a missing one.
        EXPECT_EQ(capture.texts(), c.line.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line})
            << c.reason;
    }
}

TEST(ModelSelection, MissingCatalogueEntriesAreNamed)
{
    for (std::string_view id : {kModel4b, kModel1_7b}) {
        ModelManifest manifest = load_builtin_manifest();
        manifest.models.erase(std::string(id));
        // This machine would get the 4B model, yet a missing 1.7B entry is an error too: both must
        // be present before a choice is made.
        auto chosen = select_llm_model({kGpu, 8192}, 16, manifest);
        ASSERT_FALSE(chosen);
        EXPECT_EQ(chosen.error(), "Model manifest missing entry: " + std::string(id));
    }
    ModelManifest manifest = load_builtin_manifest();
    manifest.models.erase(std::string(kModel4b));
    EXPECT_EQ(four_b_cpu_fallback(8, manifest).error(), "Model manifest missing entry: qwen3-4b-instruct");
}

TEST(ModelSelection, FourBFallbackRunsOnTheCpu)
{
    auto chosen = four_b_cpu_fallback(8, load_builtin_manifest());
    ASSERT_TRUE(chosen);
    // The whole record is compared. No GPU id and -1 layers mean the CPU, and the context stays at
    // 32768 even with 8 GB.
    EXPECT_EQ(*chosen, (ModelSelection{"qwen3-4b-instruct", "q8_0", "1_7b_missing_fallback_ram_8GB", std::nullopt, -1,
                                       32768, false}));
}

TEST(ModelSelection, DiskEstimate)
{
    // Speech model plus language model in bytes, divided by 2^30 and raised by a quarter:
    // 3463555275 bytes are about 3.23, which becomes 4.03.
    const double four_b = (574041195.0 + 2889514080.0) / 1073741824.0 * 1.25;
    const double one_seven = (574041195.0 + 1257880128.0) / 1073741824.0 * 1.25;
    struct Case {
        bool ram_known;
        std::uint64_t ram;
        std::uint64_t vram;
        double expected;
    };
    // Unknown RAM counts as the larger model. At 11 GB the GPU decides: 6143 MB gives the small
    // model, 6144 MB the large one.
    for (const Case& c : std::vector<Case>{{false, 0, 0, four_b},
                                          {true, 8, 8192, four_b},
                                          {true, 16, 0, four_b},
                                          {true, 8, 0, one_seven},
                                          {true, 4, 4096, one_seven},
                                          {true, 11, 6143, one_seven},
                                          {true, 11, 6144, four_b}})
        EXPECT_DOUBLE_EQ(required_model_disk_gb(c.ram_known, c.ram, c.vram), c.expected)
            << c.ram << " " << c.vram;
    EXPECT_NEAR(four_b, 4.03, 0.01);
    EXPECT_NEAR(one_seven, 2.13, 0.01);

    // A copy, so the edits below do not reach the shared catalogue.
    ModelManifest manifest = load_builtin_manifest();
    manifest.models.at(std::string(kModel1_7b)).expected_size = 0;
    // A size of zero is treated like a missing entry: the estimate falls back to a flat 5.0.
    EXPECT_EQ(required_model_disk_gb(true, 8, 0, manifest), 5.0);
    manifest.models.erase(std::string(kModel4b));
    EXPECT_EQ(required_model_disk_gb(true, 16, 0, manifest), 5.0);
}
