#pragma once
// The request of one meeting run, built by the start or continue command
// from the page's arguments and moved into the run; the command keeps
// nothing of it. The priority is not part of it: it lives in the manager,
// where the page may change it while the run goes on.

#include "transcription/bl6_stitch/bl6_stitch.h"
#include "transcription/types/types.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::pipeline {

struct PipelineRequest {
    std::string session_id;  // as the page gave it, not sanitised
    std::optional<std::string> wav_path;
    std::optional<std::vector<std::uint8_t>> wav_data;  // used only without a path
    std::optional<std::string> custom_instructions;     // 1..500 characters
    std::optional<std::map<std::string, bool>> summary_sections;
    std::optional<std::string> recording_date;  // 1..50 characters
    std::optional<std::vector<transcription::TranscriptSegment>> existing_segments;
    std::optional<std::uint64_t> whisper_offset_ms;
    std::optional<std::uint32_t> bl6_completion_pct;  // 0..100
    std::optional<transcription::Bl6Boundaries> bl6_chunk_boundaries;
    std::optional<std::uint32_t> expected_speakers;  // 2..20
    // Absent for a fresh run; "summarizing" or "diarizing" for a continue.
    std::optional<std::string> resume_stage;
};

// The normalisations both commands apply to the page's arguments.

// White_Space trimmed at both ends, then at most 500 characters (Unicode
// scalar values); an empty rest is none.
std::optional<std::string> normalize_custom_instructions(const std::optional<std::string>& text);
// At most 50 characters, untrimmed; an empty text is none.
std::optional<std::string> normalize_recording_date(const std::optional<std::string>& text);
// Kept from 2 on, lowered to 20; 0 and 1 are none.
std::optional<std::uint32_t> normalize_expected_speakers(std::optional<std::uint64_t> count);
// Lowered to 100.
std::optional<std::uint32_t> normalize_bl6_completion_pct(std::optional<std::uint64_t> percent);

} // namespace scribolant::pipeline
