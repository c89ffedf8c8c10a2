#pragma once
// The transcript line as minutes generation reads it: five fields, no word
// timings. The page and the pipeline hand it over in this form (the
// `transcript` argument of the summary commands); the passes only read it.

#include "common/json/json.h"

#include <optional>
#include <string>
#include <vector>

namespace scribolant::summarization {

struct TranscriptSegment {
    std::string id;
    double start = 0.0;  // seconds from the start of the recording
    double end = 0.0;
    std::string text;                    // used as stored: never trimmed
    std::optional<std::string> speaker;  // null or absent: no label

    bool operator==(const TranscriptSegment&) const = default;
};

// An object read by its five keys (others skipped, a repeated key refused),
// or an array of the five fields in order ("invalid length 4, expected
// struct TranscriptSegment with 5 elements").
json::Read<TranscriptSegment> read_summary_segment(const json::Node& node);
json::Read<std::vector<TranscriptSegment>> read_summary_segments(const json::Node& node);

// The segments' texts, in order (the input of the date references).
std::vector<std::string> segment_texts(const std::vector<TranscriptSegment>& segments);

} // namespace scribolant::summarization
