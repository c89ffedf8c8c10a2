#pragma once
// The transcript line and its word timings, as the transcription stages make,
// shift, filter and stitch them, and their JSON forms (snake_case keys).
//
// Not to be confused with the minutes engine's reduced segment record of the
// same name: that one lives in the summarization types and has five keys.

#include "common/json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::transcription {

struct WordTiming {
    std::string word;    // as written in the text, punctuation attached; no whitespace
    double start = 0.0;  // seconds on the recording's timeline
    double end = 0.0;    // seconds; not before start when made

    bool operator==(const WordTiming&) const = default;
};

struct TranscriptSegment {
    std::string id;  // "seg-<n>" within one child run; may repeat after stitching
    double start = 0.0;  // seconds on the recording's timeline
    double end = 0.0;
    std::string text;
    std::optional<std::string> speaker;  // set only by the user's speaker review
    bool hallucination_trimmed = false;
    // Absent when no word list reproduces `text`, and on every flagged segment.
    std::optional<std::vector<WordTiming>> words;

    bool operator==(const TranscriptSegment&) const = default;
};

// Moves the segment and all of its words by `seconds` (negative moves back).
void shift_segment(TranscriptSegment& segment, double seconds);

// Keeps the segment and its words within [0, `length`] seconds, ends not
// before starts: the speech-to-text child can place times past the audio's
// end, and later stages cut audio by them. True when anything moved.
bool clamp_segment(TranscriptSegment& segment, double length);

// ---- errors --------------------------------------------------------------

enum class TranscriptionErrorKind {
    ModelNotFound,
    AudioNotFound,
    InvalidWav,
    ProcessFailed,
    JsonParse,
    Timeout,
    Cancelled,
    Io,
    Utf8,
};

struct TranscriptionError {
    TranscriptionErrorKind kind = TranscriptionErrorKind::ProcessFailed;
    std::string detail;          // the text payload (path, message, error text)
    std::uint64_t seconds = 0;   // Timeout only

    static TranscriptionError model_not_found(std::string path);
    static TranscriptionError audio_not_found(std::string path);
    static TranscriptionError invalid_wav(std::string message);
    static TranscriptionError process_failed(std::string message);
    static TranscriptionError json_parse(std::string message);
    static TranscriptionError timeout(std::uint64_t seconds);
    static TranscriptionError cancelled();
    static TranscriptionError io(std::string error);
    static TranscriptionError utf8(std::string error);

    // The ready message callers hand on, e.g. "Transcription cancelled by user".
    std::string display() const;

    bool operator==(const TranscriptionError&) const = default;
};

// ---- JSON ----------------------------------------------------------------

json::Value to_json(const WordTiming& word);
// Optional fields are left out when absent (never null); the flag only when set.
json::Value to_json(const TranscriptSegment& segment);
json::Value to_json(const std::vector<TranscriptSegment>& segments);

// Compact text of one record or a list, byte for byte as the page receives it.
std::string write_compact(const TranscriptSegment& segment);
std::string write_compact(const std::vector<TranscriptSegment>& segments);

// Object (keys matched exactly, unknown keys ignored) or positional array.
json::Read<WordTiming> read_word_timing(const json::Node& node);
json::Read<TranscriptSegment> read_transcript_segment(const json::Node& node);
// A JSON array of segments; the first faulty element fails the whole list.
json::Read<std::vector<TranscriptSegment>> read_transcript_segments(const json::Node& node);

} // namespace scribolant::transcription
