#pragma once
// The reduce phase of a map-reduce run: the chunk answers combined into the
// final minutes by one more model call, after batches of about four are
// combined first when there are more than six. One form per backend; the
// run calls the one that matches its engine. Blocks the run's thread; the
// token is read before each batch and watched inside every call.

#include "common/result.h"
#include "summarization/llama_server/llama_server.h"
#include "summarization/qwen3/engine.h"
#include "summarization/qwen3/prompts.h"
#include "summarization/qwen3/run_parts.h"
#include "summarization/qwen3/server_calls.h"
#include "summarization/types/types.h"

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace scribolant::summarization {

struct ReduceInputs {
    std::vector<std::string> answers;  // the chunk answers, in chunk order
    std::string label;                 // the whole run's time range
    PromptOptions options;             // sections: the ones this reduce asks for
    std::string decisions_context;     // JSON texts made by the map phase
    std::string actions_context;
};

struct ReduceResult {
    MeetingSummary minutes;
    CallAnswer answer;  // the final call's, for the report
};

// The output limit of the final reduce: the heavy reserve when the
// catalogue has one, else reduce_tokens.
std::uint32_t final_reduce_reserve(Qwen3Variant variant);

// The batches' section choice: the caller's, with decisions and action
// items switched off.
SectionMap batch_section_map(const std::optional<SectionMap>& sections);

// The texts joined with one blank line between them.
std::string summaries_text(const std::vector<std::string>& texts);

// The program's output cut after the assistant marker, then from its first
// "{" to its last "}" when a "}" follows the "{"; else the whole cut text.
std::string cli_answer_span(std::string_view output);

Result<ReduceResult, SummarizationError> qwen3_reduce_server(const Qwen3Engine& engine, const SharedHandle& server,
                                                             const ReduceInputs& inputs, std::stop_token stop,
                                                             TimingTotals& totals);
Result<ReduceResult, SummarizationError> qwen3_reduce_cli(const Qwen3Engine& engine, const ReduceInputs& inputs,
                                                          std::stop_token stop);

} // namespace scribolant::summarization
