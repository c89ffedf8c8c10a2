#pragma once
// One summarization run: a labelled transcript becomes one minutes record.
// This is what the summary command and the meeting pipeline call (directly,
// or as SummarizationEngine::summarize):
//
//   SummarizeRequest request{session_id, segments, instructions, sections, date, terms};
//   auto minutes = qwen3_summarize(engine, request, stop, [&](std::uint64_t done, std::uint64_t total) { ... });
//
// A transcript that fits one call is answered by a single call; a longer
// one is cut into chunks (map phase), whose answers are combined by the
// reduce phase, with an emergency reduce over fewer sections when that
// fails. Each call goes to the engine's backend: the language-model server
// (4B: followed by the deadline question) or the one-shot completion
// program. Model calls are made one after the other, never in parallel.
//
// Blocks the calling thread until the run ends; run it on a task of its
// own. `stop` may fire from any thread: the call in flight is abandoned and
// the run ends with UserCancelled. Progress: (0, 1) and (1, 1) for a single
// call, (i, n) after chunk i of n; called on the run's thread. The result is
// the minutes or a SummarizationError; the statistics leave through the
// diagnostics report in the session's log folder and "[Qwen3]" lines on
// standard output. The owner-name report is made on every exit after the
// empty-transcript check.

#include "common/result.h"
#include "summarization/qwen3/diagnostics.h"
#include "summarization/qwen3/engine.h"
#include "summarization/qwen3/prompt_blocks.h"
#include "summarization/settings/settings.h"
#include "summarization/types/segment.h"
#include "summarization/types/types.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace scribolant::summarization {

struct SummarizeRequest {
    std::string session_id;  // names the diagnostics report only
    std::vector<TranscriptSegment> segments;
    std::optional<std::string> custom_instructions;
    std::optional<SectionMap> sections;
    std::optional<std::string> recording_date;
    std::optional<std::vector<std::string>> terms;  // the active word-list terms
    // Where the reports go; empty: the session's log folder.
    DiagnosticsWriter report_writer;
};

using SummaryProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

Result<MeetingSummary, SummarizationError> qwen3_summarize(const Qwen3Engine& engine, const SummarizeRequest& request,
                                                           std::stop_token stop, const SummaryProgress& progress = {});

} // namespace scribolant::summarization
