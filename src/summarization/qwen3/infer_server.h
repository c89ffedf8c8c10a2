#pragma once
// One model call through the language-model server: make sure the server
// runs, post the chat request, give it up when the run is cancelled, let the
// answer continue from the prompt's "{", and count the server's timings into
// the run's totals; and the same call with one retry at a larger token limit
// when the answer was cut off at the limit.
//
// Blocks the calling thread (the run's task); `stop` may fire from any
// thread and abandons the request in flight.

#include "summarization/llama_server/llama_server.h"
#include "summarization/qwen3/engine.h"
#include "summarization/qwen3/server_calls.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

namespace scribolant::summarization {

struct ServerCall {
    ChatMessages messages;  // ends with the assistant turn "{"
    std::optional<json::Value> schema;
    std::string label;  // "SINGLE", "Chunk 1/3", "FINAL REDUCE", ...
    std::uint32_t max_tokens = 0;
};

Result<ChatResult, SummarizationError> qwen3_infer_server(const Qwen3Engine& engine, const SharedHandle& server,
                                                          const ServerCall& call, std::stop_token stop,
                                                          TimingTotals& totals);

// `ceiling`: the largest limit a retry may use (the context left after the
// prompt).
Result<ChatResult, SummarizationError> qwen3_infer_with_retry(const Qwen3Engine& engine, const SharedHandle& server,
                                                              const ServerCall& call, std::uint32_t ceiling,
                                                              std::stop_token stop, TimingTotals& totals);

} // namespace scribolant::summarization
