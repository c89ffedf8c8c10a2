/*
 * Builds the JSON bodies of the run's events and works out the summarization percentage. The
 * payload functions start from with_session and add their own keys after it, which is what puts
 * session_id first. They hold no state and send nothing; the caller pairs a payload with an event
 * name.
 */
#include "pipeline/manager/events.h"

#include <string>
#include <utility>

namespace scribolant::pipeline {

namespace {

// Text is copied into the JSON value, so a payload does not depend on the caller's string views
// once it is built.
json::Value with_session(std::string_view session_id)
{
    json::Value payload = json::Value::object();
    payload["session_id"] = std::string(session_id);
    return payload;
}

// An absent count becomes an explicit null, so the key is present in the payload either way.
json::Value optional_count(std::optional<std::uint32_t> value)
{
    return value ? json::Value(*value) : json::Value(nullptr);
}

} // namespace

json::Value stage_changed_payload(std::string_view session_id, std::string_view stage,
                                  std::optional<std::uint32_t> progress,
                                  std::optional<std::uint32_t> bl6_completion_pct)
{
    json::Value payload = with_session(session_id);
    payload["stage"] = std::string(stage);
    payload["progress"] = optional_count(progress);
    payload["bl6_completion_pct"] = optional_count(bl6_completion_pct);
    return payload;
}

json::Value transcription_progress_payload(std::string_view session_id, std::uint32_t progress)
{
    json::Value payload = with_session(session_id);
    payload["progress"] = progress;
    return payload;
}

// The segments are taken by value and moved in; a caller that passes a temporary avoids copying a
// long transcript.
json::Value transcription_complete_payload(std::string_view session_id, json::Value segments)
{
    json::Value payload = with_session(session_id);
    payload["segments"] = std::move(segments);
    return payload;
}

json::Value diarization_progress_payload(std::string_view session_id, std::uint32_t progress,
                                         std::string_view stage)
{
    json::Value payload = with_session(session_id);
    payload["progress"] = progress;
    payload["stage"] = std::string(stage);
    return payload;
}

// The count is passed separately and not checked against the timeline, so the caller must take
// both from the same result.
json::Value diarization_complete_payload(std::string_view session_id, json::Value timeline,
                                         std::uint64_t num_speakers)
{
    json::Value payload = with_session(session_id);
    payload["timeline"] = std::move(timeline);
    payload["num_speakers"] = num_speakers;
    return payload;
}

json::Value speaker_review_payload(std::string_view session_id, bool names_detected)
{
    json::Value payload = with_session(session_id);
    payload["names_detected"] = names_detected;
    return payload;
}

json::Value summarization_progress_payload(std::string_view session_id, std::uint32_t progress,
                                           std::uint32_t chunks_done, std::uint32_t chunks_total)
{
    json::Value payload = with_session(session_id);
    payload["progress"] = progress;
    payload["chunks_done"] = chunks_done;
    payload["chunks_total"] = chunks_total;
    return payload;
}

json::Value summarization_complete_payload(std::string_view session_id, json::Value summary)
{
    json::Value payload = with_session(session_id);
    payload["summary"] = std::move(summary);
    return payload;
}

json::Value session_payload(std::string_view session_id) { return with_session(session_id); }

json::Value error_payload(std::string_view session_id, std::string_view error, std::string_view stage)
{
    json::Value payload = with_session(session_id);
    payload["error"] = std::string(error);
    payload["stage"] = std::string(stage);
    return payload;
}

// Reaches 90 at most as long as chunks_done does not exceed chunks_total; nothing here clamps it.
// The remaining stretch to 100 is reported when the minutes are completed.
std::uint32_t summarization_progress_percent(std::uint32_t chunks_done, std::uint32_t chunks_total)
{
    // Guards the division below, which would be undefined for zero chunks.
    if (chunks_total == 0)
        return 0;
    // Multiplies before dividing, since dividing first would give 0 until the last chunk: 3 of 7
    // is 270 / 7, cut to 38. The 64-bit product keeps counts above about 47 million from wrapping.
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(chunks_done) * 90 / chunks_total);
}

} // namespace scribolant::pipeline
