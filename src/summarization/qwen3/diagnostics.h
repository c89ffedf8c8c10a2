#pragma once
// The report a summarization run leaves in the session's log folder: per
// model call the segments, token counts, finish reason and which sections
// the answer held; the reduce phase and what it lost; the de-duplication
// counts; the server's timing totals. Counts, key names and ids only, never
// transcript or minutes text.

#include "common/json/json.h"
#include "common/result.h"
#include "summarization/dedup/dedup.h"
#include "summarization/qwen3/server_calls.h"
#include "summarization/types/segment.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::summarization {

// What one answer held.
struct AnswerSummary {
    std::vector<std::string> sections_present;  // ascending byte order
    std::uint64_t output_chars = 0;
    bool valid_json = false;
    bool operator==(const AnswerSummary&) const = default;
};

// The five section counts of a parsed answer; 0 for anything not an array.
struct SectionCounts {
    std::uint64_t themas = 0;
    std::uint64_t besluiten = 0;
    std::uint64_t actiepunten = 0;
    std::uint64_t casuistiek = 0;
    std::uint64_t openstaande_vragen = 0;
    bool operator==(const SectionCounts&) const = default;
};

struct ChunkDiagnostics {
    std::uint64_t chunk_index = 0;
    std::uint64_t total_chunks = 1;
    std::uint64_t segment_start = 0;  // segment_range [start, start + segment_count)
    std::uint64_t segment_count = 0;
    std::uint64_t input_token_estimate = 0;
    std::uint64_t output_token_count = 0;
    std::string finish_reason;
    AnswerSummary map_output;
    SectionCounts counts;
    // In memory only.
    std::vector<std::string> speakers;
    json::Value parsed;  // null when the answer was no JSON
};

struct DedupDiagnostics {
    std::uint64_t besluiten_before = 0;
    std::uint64_t besluiten_after = 0;
    std::uint64_t besluiten_removed = 0;
    std::uint64_t actiepunten_before = 0;
    std::uint64_t actiepunten_after = 0;
    std::uint64_t actiepunten_removed = 0;
    std::vector<double> match_scores;  // decisions' first
    // In memory only.
    std::vector<DedupMerge> merges;
};

struct ReduceDiagnostics {
    std::uint64_t reduce_input_token_estimate = 0;
    std::uint64_t reduce_output_token_count = 0;
    std::string reduce_finish_reason;
    AnswerSummary reduce_output;
    std::uint64_t final_thema_count = 0;
    std::uint64_t final_besluit_count = 0;
    std::uint64_t final_actiepunt_count = 0;
    std::uint64_t final_casuistiek_count = 0;
    std::uint64_t final_openstaande_vragen_count = 0;
    std::optional<DedupDiagnostics> dedup;
};

struct SummaryDiagnostics {
    std::string session_id;
    std::string timestamp;  // UTC, "%Y-%m-%dT%H:%M:%SZ"
    std::uint64_t total_segments = 0;
    std::string chunking_mode;  // "single" or "map-reduce"
    std::string model_variant;
    std::vector<ChunkDiagnostics> chunks;
    std::optional<ReduceDiagnostics> reduce;  // also gives content_delta
    std::optional<TimingTotals::Snapshot> timings;
};

// Distinct non-empty speaker labels in order of first appearance.
std::vector<std::string> distinct_speakers(const std::vector<TranscriptSegment>& segments);
AnswerSummary chunk_sections_present(const json::Value& answer);
SectionCounts section_counts(const json::Value& answer);
// Sum of segment_token_estimate over the segments, saturating.
std::uint64_t transcript_token_estimate(const std::vector<TranscriptSegment>& segments);
// ceil(bytes / 3.5).
std::uint64_t output_token_estimate(std::uint64_t bytes);
// The run's totals when at least one reply carried timings.
std::optional<TimingTotals::Snapshot> report_timings(const TimingTotals& totals);
// "2026-12-17T02:10:18Z" for now.
std::string diagnostics_utc_now();

// The report's JSON form, keys in their fixed order.
json::Value summary_diagnostics_value(const SummaryDiagnostics& report);

// Stores one report file: (session id, file time stamp, text) -> the path,
// nothing when the write was skipped, or an error text.
using DiagnosticsWriter = std::function<Result<std::optional<std::filesystem::path>, std::string>(
    std::string_view session_id, std::string_view timestamp, std::string_view data)>;

// Writes the pretty report through the session-log writer (or `writer`) and
// prints "[Diagnostics] Sanitized report written=<true|false>".
Status<std::string> write_summary_diagnostics(const SummaryDiagnostics& report,
                                            const DiagnosticsWriter& writer = {});

} // namespace scribolant::summarization
