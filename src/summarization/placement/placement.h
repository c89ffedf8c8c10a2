#pragma once
// Where the language model runs inside llama-server: GPU layers, context,
// cache type, flash attention, threads, and the memory the launch is expected
// to take. Pure arithmetic in MiB on the manifest's figures and the free
// video memory and RAM the caller measured; starts nothing, locks nothing.
// Every plan carries a reason text ("gpu_all_fits", "gpu_partial_30",
// "gate_no_gpu+cpu_f16_fits", ...) that reaches the launch summary and logs.
//
// All functions are pure and thread-safe.

#include "model_manifest/model_manifest.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::summarization {

enum class PlacementRoute : std::uint8_t { GpuAll = 0, GpuPartial = 1, Cpu = 2 };

// "gpu_all", "gpu_partial", "cpu".
std::string_view placement_route_text(PlacementRoute route);

// May the GPU be used, and how much of it is free?
struct GpuAvailability {
    enum class Kind { Gate, VramFreeUnknown, VramFree };
    Kind kind = Kind::VramFreeUnknown;
    std::string gate_code;        // Gate: why not ("no_gpu", "wpcf_latched", ...)
    std::uint64_t free_mib = 0;   // VramFree: MiB free

    static GpuAvailability gate(std::string code) { return {Kind::Gate, std::move(code), 0}; }
    static GpuAvailability unknown() { return {Kind::VramFreeUnknown, {}, 0}; }
    static GpuAvailability vram_free(std::uint64_t mib) { return {Kind::VramFree, {}, mib}; }
};

struct PlacementInput {
    GpuAvailability gpu;
    model_manifest::MemoryProfile memory;
    model_manifest::PlacementConstants constants;
    std::string model_id;                // canonical id
    std::uint64_t ram_available_mib = 0; // 0 when the reading failed
    std::uint32_t ctx = 0;               // tokens
    std::uint32_t threads = 0;           // 0 counts as 1
};

struct PlacementPlan {
    std::optional<std::uint64_t> vram_need_mib;  // GPU routes only
    std::string reason;
    std::uint64_t ram_need_mib = 0;  // 0 on the full-GPU route
    std::uint32_t gpu_layers = 0;    // "-ngl": repeating layers on the GPU + 1 for the output layer
    std::uint32_t layer_count = 0;   // repeating layers + 1; 0 for plans made without a profile
    std::uint32_t ctx = 0;
    std::uint32_t threads = 0;
    bool kv_f16 = false;             // false: q8_0
    bool flash_attn = true;
    PlacementRoute route = PlacementRoute::Cpu;

    std::string_view cache_type() const { return kv_f16 ? "f16" : "q8_0"; }
    bool operator==(const PlacementPlan&) const = default;
};

// `ram_reserve_mib` is added to every RAM test of the CPU route, never to a
// stored need: 0 for launches and re-plans, 256 for the memory check.
PlacementPlan placement_gpu_route(const PlacementInput& input, double ram_reserve_mib);
PlacementPlan placement_cpu_route(const PlacementInput& input, std::string_view prefix, double ram_reserve_mib);

// After a launch that left less video memory free than planned: a plan with
// at least one GPU layer fewer, or nothing.
std::optional<PlacementPlan> placement_spill_replan(const PlacementInput& input, const PlacementPlan& running,
                                                    std::uint64_t free_before_mib, std::uint64_t free_after_mib);

// A CPU plan on q8_0 that reached it because f16 did not fit in RAM.
bool placement_reason_has_ram_short(const PlacementPlan& plan);

// The 18 placement arguments of llama-server, from "--ctx-size" to "--cache-ram".
std::vector<std::string> placement_server_args(const PlacementPlan& plan);

// Inference threads: the physical cores when known; else half the logical
// processors, but 4 below 10 of them; 4 when nothing is known.
std::uint32_t llama_thread_count();
std::uint32_t llama_thread_count_from(std::optional<std::uint32_t> physical_cores,
                                      std::optional<std::uint32_t> logical_processors);

} // namespace scribolant::summarization
