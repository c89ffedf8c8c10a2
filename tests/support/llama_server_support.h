#pragma once
// Shared pieces of the tests that start a language-model server (the
// stand-in or the real one): the placement plans of the 4B model, a runtime
// whose layout is a given engines tree, and the child's kept standard error.

#include "engines_layout/engines_layout.h"
#include "summarization/llama_server/llama_server.h"

#include <filesystem>
#include <memory>
#include <string>

namespace scribolant::testing {

// Placement input of the catalogue's 4B instruct model: 64000 MiB of RAM,
// two threads.
summarization::PlacementInput placement_input_4b(summarization::GpuAvailability gpu, std::uint32_t ctx);
// The CPU route behind a "no_gpu" gate, and the GPU route with 6000 MiB free.
summarization::PlacementPlan cpu_plan_4b(std::uint32_t ctx);
summarization::PlacementPlan gpu_plan_4b(std::uint32_t ctx);

// A fresh engines tree below `root` (bin/engines with an empty cuda folder)
// holding the llama-server stand-in, and its layout.
engines_layout::ResolvedEngines standin_server_engines(const std::filesystem::path& root);

// The default runtime with its layout fixed to `engines`, 64000 MiB of RAM
// and health polls every `health_pause`.
std::shared_ptr<summarization::LlamaRuntime> runtime_over(const engines_layout::ResolvedEngines& engines,
                                                          std::chrono::milliseconds health_pause);

// The server child's kept standard error, for failure messages.
std::string stderr_of(const summarization::SharedHandle& handle);

} // namespace scribolant::testing
