#pragma once
// The minutes commands' bodies and their argument checks: generate_summary,
// check_notulen_memory, cancel_summary, stop_llm_server.

#include "app/router.h"
#include "model_manifest/model_selection.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::gpu {
struct GpuState;
}
namespace scribolant::runtime_fallback {
struct RuntimeFallbackState;
}

namespace scribolant::app {

void add_summary_handlers(std::map<std::string, Handler>& handlers);

// `transcript` and `config` are read by their owners' readers while the
// arguments are decoded, so a bad one is refused before the body runs.
void add_summary_checks(std::vector<CommandSpec>& table);

// What a summary run (this command's, or the meeting pipeline's) reaches
// of the application: the model choice for this machine, the GPU gate's
// status word, the detected GPU's video memory (MiB), and the
// once-per-process CPU-fallback notice.
std::function<Result<model_manifest::ModelSelection, std::string>()> selection_over(
    std::shared_ptr<gpu::GpuState> gpu, std::uint64_t ram_gb);
std::function<std::string()> gate_code_of(std::shared_ptr<gpu::GpuState> gpu);
std::function<std::uint64_t()> vram_mb_of(std::shared_ptr<gpu::GpuState> gpu);
std::function<void(bool, std::string_view, const std::function<void(std::string_view, std::string_view)>&)>
cpu_fallback_notice_over(std::shared_ptr<runtime_fallback::RuntimeFallbackState> fallback);

} // namespace scribolant::app
