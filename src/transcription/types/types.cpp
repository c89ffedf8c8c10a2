/*
 * Adjusts segment times, builds transcription errors with their messages, and converts segments to
 * and from JSON. A time change is applied to a segment and its words together, which keeps both on
 * one timeline. Writing builds a json::Value tree that the compact writers turn into text. Reading
 * goes through FieldSet in two passes: first each field present is read and type faults are noted,
 * then the required fields are checked for presence. A record is returned only when both passes
 * find nothing.
 */
#include "transcription/types/types.h"

#include "transcription/types/detail/record_fields.h"

#include <algorithm>
#include <utility>

namespace scribolant::transcription {

// Applies no bounds: a start of 0.2 moved by -0.5 becomes -0.3 and stays so until clamp_segment is
// run.
void shift_segment(TranscriptSegment& segment, double seconds)
{
    segment.start += seconds;
    segment.end += seconds;
    if (segment.words) {
        for (auto& word : *segment.words) {
            word.start += seconds;
            word.end += seconds;
        }
    }
}

namespace {

// The end is clamped against the new start, not the old one, so the result is always ordered. With
// a length of 10, (12, 11) becomes (10, 10) and (4, 3) becomes (4, 4). `length` must not be
// negative, because std::clamp needs its lower bound at or below its upper one.
bool clamp_span(double& start, double& end, double length)
{
    const double s = std::clamp(start, 0.0, length);
    const double e = std::clamp(end, s, length);
    const bool moved = s != start || e != end;
    start = s;
    end = e;
    return moved;
}

} // namespace

bool clamp_segment(TranscriptSegment& segment, double length)
{
    bool moved = clamp_span(segment.start, segment.end, length);
    // Words are held within the audio's length, not within their own segment's span.
    if (segment.words)
        for (auto& word : *segment.words)
            moved = clamp_span(word.start, word.end, length) || moved;
    return moved;
}

// ---- errors --------------------------------------------------------------

namespace {

// Leaves `seconds` at 0; timeout() is the one factory that sets it.
TranscriptionError make_error(TranscriptionErrorKind kind, std::string detail)
{
    TranscriptionError error;
    error.kind = kind;
    error.detail = std::move(detail);
    return error;
}

} // namespace

TranscriptionError TranscriptionError::model_not_found(std::string path)
{
    return make_error(TranscriptionErrorKind::ModelNotFound, std::move(path));
}
TranscriptionError TranscriptionError::audio_not_found(std::string path)
{
    return make_error(TranscriptionErrorKind::AudioNotFound, std::move(path));
}
TranscriptionError TranscriptionError::invalid_wav(std::string message)
{
    return make_error(TranscriptionErrorKind::InvalidWav, std::move(message));
}
TranscriptionError TranscriptionError::process_failed(std::string message)
{
    return make_error(TranscriptionErrorKind::ProcessFailed, std::move(message));
}
TranscriptionError TranscriptionError::json_parse(std::string message)
{
    return make_error(TranscriptionErrorKind::JsonParse, std::move(message));
}
TranscriptionError TranscriptionError::timeout(std::uint64_t seconds)
{
    // The limit is kept as a number and `detail` stays empty, so display() builds the text from
    // `seconds`.
    TranscriptionError error = make_error(TranscriptionErrorKind::Timeout, {});
    error.seconds = seconds;
    return error;
}
TranscriptionError TranscriptionError::cancelled()
{
    return make_error(TranscriptionErrorKind::Cancelled, {});
}
TranscriptionError TranscriptionError::io(std::string error)
{
    return make_error(TranscriptionErrorKind::Io, std::move(error));
}
TranscriptionError TranscriptionError::utf8(std::string error)
{
    return make_error(TranscriptionErrorKind::Utf8, std::move(error));
}

std::string TranscriptionError::display() const
{
    // There is no default label, so a compiler that checks enum switches can warn when a new kind
    // has no message. `detail` holds just the payload, and the prefix is added here: timeout(90)
    // reads "Transcription timeout after 90 seconds".
    switch (kind) {
    case TranscriptionErrorKind::ModelNotFound:
        return "Whisper model not found at path: " + detail;
    case TranscriptionErrorKind::AudioNotFound:
        return "Audio file not found at path: " + detail;
    case TranscriptionErrorKind::InvalidWav:
        return "Invalid WAV format: " + detail;
    case TranscriptionErrorKind::ProcessFailed:
        return "Whisper process failed: " + detail;
    case TranscriptionErrorKind::JsonParse:
        return "Failed to parse JSON output: " + detail;
    case TranscriptionErrorKind::Timeout:
        return "Transcription timeout after " + std::to_string(seconds) + " seconds";
    case TranscriptionErrorKind::Cancelled:
        return "Transcription cancelled by user";
    case TranscriptionErrorKind::Io:
        return "IO error: " + detail;
    case TranscriptionErrorKind::Utf8:
        return "UTF-8 conversion error: " + detail;
    }
    // Reached only when `kind` holds a value outside the named enumerators.
    return detail;
}

// ---- JSON writing ----------------------------------------------------------

json::Value to_json(const WordTiming& word)
{
    json::Value out = json::Value::object();
    out["word"] = word.word;
    out["start"] = word.start;
    out["end"] = word.end;
    return out;
}

json::Value to_json(const TranscriptSegment& segment)
{
    json::Value out = json::Value::object();
    out["id"] = segment.id;
    out["start"] = segment.start;
    out["end"] = segment.end;
    out["text"] = segment.text;
    if (segment.speaker)
        out["speaker"] = *segment.speaker;
    // Leaving out a false flag loses nothing, since the reader starts from false when the key is
    // absent.
    if (segment.hallucination_trimmed)
        out["hallucination_trimmed"] = true;
    // An empty word list is still written, as an empty array, which keeps it distinct from an
    // absent one when read back.
    if (segment.words) {
        json::Value words = json::Value::array();
        for (const auto& word : *segment.words)
            words.push_back(to_json(word));
        out["words"] = std::move(words);
    }
    return out;
}

json::Value to_json(const std::vector<TranscriptSegment>& segments)
{
    json::Value out = json::Value::array();
    for (const auto& segment : segments)
        out.push_back(to_json(segment));
    return out;
}

std::string write_compact(const TranscriptSegment& segment)
{
    return json::write(to_json(segment), json::Style::Compact);
}

std::string write_compact(const std::vector<TranscriptSegment>& segments)
{
    return json::write(to_json(segments), json::Style::Compact);
}

// ---- JSON reading ----------------------------------------------------------

namespace {

json::Read<double> read_time(const json::Node& node) { return json::read_f64(node); }
json::Read<std::string> read_text(const json::Node& node) { return json::read_string(node); }
json::Read<bool> read_flag(const json::Node& node) { return json::read_bool(node); }

} // namespace

json::Read<WordTiming> read_word_timing(const json::Node& node)
{
    auto fields = TRY(detail::FieldSet::open(node, "struct WordTiming", {"word", "start", "end"}, 3));
    WordTiming word;
    // The nodes are kept after reading because read_into passes over a nullptr silently; the
    // presence checks below need them to tell a missing field from one that was read.
    const json::Node* word_node = fields.find("word");
    const json::Node* start_node = fields.find("start");
    const json::Node* end_node = fields.find("end");
    fields.read_into(word_node, word.word, read_text);
    fields.read_into(start_node, word.start, read_time);
    fields.read_into(end_node, word.end, read_time);
    // Type faults win over missing fields: an object whose `word` is a number and which has no
    // `end` reports the wrong type.
    if (fields.first_fault())
        return Err(*fields.first_fault());
    // When several fields are missing, the order of these checks decides which one is named.
    if (!word_node)
        return Err(fields.missing("word"));
    if (!start_node)
        return Err(fields.missing("start"));
    if (!end_node)
        return Err(fields.missing("end"));
    return word;
}

json::Read<TranscriptSegment> read_transcript_segment(const json::Node& node)
{
    // Positionally, `speaker` must be there (possibly null); the flag and the
    // word list may be left off.
    auto fields = TRY(detail::FieldSet::open(
        node, "struct TranscriptSegment",
        {"id", "start", "end", "text", "speaker", "hallucination_trimmed", "words"}, 5));
    TranscriptSegment segment;
    const json::Node* id_node = fields.find("id");
    const json::Node* start_node = fields.find("start");
    const json::Node* end_node = fields.find("end");
    const json::Node* text_node = fields.find("text");
    fields.read_into(id_node, segment.id, read_text);
    fields.read_into(start_node, segment.start, read_time);
    fields.read_into(end_node, segment.end, read_time);
    fields.read_into(text_node, segment.text, read_text);
    // A null speaker counts as absent and leaves the optional empty.
    fields.read_into(fields.find_non_null("speaker"), segment.speaker, read_text);
    // Uses find, not find_non_null, so an explicit null is handed to read_flag instead of falling
    // back to the default.
    fields.read_into(fields.find("hallucination_trimmed"), segment.hallucination_trimmed, read_flag);
    // The list stops at its first faulty word and adds that single fault, which then competes by
    // position with the faults of the other fields.
    fields.read_into(fields.find_non_null("words"), segment.words, [](const json::Node& list) {
        return detail::read_sequence<WordTiming>(list, read_word_timing);
    });
    if (fields.first_fault())
        return Err(*fields.first_fault());
    // Only these four are required. An object may omit `speaker` entirely, while a positional
    // array needs its slot: five elements ending in null are enough.
    if (!id_node)
        return Err(fields.missing("id"));
    if (!start_node)
        return Err(fields.missing("start"));
    if (!end_node)
        return Err(fields.missing("end"));
    if (!text_node)
        return Err(fields.missing("text"));
    return segment;
}

json::Read<std::vector<TranscriptSegment>> read_transcript_segments(const json::Node& node)
{
    return detail::read_sequence<TranscriptSegment>(node, read_transcript_segment);
}

} // namespace scribolant::transcription
