#pragma once
// Pieces shared by the summarization run's single call, map phase and
// reduce phase (not for callers outside the run; they use run.h).

#include "summarization/chunking/chunking.h"
#include "summarization/qwen3/diagnostics.h"
#include "summarization/qwen3/engine.h"
#include "summarization/qwen3/infer_cli.h"
#include "summarization/qwen3/prompts.h"
#include "summarization/qwen3/run.h"
#include "summarization/qwen3/server_calls.h"
#include "summarization/types/chat_message.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::summarization {

// One line (or lines) on standard output, flushed.
void run_print(std::string_view text);
// Seconds since 1970-01-01 00:00 UTC.
std::int64_t unix_now();

// The prompt's size from its bytes: content bytes / 4 per message.
std::uint64_t prompt_estimate(const ChatMessages& messages);
// What the engine's context leaves after the prompt (0 when nothing),
// within 32 bits.
std::uint32_t prompt_room(const Qwen3Engine& engine, const ChatMessages& messages);

// A program-form call for whole minutes: `call`, and when its output holds
// no minutes one more call (after printing `retry_line`) with
// `compact_prompt()` at 1.5 times the limit, labelled "<label> RETRY". When
// both hold none: the first call's error.
Result<MeetingSummary, SummarizationError> cli_minutes_with_retry(const Qwen3Engine& engine, CliCall call,
                                                                  const std::function<std::string()>& compact_prompt,
                                                                  std::string_view retry_line, std::stop_token stop);

// One answered model call as the report keeps it: the answer's text (the
// program form: its answer span, or the minutes written back), and the
// server's finish reason and token counts when it gave them.
struct CallAnswer {
    std::string text;
    std::string finish_reason = "unknown";
    std::optional<std::uint64_t> prompt_tokens;
    std::optional<std::uint64_t> completion_tokens;
};
// The server's reply as the report keeps it (its content moved out).
CallAnswer call_answer(ChatResult&& reply);

// What a run carries from its start to its end.
struct RunContext {
    const Qwen3Engine& engine;
    const SummarizeRequest& request;
    PromptOptions options;
    std::stop_token stop;
    const SummaryProgress& progress;
    TimingTotals totals;
    std::string model_variant;  // the catalogue's technical id
};

// The report entry of one answered call.
ChunkDiagnostics call_entry(std::uint64_t index, std::uint64_t total, std::uint64_t offset,
                            const std::vector<TranscriptSegment>& segments, std::vector<std::string> speakers,
                            const CallAnswer& answer);

// Writes a report of this run; a failure is printed to standard error
// after `failure_prefix` and the run goes on.
void write_run_report(const RunContext& run, std::string mode, std::vector<ChunkDiagnostics> chunks,
                      std::optional<ReduceDiagnostics> reduce, std::string_view failure_prefix);

Result<MeetingSummary, SummarizationError> run_map_reduce(RunContext& run, std::vector<TranscriptChunk> chunks);

} // namespace scribolant::summarization
