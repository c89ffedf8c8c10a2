/*
 * Checks where a language model is placed: wholly on the GPU, partly on it, or on the CPU, and
 * with which cache type and flash attention setting. Inputs combine the built-in manifest's real
 * memory figures with made-up free memory, so a change to those figures shifts the expected
 * numbers. A plan from the GPU route is also fed onward, to the replan after a spill, while CPU
 * plans feed the RAM verdict and the server's arguments.
 */
#include "summarization/placement/placement.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::summarization;

namespace {

const char* k4b = "qwen3-4b-instruct";
const char* k17b = "qwen3-1.7b-instruct";

// The model must be in the built-in manifest and carry memory figures, because both are
// dereferenced here. Threads are fixed at 8 so that the plans do not depend on the machine running
// the test.
PlacementInput input_for(const std::string& model, GpuAvailability gpu, std::uint64_t ram, std::uint32_t ctx)
{
    const auto* entry = model_manifest::manifest_get_model(model);
    EXPECT_NE(entry, nullptr);
    PlacementInput input;
    input.gpu = std::move(gpu);
    input.memory = *model_manifest::require_inference(*entry).memory;
    input.constants = model_manifest::load_builtin_manifest().placement;
    input.model_id = model;
    input.ram_available_mib = ram;
    input.ctx = ctx;
    input.threads = 8;
    return input;
}

struct RouteCase {
    const char* name;
    const char* model;
    GpuAvailability gpu;
    std::uint64_t ram;
    std::uint32_t ctx;
    double reserve;
    PlacementRoute route;
    // The verdicts in the order they were reached, joined by "+": first why the GPU was passed
    // over, then how the CPU variants fared.
    std::string reason;
    std::uint32_t gpu_layers;
    // Empty for a CPU plan, which is different from a need of zero.
    std::optional<std::uint64_t> vram_need;
    std::uint64_t ram_need;
    bool kv_f16;
    bool flash_attn;
};

} // namespace

TEST(Placement, WorkedExamplesOfBothRoutes)
{
    // The GPU rows offer 0 MiB of RAM and still get their plan, even the partial one that needs
    // 1576. On the CPU, f16 needs 9348 MiB plus a margin of 256, so 9604 just fits and 8000 falls
    // back to q8 with 5396. At 5000 q8 is short as well, yet it remains the plan and only the
    // reason tells. The reported need leaves the margin out.
    const RouteCase cases[] = {
        {"full GPU", k4b, GpuAvailability::vram_free(6000), 0, 32768, 0, PlacementRoute::GpuAll, "gpu_all_fits", 37,
         5758, 0, false, true},
        {"partial GPU", k4b, GpuAvailability::vram_free(5000), 0, 32768, 0, PlacementRoute::GpuPartial,
         "gpu_partial_30", 30, 4858, 1576, false, true},
        {"GPU too small", k4b, GpuAvailability::vram_free(800), 10000, 32768, 0, PlacementRoute::Cpu,
         "gpu_vram_too_small+cpu_f16_fits", 0, std::nullopt, 9348, true, false},
        {"gate", k4b, GpuAvailability::gate("no_gpu"), 10000, 32768, 0, PlacementRoute::Cpu,
         "gate_no_gpu+cpu_f16_fits", 0, std::nullopt, 9348, true, false},
        {"free unknown, f16 short", k4b, GpuAvailability::unknown(), 8000, 32768, 0, PlacementRoute::Cpu,
         "vram_free_unknown+cpu_f16_ram_short", 0, std::nullopt, 5396, false, true},
        {"both short", k4b, GpuAvailability::unknown(), 5000, 32768, 0, PlacementRoute::Cpu,
         "vram_free_unknown+cpu_f16_ram_short+cpu_q8_ram_short", 0, std::nullopt, 5396, false, true},
        {"exactly margin plus need fits", k4b, GpuAvailability::unknown(), 9348 + 256, 32768, 0, PlacementRoute::Cpu,
         "vram_free_unknown+cpu_f16_fits", 0, std::nullopt, 9348, true, false},
        {"1.7B f16 with flash attention", k17b, GpuAvailability::unknown(), 3800, 16384, 0, PlacementRoute::Cpu,
         "vram_free_unknown+cpu_f16_fa_fits", 0, std::nullopt, 3184, true, true},
        {"1.7B with the memory check's reserve", k17b, GpuAvailability::unknown(), 3800, 16384, 256,
         PlacementRoute::Cpu, "vram_free_unknown+cpu_f16_ram_short", 0, std::nullopt, 2344, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The two 1.7B rows differ only in the reserve: with 0 the f16 cache is kept at 3184 MiB,
        // with 256 the same 3800 MiB of RAM gives q8 at 2344.
        const PlacementPlan plan = placement_gpu_route(input_for(c.model, c.gpu, c.ram, c.ctx), c.reserve);
        EXPECT_EQ(plan.route, c.route);
        EXPECT_EQ(plan.reason, c.reason);
        EXPECT_EQ(plan.gpu_layers, c.gpu_layers);
        EXPECT_EQ(plan.vram_need_mib, c.vram_need);
        EXPECT_EQ(plan.ram_need_mib, c.ram_need);
        EXPECT_EQ(plan.kv_f16, c.kv_f16);
        EXPECT_EQ(plan.flash_attn, c.flash_attn);
        // 37 is also the layer count expected of the full GPU plan, so "all layers" means this
        // whole number.
        EXPECT_EQ(plan.layer_count, std::string(c.model) == k4b ? 37u : 29u);
        EXPECT_EQ(plan.ctx, c.ctx);
        EXPECT_EQ(plan.threads, 8u);
    }
}

TEST(Placement, ZeroThreadsCountAsOne)
{
    auto input = input_for(k4b, GpuAvailability::unknown(), 0, 4096);
    input.threads = 0;
    EXPECT_EQ(placement_gpu_route(input, 0).threads, 1u);
}

TEST(Placement, SpillReplanDropsAtLeastOneLayer)
{
    const auto input = input_for(k4b, GpuAvailability::vram_free(6000), 0, 32768);
    const PlacementPlan full = placement_gpu_route(input, 0);
    // The replan below starts from this plan, so its expected numbers mean nothing if the full fit
    // has changed.
    ASSERT_EQ(full.vram_need_mib, 5758u);

    // From 37 layers the replan goes down to 31. GPU need drops from 5758 to 4996 MiB, and the
    // layers moved off the GPU now ask for 1440 MiB of RAM.
    const auto replanned = placement_spill_replan(input, full, 6000, 1000);
    ASSERT_TRUE(replanned);
    EXPECT_EQ(replanned->reason, "spill_replan_31");
    EXPECT_EQ(replanned->gpu_layers, 31u);
    EXPECT_EQ(replanned->route, PlacementRoute::GpuPartial);
    EXPECT_EQ(replanned->vram_need_mib, 4996u);
    EXPECT_EQ(replanned->ram_need_mib, 1440u);

    // With one layer left there is nothing to drop that still leaves a GPU plan, and a CPU plan
    // has no layers to give up; both yield no plan.
    PlacementPlan one_layer = *replanned;
    one_layer.gpu_layers = 1;
    EXPECT_FALSE(placement_spill_replan(input, one_layer, 6000, 1000));
    const PlacementPlan cpu = placement_cpu_route(input, "x", 0);
    EXPECT_FALSE(placement_spill_replan(input, cpu, 6000, 1000));
    // Nothing fits at all.
    EXPECT_FALSE(placement_spill_replan(input, full, 600, 0));
}

TEST(Placement, RamShortOnlyForAQ8CpuPlanWithTheF16Verdict)
{
    PlacementPlan plan;
    plan.route = PlacementRoute::Cpu;
    // Three things must hold together: the CPU route, a cache that is not f16, and the f16 verdict
    // within the reason. A q8 verdict alone does not count, and neither does the f16 text on a GPU
    // plan.
    const struct {
        PlacementRoute route;
        bool f16;
        const char* reason;
        bool expected;
    } cases[] = {
        {PlacementRoute::Cpu, false, "gate_no_gpu+cpu_f16_ram_short", true},
        {PlacementRoute::Cpu, false, "x+cpu_f16_ram_short+cpu_q8_ram_short", true},
        {PlacementRoute::Cpu, false, "x+cpu_q8_ram_short", false},
        {PlacementRoute::Cpu, true, "x+cpu_f16_ram_short", false},
        {PlacementRoute::GpuPartial, false, "cpu_f16_ram_short", false},
    };
    for (const auto& c : cases) {
        plan.route = c.route;
        plan.kv_f16 = c.f16;
        plan.reason = c.reason;
        EXPECT_EQ(placement_reason_has_ram_short(plan), c.expected) << c.reason;
    }
}

TEST(Placement, ServerArgumentsOfACpuPlan)
{
    // 8000 MiB is below the 9604 that f16 asks for at this context, which is why the arguments
    // name q8_0 for both cache halves and switch flash attention on.
    auto input = input_for(k4b, GpuAvailability::unknown(), 8000, 32768);
    const PlacementPlan plan = placement_cpu_route(input, "x", 0);
    EXPECT_EQ(placement_server_args(plan),
              (std::vector<std::string>{"--ctx-size", "32768", "-np", "1", "-t", "8", "--fit", "off", "-ngl", "0",
                                        "--cache-type-k", "q8_0", "--cache-type-v", "q8_0", "-fa", "on",
                                        "--cache-ram", "0"}));
}

TEST(Placement, ThreadCount)
{
    // A known first count is used as it is, even where half of the second would be 8. Without it
    // half the second is taken, and 4 when neither is known.
    EXPECT_EQ(llama_thread_count_from(6, 16), 6u);
    EXPECT_EQ(llama_thread_count_from(std::nullopt, 16), 8u);
    EXPECT_EQ(llama_thread_count_from(std::nullopt, 8), 4u);
    EXPECT_EQ(llama_thread_count_from(std::nullopt, std::nullopt), 4u);
    EXPECT_GE(llama_thread_count(), 1u);
}
