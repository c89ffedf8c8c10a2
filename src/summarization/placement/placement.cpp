/*
 * Decides how a model is split between GPU and CPU by comparing estimated memory needs with what
 * is free. The GPU route tries the whole model, then ever smaller splits, and hands over to the
 * CPU route when nothing fits or the GPU may not be used. The CPU route returns a plan in every
 * case and records a shortage of RAM only in the reason text. That text is joined with '+', and
 * the test for a RAM shortage later splits it at the same sign. A running GPU plan can be lowered
 * once its real use of video memory is known, and a plan is finally turned into server arguments.
 */
#include "summarization/placement/placement.h"

#include "platform/system_info.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <thread>

namespace scribolant::summarization {

namespace {

constexpr std::string_view kModel4b = "qwen3-4b-instruct";
// Only this model may fall back to an f16 cache with flash attention on the CPU route.
constexpr std::string_view kModel17b = "qwen3-1.7b-instruct";

// A need as stored: the ceiling in whole MiB, saturated (negative or NaN: 0).
std::uint64_t need_mib(double value)
{
    // Written as a negation because a comparison with NaN is false, which sends NaN to 0 as well.
    if (!(value > 0))
        return 0;
    const double up = std::ceil(value);
    // The literal rounds to 2^64 as a double. Casting a value that large to a 64-bit integer is
    // undefined, so it is caught first.
    if (up >= 18446744073709551615.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(up);
}

// Holds a reference, so the input must outlive it. The layer counts passed in are repeating
// layers, without the output layer.
struct Figures {
    const PlacementInput& in;

    double ctx() const { return static_cast<double>(in.ctx); }
    double layers() const { return static_cast<double>(in.memory.n_layer); }
    // KiB per token and layer, times layers and tokens, divided by 1024 to get MiB: at 1 KiB, 10
    // layers and 8192 tokens take 80 MiB.
    double kv8(double k) const { return k * in.memory.kv_kib_per_token_layer_q8_0 * ctx() / 1024.0; }
    double kv16(double k) const { return k * in.memory.kv_kib_per_token_layer_f16 * ctx() / 1024.0; }

    // Video memory of a split with k repeating layers on the GPU.
    double vram(std::uint32_t k) const
    {
        const auto& c = in.constants;
        // Counts each repeating layer at the size of the largest, and puts the output layer on the
        // GPU even when k is 0.
        return k * in.memory.layer_mib_max + in.memory.output_layer_mib + kv8(k) + c.gpu_compute_mib +
               c.cuda_overhead_mib;
    }
    // Host memory of the same split: the cache and weights left on the CPU.
    double host(std::uint32_t k) const
    {
        const auto& m = in.memory;
        // Capped at the layer count, so the share left on the CPU cannot become negative.
        const double on_gpu = std::min<double>(layers(), k);
        // Spreads the weights without the output layer evenly over the repeating layers. With 2500
        // MiB in all, 100 for output and 24 layers, k = 12 leaves 2500 - 12 * 2400 / 24 = 1300
        // MiB. The test avoids a division by zero.
        const double weights_left =
            layers() > 0 ? m.weights_mib - on_gpu * (m.weights_mib - m.output_layer_mib) / layers() : m.weights_mib;
        return kv8(layers() - on_gpu) + std::max(m.output_layer_mib, weights_left) + in.constants.cpu_compute_fa_mib;
    }
};

PlacementPlan base_plan(const PlacementInput& input)
{
    // vram_need_mib stays empty here. Only the GPU routes fill it, and placement_spill_replan uses
    // that to recognise a CPU plan.
    PlacementPlan plan;
    plan.threads = input.threads == 0 ? 1 : input.threads;
    plan.ctx = input.ctx;
    plan.layer_count = input.memory.n_layer + 1;
    return plan;
}

PlacementPlan partial_plan(const PlacementInput& input, const Figures& f, std::uint32_t k, std::string reason)
{
    PlacementPlan plan = base_plan(input);
    plan.route = PlacementRoute::GpuPartial;
    // One more than k, for the output layer: k = 0 still puts that layer on the GPU.
    plan.gpu_layers = k + 1;
    plan.reason = std::move(reason);
    plan.kv_f16 = false;
    plan.flash_attn = true;
    plan.vram_need_mib = need_mib(f.vram(k));
    plan.ram_need_mib = need_mib(f.host(k));
    return plan;
}

} // namespace

std::string_view placement_route_text(PlacementRoute route)
{
    switch (route) {
    case PlacementRoute::GpuAll:
        return "gpu_all";
    case PlacementRoute::GpuPartial:
        return "gpu_partial";
    case PlacementRoute::Cpu:
        break;
    }
    return "cpu";
}

PlacementPlan placement_gpu_route(const PlacementInput& input, double ram_reserve_mib)
{
    switch (input.gpu.kind) {
    case GpuAvailability::Kind::Gate:
        return placement_cpu_route(input, "gate_" + input.gpu.gate_code, ram_reserve_mib);
    case GpuAvailability::Kind::VramFreeUnknown:
        return placement_cpu_route(input, "vram_free_unknown", ram_reserve_mib);
    case GpuAvailability::Kind::VramFree:
        break;
    }
    const Figures f{input};
    const auto& c = input.constants;
    // Kept as a signed double: with less free memory than the margin it turns negative instead of
    // wrapping round.
    const double avail = static_cast<double>(input.gpu.free_mib) - c.vram_margin_mib;
    // Uses the real total of the weights rather than the largest layer times the count, so it can
    // be lower than the split formula would give.
    const double full = f.kv8(f.layers()) + input.memory.weights_mib + c.gpu_compute_mib + c.cuda_overhead_mib;
    if (avail >= full) {
        PlacementPlan plan = base_plan(input);
        plan.route = PlacementRoute::GpuAll;
        plan.reason = "gpu_all_fits";
        plan.gpu_layers = input.memory.n_layer + 1;
        plan.vram_need_mib = need_mib(full);
        plan.ram_need_mib = 0;
        return plan;
    }
    // Runs from n_layer - 1 down to 0, so the first split that fits has the most layers. With no
    // repeating layers the loop is skipped.
    for (std::uint32_t k = input.memory.n_layer; k-- > 0;) {
        if (avail >= f.vram(k))
            return partial_plan(input, f, k, "gpu_partial_" + std::to_string(k + 1));
    }
    return placement_cpu_route(input, "gpu_vram_too_small", ram_reserve_mib);
}

PlacementPlan placement_cpu_route(const PlacementInput& input, std::string_view prefix, double ram_reserve_mib)
{
    const Figures f{input};
    const auto& c = input.constants;
    const auto& m = input.memory;
    const double margin = input.model_id == kModel4b ? c.ram_margin_cpu_4b_mib : c.ram_margin_mib;
    const double ram = static_cast<double>(input.ram_available_mib);
    // The margin and the reserve count only in this test; the need stored in the plan contains
    // neither.
    const auto fits = [&](double need) { return ram >= margin + need + ram_reserve_mib; };

    PlacementPlan plan = base_plan(input);
    plan.route = PlacementRoute::Cpu;
    plan.gpu_layers = 0;
    std::string verdict;
    double need = 0;

    // Four bytes per element, divided down to MiB: 512 * 16 heads * 8192 tokens * 4 bytes gives
    // 256 MiB. Counted only for the variant without flash attention.
    const double score_buffer = static_cast<double>(c.cpu_ubatch) * m.n_head * f.ctx() * 4.0 / 1048576.0;
    const double f16_nofa = c.cpu_compute_nofa_base_mib + m.weights_mib + f.kv16(f.layers()) + score_buffer +
                            c.cpu_route_base_mib;
    const double f16_fa = m.weights_mib + f.kv16(f.layers()) + c.cpu_compute_fa_mib + c.cpu_route_base_mib;
    // The order sets the preference: f16 without flash attention, then f16 with it for the one
    // model allowed, then q8_0.
    if (fits(f16_nofa)) {
        verdict = "cpu_f16_fits";
        need = f16_nofa;
        plan.kv_f16 = true;
        plan.flash_attn = false;
    } else if (input.model_id == kModel17b && fits(f16_fa)) {
        verdict = "cpu_f16_fa_fits";
        need = f16_fa;
        plan.kv_f16 = true;
        plan.flash_attn = true;
    } else {
        need = m.weights_mib + f.kv8(f.layers()) + c.cpu_compute_fa_mib + c.cpu_route_base_mib;
        // The q8_0 plan is returned even when it does not fit; the extra piece in the reason is
        // the only sign of that.
        verdict = fits(need) ? "cpu_f16_ram_short" : "cpu_f16_ram_short+cpu_q8_ram_short";
        plan.kv_f16 = false;
        plan.flash_attn = true;
    }
    plan.ram_need_mib = need_mib(need);
    plan.reason = std::string(prefix) + "+" + verdict;
    return plan;
}

std::optional<PlacementPlan> placement_spill_replan(const PlacementInput& input, const PlacementPlan& running,
                                                    std::uint64_t free_before_mib, std::uint64_t free_after_mib)
{
    if (!running.vram_need_mib)
        return std::nullopt;
    const std::uint32_t below = running.gpu_layers == 0 ? 0 : running.gpu_layers - 1;
    // Counts as "-ngl" does, output layer included. A full plan of n_layer + 1 starts at n_layer,
    // so the new plan has at least one layer fewer.
    const std::uint32_t start = std::min(input.memory.n_layer, below);
    if (start == 0)
        return std::nullopt;
    const Figures f{input};
    // Free memory may have grown during the launch because something else released it; that counts
    // as nothing used.
    const double used = free_after_mib > free_before_mib ? 0.0 : static_cast<double>(free_before_mib - free_after_mib);
    // The part of the planned need that did not land in video memory. With 6000 planned and free
    // memory going from 8000 to 3000, 5000 was used and 1000 spilled, which leaves 7000 less the
    // margin for the new plan.
    const double spill = std::max(0.0, static_cast<double>(*running.vram_need_mib) - used);
    const double avail = static_cast<double>(free_before_mib) - spill - input.constants.vram_margin_mib;
    // Stops when g reaches 0, before g - 1 could wrap round.
    for (std::uint32_t g = start; g >= 1; --g) {
        if (avail >= f.vram(g - 1))
            return partial_plan(input, f, g - 1, "spill_replan_" + std::to_string(g));
    }
    return std::nullopt;
}

bool placement_reason_has_ram_short(const PlacementPlan& plan)
{
    if (plan.route != PlacementRoute::Cpu || plan.kv_f16)
        return false;
    std::string_view rest = plan.reason;
    while (true) {
        const auto plus = rest.find('+');
        // Compares whole pieces between '+' signs, so a longer word containing this text does not
        // count. Without a further '+', substr takes the remainder.
        if (rest.substr(0, plus) == "cpu_f16_ram_short")
            return true;
        if (plus == std::string_view::npos)
            return false;
        rest.remove_prefix(plus + 1);
    }
}

std::vector<std::string> placement_server_args(const PlacementPlan& plan)
{
    const std::string cache(plan.cache_type());
    // Flags and values alternate, so each value must stay directly behind its flag. The same cache
    // type goes to keys and values.
    return {"--ctx-size", std::to_string(plan.ctx), "-np", "1", "-t", std::to_string(plan.threads),
            "--fit", "off", "-ngl", std::to_string(plan.gpu_layers), "--cache-type-k", cache,
            "--cache-type-v", cache, "-fa", plan.flash_attn ? "on" : "off", "--cache-ram", "0"};
}

std::uint32_t llama_thread_count_from(std::optional<std::uint32_t> physical_cores,
                                      std::optional<std::uint32_t> logical_processors)
{
    if (physical_cores)
        return *physical_cores;
    // Gives 4 for 8 logical processors and 6 for 12.
    if (logical_processors)
        return *logical_processors < 10 ? 4 : *logical_processors / 2;
    return 4;
}

std::uint32_t llama_thread_count()
{
    std::optional<std::uint32_t> logical = platform::available_processors();
    if (!logical) {
        // The standard lets this return 0 when the number is unknown, so 0 is not stored as a
        // count.
        const unsigned hardware = std::thread::hardware_concurrency();
        if (hardware > 0)
            logical = hardware;
    }
    return llama_thread_count_from(platform::count_physical_cores(), logical);
}

} // namespace scribolant::summarization
