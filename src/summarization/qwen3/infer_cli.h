#pragma once
// One model call through the one-shot completion program: the prompt goes
// into a private temporary file, llama-completion runs once as a child, and
// its standard output is the answer (the caller parses it).
//
// Blocks the calling thread until the program ends or `stop` fires; on stop
// the program's process group is killed and reaped within about half a
// second, also while it prints nothing. The prompt file exists only during
// the call and is removed on every path.

#include "common/result.h"
#include "summarization/qwen3/engine.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace scribolant::summarization {

struct CliCall {
    std::filesystem::path completion_exe;
    std::string prompt;  // ChatML
    std::string label;   // "SINGLE", "Chunk 1/3", "FINAL REDUCE", ...
    std::uint32_t max_tokens = 0;
};

// The output text (invalid UTF-8 replaced by U+FFFD), or InferenceFailed /
// UserCancelled.
Result<std::string, SummarizationError> qwen3_infer_cli(const Qwen3Engine& engine, const CliCall& call,
                                                        std::stop_token stop);

// 1.2 × (prompt bytes / 4 + max tokens), rounded up to 2048, 4096, 8192,
// 16384 or 32768, and never above the engine's context.
std::uint64_t cli_ctx_size(std::uint64_t prompt_bytes, std::uint32_t max_tokens, std::uint64_t engine_context);

// 4 below 10 logical processors (or when unknown), half of them from 10.
std::uint32_t cli_thread_count();
std::uint32_t cli_thread_count_for(std::optional<std::uint32_t> processors);

// The program's arguments after the executable, in their fixed order.
std::vector<std::string> cli_arguments(const std::string& model_path, const std::string& prompt_file,
                                       std::uint32_t max_tokens, std::uint64_t ctx, std::uint32_t threads);

} // namespace scribolant::summarization
