#pragma once
// A server handle whose engines tree holds the llama-server stand-in (in a
// temporary folder), on the CPU, and a Qwen3 engine on it. Tests using it
// hold the fixed port's lock.

#include "engines_layout/engines_layout.h"
#include "summarization/llama_server/llama_server.h"
#include "summarization/qwen3/engine.h"
#include "support/llama_server_support.h"
#include "support/sandbox.h"

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace scribolant::summarization::testing_support {

using scribolant::testing::ScopedEnv;

struct StandinServer {
    SharedHandle server;
    Qwen3Engine engine;
};

inline StandinServer standin_server(Qwen3Variant variant = Qwen3Variant::Instruct4B, std::uint32_t ctx = 32768)
{
    namespace fs = std::filesystem;
    const fs::path root = testing::make_temp_dir("engines");
    const fs::path model = root / "model.gguf";
    testing::write_file(model, "stand-in model");
    auto runtime = testing::runtime_over(testing::standin_server_engines(root), std::chrono::milliseconds(100));
    // The stand-in loads nothing: the 4B model's CPU plan serves both variants.
    StandinServer made;
    made.server = llama_server_handle_new(model.string(), testing::cpu_plan_4b(ctx), false, std::nullopt,
                                          std::nullopt, runtime);
    made.engine = Qwen3Engine{model.string(), ServerBackend{made.server}, ctx, variant};
    return made;
}

} // namespace scribolant::summarization::testing_support
