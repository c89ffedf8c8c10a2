#pragma once
// A session's pipeline-log entry: the facts a run records as it goes, from
// which the session's log files are written. Fields are named by the keys
// the log writes them under; a default entry is inserted by the first
// writer of a session.

#include <cstdint>
#include <optional>
#include <string>

namespace scribolant::pipeline_log {

struct SessionPipelineLog {
    std::string processing_mode;  // "foreground" | "background"
    std::string log_type;         // "full" | "summary_only"
    bool resumed_from_checkpoint = false;
    std::string power_source;  // "ac" | "battery"
    bool bl6_applied = false;
    std::uint32_t bl6_segments_count = 0;
    std::uint64_t bl6_offset_ms = 0;
    std::optional<double> bl6_completion_pct;
    std::optional<double> duration_s;  // the audio section's
};

} // namespace scribolant::pipeline_log
