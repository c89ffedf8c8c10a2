#include "support/llama_server_support.h"

#include "model_manifest/model_manifest.h"
#include "support/sandbox.h"

namespace scribolant::testing {

using namespace summarization;

PlacementInput placement_input_4b(GpuAvailability gpu, std::uint32_t ctx)
{
    const char* id = "qwen3-4b-instruct";
    PlacementInput in;
    in.gpu = std::move(gpu);
    in.memory = *model_manifest::require_inference(*model_manifest::manifest_get_model(id)).memory;
    in.constants = model_manifest::load_builtin_manifest().placement;
    in.model_id = id;
    in.ram_available_mib = 64000;
    in.ctx = ctx;
    in.threads = 2;
    return in;
}

PlacementPlan cpu_plan_4b(std::uint32_t ctx)
{
    return placement_cpu_route(placement_input_4b(GpuAvailability::gate("no_gpu"), ctx), "gate_no_gpu", 0);
}

PlacementPlan gpu_plan_4b(std::uint32_t ctx)
{
    return placement_gpu_route(placement_input_4b(GpuAvailability::vram_free(6000), ctx), 0);
}

engines_layout::ResolvedEngines standin_server_engines(const std::filesystem::path& root)
{
    const std::filesystem::path engines = root / "bin" / "engines";
    std::filesystem::create_directories(engines / "cuda");
    std::filesystem::copy_file(build_dir() / "standins" / "engines" / "llama-server", engines / "llama-server");
    engines_layout::ResolvedEngines resolved;
    resolved.bin_root = root / "bin";
    resolved.declaration = *engines_layout::parse_engine_layout(engines_layout::builtin_engines_declaration());
    resolved.llama_exe_dir = engines;
    resolved.llama_cuda_dir = engines / "cuda";
    resolved.llama_server_exe = engines / "llama-server";
    return resolved;
}

std::shared_ptr<LlamaRuntime> runtime_over(const engines_layout::ResolvedEngines& engines,
                                           std::chrono::milliseconds health_pause)
{
    auto runtime = std::make_shared<LlamaRuntime>(*default_llama_runtime());
    runtime->resolve_layout = [engines] {
        return Result<engines_layout::ResolvedEngines, engines_layout::EnginesLayoutError>(engines);
    };
    runtime->available_ram_mib = [] { return std::optional<std::uint64_t>(64000); };
    runtime->health_pause = health_pause;
    return runtime;
}

std::string stderr_of(const SharedHandle& handle)
{
    std::string text;
    for (const auto& line : handle->stderr_capture->snapshot().lines)
        text += line + "\n";
    return text;
}

} // namespace scribolant::testing
