#pragma once
// The events through which a run reports to the page once its start or
// continue command has answered. Each payload is built fresh from copies of
// the run's values, with its keys in a fixed order, session_id first; the
// records the run passes on (transcript segments, the diarization result,
// the minutes) come in as the JSON their owners write.

#include "common/json/json.h"

#include <cstdint>
#include <optional>
#include <string_view>

namespace scribolant::pipeline {

namespace event_names {
inline constexpr std::string_view stage_changed = "pipeline:stage-changed";
inline constexpr std::string_view transcription_progress = "pipeline:transcription-progress";
inline constexpr std::string_view transcription_complete = "pipeline:transcription-complete";
inline constexpr std::string_view diarization_progress = "pipeline:diarization-progress";
inline constexpr std::string_view diarization_complete = "pipeline:diarization-complete";
inline constexpr std::string_view awaiting_speaker_review = "pipeline:awaiting-speaker-review";
inline constexpr std::string_view summarization_progress = "pipeline:summarization-progress";
inline constexpr std::string_view summarization_complete = "pipeline:summarization-complete";
inline constexpr std::string_view completed = "pipeline:completed";
inline constexpr std::string_view cancelled = "pipeline:cancelled";
inline constexpr std::string_view error = "pipeline:error";
inline constexpr std::string_view cpu_fallback = "pipeline:cpu-fallback";
} // namespace event_names

// "transcribing" with progress 0 and the request's block completion;
// "diarizing" and "summarizing" with both null.
json::Value stage_changed_payload(std::string_view session_id, std::string_view stage,
                                  std::optional<std::uint32_t> progress,
                                  std::optional<std::uint32_t> bl6_completion_pct);
json::Value transcription_progress_payload(std::string_view session_id, std::uint32_t progress);
// `segments`: the transcript as an array of segment records.
json::Value transcription_complete_payload(std::string_view session_id, json::Value segments);
json::Value diarization_progress_payload(std::string_view session_id, std::uint32_t progress,
                                         std::string_view stage);
// `timeline`: the diarization result record; num_speakers repeats its count.
json::Value diarization_complete_payload(std::string_view session_id, json::Value timeline,
                                         std::uint64_t num_speakers);
json::Value speaker_review_payload(std::string_view session_id, bool names_detected);
json::Value summarization_progress_payload(std::string_view session_id, std::uint32_t progress,
                                           std::uint32_t chunks_done, std::uint32_t chunks_total);
// `summary`: the finished minutes record.
json::Value summarization_complete_payload(std::string_view session_id, json::Value summary);
// pipeline:completed, pipeline:cancelled and pipeline:cpu-fallback.
json::Value session_payload(std::string_view session_id);
// `error` is the failing stage's bare detail, without the Dutch prefix.
json::Value error_payload(std::string_view session_id, std::string_view error, std::string_view stage);

// chunks_done / chunks_total × 90, cut to a whole number; 0 for no chunks.
std::uint32_t summarization_progress_percent(std::uint32_t chunks_done, std::uint32_t chunks_total);

} // namespace scribolant::pipeline
