#pragma once
// Every prompt minutes generation sends to the language model: the single
// call over a whole transcript, the map call over one chunk, the
// intermediate (batch) reduce and the final reduce, each as three chat
// messages for the server (system, user, and an assistant turn holding "{")
// and as one ChatML text for the one-shot program (ending in an open
// assistant turn after "{"); plus the two compact ChatML retries.
// Pure functions: the same inputs give the same bytes.

#include "summarization/qwen3/prompt_blocks.h"
#include "summarization/types/chat_message.h"
#include "summarization/types/segment.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::summarization {

// What the caller adds to every prompt of a run.
struct PromptOptions {
    std::optional<std::string> custom_instructions;
    std::optional<SectionMap> sections;
    std::optional<std::string> recording_date;
    // Already limited and cleaned (the active word-list terms).
    std::optional<std::vector<std::string>> terms;
};

// "MM:SS - MM:SS" (minutes with at least two digits), each number the floor
// of the value clamped to 0 .. 4294967295: 65.4, 754.0 -> "01:05 - 12:34".
std::string time_range_label(double start_seconds, double end_seconds);

// One line per segment ("label: text", or the text alone), joined with LF.
std::string transcript_text(const std::vector<TranscriptSegment>& segments);

// Positions are 0-based and written 1-based.
ChatMessages build_single_messages(const std::vector<TranscriptSegment>& segments, const PromptOptions& options);
ChatMessages build_chunk_messages(const std::vector<TranscriptSegment>& segments, std::uint64_t position,
                                  std::uint64_t count, const std::string& label, const PromptOptions& options);
// The batch and final reduce take no word-list terms.
ChatMessages build_batch_reduce_messages(const std::string& summaries, std::uint64_t position, std::uint64_t count,
                                         const std::string& label, const PromptOptions& options);
ChatMessages build_final_reduce_messages(const std::string& summaries, const std::string& label,
                                         const PromptOptions& options, const std::string& decisions_context,
                                         const std::string& actions_context);

std::string chatml_single_prompt(const std::vector<TranscriptSegment>& segments, const PromptOptions& options);
std::string chatml_chunk_prompt(const std::vector<TranscriptSegment>& segments, std::uint64_t position,
                                std::uint64_t count, const std::string& label, const PromptOptions& options);
std::string chatml_batch_reduce_prompt(const std::string& summaries, std::uint64_t position, std::uint64_t count,
                                       const std::string& label, const PromptOptions& options);
std::string chatml_final_reduce_prompt(const std::string& summaries, const std::string& label,
                                       const PromptOptions& options, const std::string& decisions_context,
                                       const std::string& actions_context);

// The compact retries: no section rules, no extra instructions. The single
// one reads only the sections and terms of the options; the reduce one also
// the recording date (without references).
std::string chatml_compact_single_prompt(const std::vector<TranscriptSegment>& segments,
                                         const PromptOptions& options);
std::string chatml_compact_reduce_prompt(const std::string& summaries, const std::string& label,
                                         const PromptOptions& options, const std::string& decisions_context,
                                         const std::string& actions_context);

// The ChatML text of a system and a user text, with the open "{" turn.
std::string chatml(const std::string& system, const std::string& user);

} // namespace scribolant::summarization
