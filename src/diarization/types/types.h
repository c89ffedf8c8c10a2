#pragma once
// The records that cross the border of a diarization run, the span record
// used inside it, and the error of the whole diarization subsystem.
//
// Two callers build runs: the diarize_audio command decodes the configuration
// and the segments from its JSON arguments (read_diarization_config,
// read_input_segments) and answers with result_to_json; the meeting pipeline
// builds its own configuration and embeds result_value() in its
// "pipeline:diarization-complete" event. The JSON form of the result is read
// by the page and is byte-exact (compact, declared key order).

#include "common/json/json.h"
#include "transcription/types/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace scribolant::diarization {

enum class DiarizationErrorKind {
    ModelNotFound,
    EmbeddingFailed,
    AudioPreprocessingFailed,
    FeatureExtractionFailed,
    ClusteringFailed,
    NoSpeech,
    Cancelled,
    OnnxRuntime,
    Io,
};

struct DiarizationError {
    DiarizationErrorKind kind = DiarizationErrorKind::ClusteringFailed;
    std::string detail;  // empty for NoSpeech and Cancelled; the system's text for Io

    static DiarizationError model_not_found(std::string detail);
    static DiarizationError embedding_failed(std::string detail);
    static DiarizationError audio_preprocessing_failed(std::string detail);
    static DiarizationError feature_extraction_failed(std::string detail);
    static DiarizationError clustering_failed(std::string detail);
    static DiarizationError no_speech();
    static DiarizationError cancelled();
    static DiarizationError onnx_runtime(std::string message);
    static DiarizationError io(const std::error_code& error);

    // The message callers hand on, e.g. "ECAPA model not found at path: x".
    std::string display() const;

    bool operator==(const DiarizationError&) const = default;
};

// ---- run records ---------------------------------------------------------

using WordTiming = transcription::WordTiming;

// Splits transcript lines where the voice changes. Seconds throughout; every
// field is given by whoever builds the block (no defaults).
struct ChangeDetectionParams {
    std::vector<double> word_starts;  // any order
    double window = 0.0;              // a whole multiple of hop
    double hop = 0.0;
    double kappa = 0.0;               // weight of the spread in the threshold
    double min_turn = 0.0;            // shortest piece and change-point distance
};

// Moves speaker boundaries into the widest nearby silence between words.
struct BoundarySnapParams {
    std::vector<std::pair<double, double>> word_spans;  // (start, end), in time order
    double max_shift = 0.0;  // seconds; snapping is off unless finite and > 0
};

// Settings of one run. No value is range-checked: 0 speakers and any float
// reach the run unchanged. Only max_speakers, expected_speakers, the two
// blocks and the three pass switches are read by the run.
struct DiarizationConfig {
    std::uint64_t max_speakers = 0;
    float vad_threshold = 0.0f;
    float similarity_threshold = 0.0f;
    double min_speech_duration = 0.0;  // seconds
    double chunk_duration = 0.0;
    double chunk_overlap = 0.0;
    std::optional<std::uint64_t> expected_speakers;
    std::optional<ChangeDetectionParams> change_detection;  // never read from JSON
    std::optional<BoundarySnapParams> boundary_snap;        // never read from JSON
    bool temporal_reclassify = false;
    bool reclassify_short_segments = true;
    bool temporal_smoothing = true;
};

// The configuration the meeting pipeline builds for a session.
DiarizationConfig pipeline_diarization_config(std::optional<std::uint64_t> expected_speakers);

struct InputTranscriptSegment {
    std::string id;
    double start = 0.0;  // seconds
    double end = 0.0;
    std::optional<std::vector<WordTiming>> words;  // absent or null: none
};

// A stretch of speech embedded and labelled on its own. Never serialised.
struct SpeechSpan {
    double start = 0.0;
    double end = 0.0;
    float confidence = 1.0f;
};

struct SpeakerSegment {
    double start = 0.0;
    double end = 0.0;
    std::uint64_t speaker = 0;  // counted from 0
    bool operator==(const SpeakerSegment&) const = default;
};

enum class AnchorStatus { Confident, Uncertain, TooShort, Unavailable };

// "confident", "uncertain", "tooShort", "unavailable".
std::string_view anchor_status_text(AnchorStatus status);

// A self-introduction in the word timings and the voice that said it.
struct NameAnchor {
    std::uint64_t segment_index = 0;  // position in the run's input list
    std::string segment_id;
    std::uint64_t word_index = 0;     // first word of the introduction
    std::optional<std::uint64_t> speaker;  // only when scored
    AnchorStatus outcome = AnchorStatus::Unavailable;
    std::optional<float> margin;           // only when scored; 3 decimals
    bool operator==(const NameAnchor&) const = default;
};

// Seconds per stage; never serialised, read for the pipeline log.
struct DiarizationTimings {
    double embeddings_s = 0.0;
    double centering_s = 0.0;
    double clustering_s = 0.0;
    double reclassify_s = 0.0;
    double timeline_s = 0.0;
    double total_s = 0.0;  // the sum of the five above
    std::uint64_t segments = 0;  // kept lines
    std::uint64_t speakers = 0;  // num_speakers
};

struct DiarizationResult {
    std::vector<SpeakerSegment> speakers;  // one per speech span, span order
    std::uint64_t num_speakers = 0;        // largest label + 1; 0 without spans
    std::uint64_t vad_skipped = 0;         // always 0
    std::vector<NameAnchor> name_anchors;
    bool word_timings_used = false;
    DiarizationTimings timings;
};

// ---- JSON ----------------------------------------------------------------
// The readers accept an object (unknown keys ignored, a repeated known key
// refused) or an array in declared order. maxSpeakers and expectedSpeakers
// are non-negative JSON integers; other numbers may be any JSON number. The
// error's message is the reader's standard wording, e.g. "invalid type:
// floating point `6.0`, expected u64" or "invalid length 8, expected fewer
// elements in array".

json::Read<DiarizationConfig> read_diarization_config(const json::Node& node);
json::Read<InputTranscriptSegment> read_input_segment(const json::Node& node);
json::Read<std::vector<InputTranscriptSegment>> read_input_segments(const json::Node& node);

// The result with keys speakers, numSpeakers, vadSkipped, nameAnchors,
// wordTimingsUsed (timings are not written); json::write(..., Compact) of it
// is the wire text.
json::Value result_value(const DiarizationResult& result);
std::string result_to_json(const DiarizationResult& result);

} // namespace scribolant::diarization
