/*
 * Builds the subsystem's errors and their messages, and converts run records from and to JSON. On
 * the way in, open_record accepts an object or a positional array as one kind of record, and the
 * readers then fetch fields by name without caring which form it was. On the way out, result_value
 * builds the JSON tree and result_to_json turns that tree into text, so both callers of a run
 * share one layout. Field names and status words here are part of the wire format.
 */
#include "diarization/types/types.h"

#include <cmath>

namespace scribolant::diarization {

namespace {
DiarizationError make(DiarizationErrorKind kind, std::string detail)
{
    return DiarizationError{kind, std::move(detail)};
}
} // namespace

DiarizationError DiarizationError::model_not_found(std::string detail)
{
    return make(DiarizationErrorKind::ModelNotFound, std::move(detail));
}
DiarizationError DiarizationError::embedding_failed(std::string detail)
{
    return make(DiarizationErrorKind::EmbeddingFailed, std::move(detail));
}
DiarizationError DiarizationError::audio_preprocessing_failed(std::string detail)
{
    return make(DiarizationErrorKind::AudioPreprocessingFailed, std::move(detail));
}
DiarizationError DiarizationError::feature_extraction_failed(std::string detail)
{
    return make(DiarizationErrorKind::FeatureExtractionFailed, std::move(detail));
}
DiarizationError DiarizationError::clustering_failed(std::string detail)
{
    return make(DiarizationErrorKind::ClusteringFailed, std::move(detail));
}
DiarizationError DiarizationError::no_speech() { return make(DiarizationErrorKind::NoSpeech, {}); }
DiarizationError DiarizationError::cancelled() { return make(DiarizationErrorKind::Cancelled, {}); }
DiarizationError DiarizationError::onnx_runtime(std::string message)
{
    return make(DiarizationErrorKind::OnnxRuntime, std::move(message));
}
// Only the system's text is kept, not the code, so two io errors compare equal when their messages
// match.
DiarizationError DiarizationError::io(const std::error_code& error)
{
    return make(DiarizationErrorKind::Io, error.message());
}

// The fixed sentences for NoSpeech and Cancelled ignore detail. The switch has no default label,
// which lets compilers warn about a kind added without a message; the return after it covers
// values outside the enum.
std::string DiarizationError::display() const
{
    switch (kind) {
    case DiarizationErrorKind::ModelNotFound: return "ECAPA model not found at path: " + detail;
    case DiarizationErrorKind::EmbeddingFailed: return "ECAPA embedding failed: " + detail;
    case DiarizationErrorKind::AudioPreprocessingFailed: return "Audio preprocessing failed: " + detail;
    case DiarizationErrorKind::FeatureExtractionFailed: return "Feature extraction failed: " + detail;
    case DiarizationErrorKind::ClusteringFailed: return "Clustering failed: " + detail;
    case DiarizationErrorKind::NoSpeech: return "No speech detected in audio";
    case DiarizationErrorKind::Cancelled: return "Cancelled by user";
    case DiarizationErrorKind::OnnxRuntime: return "ONNX Runtime error: " + detail;
    case DiarizationErrorKind::Io: return "IO error: " + detail;
    }
    return detail;
}


// These words go out as the "outcome" of each name anchor, so changing one changes the wire text.
// A value outside the enum reads as "unavailable".
std::string_view anchor_status_text(AnchorStatus status)
{
    switch (status) {
    case AnchorStatus::Confident: return "confident";
    case AnchorStatus::Uncertain: return "uncertain";
    case AnchorStatus::TooShort: return "tooShort";
    case AnchorStatus::Unavailable: return "unavailable";
    }
    return "unavailable";
}

// Fields not set here keep their defaults: no change detection, no boundary snapping,
// temporal_reclassify off, and the other two pass switches on.
DiarizationConfig pipeline_diarization_config(std::optional<std::uint64_t> expected_speakers)
{
    DiarizationConfig config;
    config.max_speakers = 20;
    config.vad_threshold = 0.03f;
    config.similarity_threshold = 0.55f;
    config.min_speech_duration = 1.0;
    config.chunk_duration = 30.0;
    config.chunk_overlap = 3.0;
    config.expected_speakers = expected_speakers;
    return config;
}

namespace {

// An object, or an array of at least `min_positional` of the fields in
// order; a longer array than the field list is "fewer elements in array".
json::Read<json::Record> open_record(const json::Node& node, std::string_view expecting,
                                     std::vector<std::string_view> fields, std::size_t min_positional)
{
    // Trailing fields may be left off an array, so the name list is cut to the array's length. The
    // configuration has 7 fields and a minimum of 6: an array of 6 drops "expectedSpeakers" from
    // the list, which then counts as absent. Arrays of 5 or 8 keep the full list and leave the
    // length check to Record::open. fields is a by-value copy, so the cut affects this call alone.
    if (node.is_array() && node.size() >= min_positional && node.size() < fields.size())
        fields.resize(node.size());
    return json::Record::open(node, expecting, std::move(fields), json::ExtraElements::InvalidLength);
}

// T appears only in the return type and cannot be deduced, so each call names it; ReadOne is
// deduced from the reader passed in.
template <typename T, typename ReadOne>
json::Read<T> required(const json::Record& record, std::string_view field, ReadOne read_one)
{
    const json::Node* node = TRY(record.required(field));
    return read_one(*node);
}

// Serves both maxSpeakers and expectedSpeakers, so the two accept the same integers.
json::Read<std::uint64_t> read_count(const json::Node& node) { return json::read_u64(node); }
json::Read<double> read_seconds(const json::Node& node) { return json::read_f64(node); }
json::Read<float> read_float(const json::Node& node) { return json::read_f32(node); }

} // namespace

// The names must stay in declared order because an array is matched by position, and the optional
// field must stay last because open_record cuts from the end. Raising the minimum of 6 would
// refuse arrays without expectedSpeakers. The two blocks and the pass switches have no JSON key
// and keep their defaults.
json::Read<DiarizationConfig> read_diarization_config(const json::Node& node)
{
    auto record = TRY(open_record(node, "struct DiarizationConfig",
                                  {"maxSpeakers", "vadThreshold", "similarityThreshold", "minSpeechDuration",
                                   "chunkDuration", "chunkOverlap", "expectedSpeakers"},
                                  6));
    DiarizationConfig config;
    config.max_speakers = TRY(required<std::uint64_t>(record, "maxSpeakers", read_count));
    config.vad_threshold = TRY(required<float>(record, "vadThreshold", read_float));
    config.similarity_threshold = TRY(required<float>(record, "similarityThreshold", read_float));
    config.min_speech_duration = TRY(required<double>(record, "minSpeechDuration", read_seconds));
    config.chunk_duration = TRY(required<double>(record, "chunkDuration", read_seconds));
    config.chunk_overlap = TRY(required<double>(record, "chunkOverlap", read_seconds));
    // Null and absent both leave the value unset, which differs from an explicit 0.
    if (const json::Node* expected = record.optional_non_null("expectedSpeakers"))
        config.expected_speakers = TRY(read_count(*expected));
    return config;
}

json::Read<InputTranscriptSegment> read_input_segment(const json::Node& node)
{
    // words is the one optional field, so an array of id, start and end is complete.
    auto record = TRY(open_record(node, "struct InputTranscriptSegment", {"id", "start", "end", "words"}, 3));
    InputTranscriptSegment segment;
    segment.id = TRY(required<std::string>(record, "id", [](const json::Node& n) { return json::read_string(n); }));
    segment.start = TRY(required<double>(record, "start", read_seconds));
    segment.end = TRY(required<double>(record, "end", read_seconds));
    if (const json::Node* words = record.optional_non_null("words"))
        segment.words = TRY(json::read_list<WordTiming>(*words, transcription::read_word_timing));
    return segment;
}

json::Read<std::vector<InputTranscriptSegment>> read_input_segments(const json::Node& node)
{
    return json::read_list<InputTranscriptSegment>(node, read_input_segment);
}

// The assignments follow the declared key order that the wire text must keep, so a new key or a
// reordering changes the bytes the page reads. Both lists start as arrays, so a result without
// speakers or anchors still carries them as empty lists.
json::Value result_value(const DiarizationResult& result)
{
    json::Value speakers = json::Value::array();
    for (const SpeakerSegment& s : result.speakers) {
        json::Value item = json::Value::object();
        item["start"] = s.start;
        item["end"] = s.end;
        item["speaker"] = s.speaker;
        speakers.push_back(std::move(item));
    }
    json::Value anchors = json::Value::array();
    for (const NameAnchor& a : result.name_anchors) {
        json::Value item = json::Value::object();
        item["segmentIndex"] = a.segment_index;
        item["segmentId"] = a.segment_id;
        item["wordIndex"] = a.word_index;
        // The key is written even when no speaker was scored, so every anchor has the same six
        // keys.
        item["speaker"] = a.speaker ? json::Value(*a.speaker) : json::Value();
        item["outcome"] = anchor_status_text(a.outcome);
        // JSON has no NaN or infinity, so a non-finite margin is written like an absent one. The
        // margin is handed over as a float because widening can expose extra digits: 0.1f becomes
        // 0.10000000149011612 as a double.
        item["margin"] = a.margin && std::isfinite(*a.margin) ? json::f32_value(*a.margin) : json::Value();
        anchors.push_back(std::move(item));
    }
    json::Value out = json::Value::object();
    out["speakers"] = std::move(speakers);
    out["numSpeakers"] = result.num_speakers;
    out["vadSkipped"] = result.vad_skipped;
    out["nameAnchors"] = std::move(anchors);
    out["wordTimingsUsed"] = result.word_timings_used;
    return out;
}

std::string result_to_json(const DiarizationResult& result)
{
    return json::write(result_value(result), json::Style::Compact);
}

} // namespace scribolant::diarization
