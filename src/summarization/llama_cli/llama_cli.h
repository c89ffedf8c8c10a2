#pragma once
// Turning the model's free text into minutes, and the text filters applied to
// model output. The model is asked for one JSON object, but may wrap it in
// sentinels, code fences, reasoning blocks, chat-template residue and log
// lines, answer a template with "..." values first, or stop halfway. Every
// strategy prints a "[Parser]" line. Pure text work apart from those lines
// (thread-safe), except the two file-system lookups at the end.

#include "common/result.h"
#include "summarization/settings/settings.h"
#include "summarization/types/types.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::summarization {

// The minutes in the text, stamped with the current time as generated_at;
// or InvalidJsonOutput with a detail naming why.
Result<MeetingSummary, SummarizationError> parse_llm_output(std::string_view output);

// The answer part of a llama-completion output: log lines dropped, the text
// after the last "assistant" marker, the interactive prompt cut off; trimmed.
std::string strip_assistant_marker(std::string_view text);
// Without "<think>...</think>" blocks (an unterminated one cuts the rest), trimmed.
std::string strip_think_tags(std::string_view text);
bool keep_llama_cli_output_line(std::string_view line);
// Raw control characters inside string literals escaped; outside dropped.
std::string sanitize_json_strings(std::string_view text);
// A record of "..." placeholders rather than an answer.
bool is_template_summary(const MeetingSummary& summary);

// The closing text truncated output needs: a quote when it ends inside a
// string, then a closer for every open bracket, innermost first.
struct TruncationRepair {
    std::string closing;
    std::size_t open_objects = 0;
    std::size_t open_arrays = 0;
    bool in_string = false;
};
TruncationRepair truncation_repair(std::string_view text);

// llama-completion from the engines layout, or ModelNotFound naming the
// layout error.
Result<std::filesystem::path, SummarizationError> llama_completion_exe_path();
// "resources/<name>" below the working folder (canonical), else beside the
// executable; nothing when neither exists.
std::optional<std::filesystem::path> find_resource_file(std::string_view name);

} // namespace scribolant::summarization
