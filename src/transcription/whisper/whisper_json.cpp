/*
 * Turns the speech-to-text child's JSON into transcript segments with times in seconds, adding
 * word timings where the tokens rebuild the text. parse_whisper_json parses the bytes and runs
 * nested readers that fill small private records, then converts those one by one and filters the
 * finished list. The private records hold views into the parsed document, so their text is copied
 * out while that document is alive. A fault in the JSON fails the whole call, whereas tokens that
 * do not add up to the text cost just that segment its word timings.
 */
#include "transcription/whisper/whisper_json.h"

#include "common/utf8.h"
#include "transcription/hallucination/hallucination.h"
#include "transcription/types/detail/record_fields.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace scribolant::transcription {

namespace {

using detail::FieldSet;

// Milliseconds from the start of the audio the child was given.
struct Offsets {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
};

// The text views point into the parsed document, which outlives them.
struct Token {
    std::string_view text;
    // Absent for a missing or null field. One ordinary token without offsets makes assemble_words
    // give up on the whole segment.
    std::optional<Offsets> offsets;
};

struct Segment {
    Offsets offsets;
    std::string_view text;
    std::vector<Token> tokens;
};

// Converted to double before dividing, so 1234 gives 1.234 and not 1.
double seconds(std::uint64_t milliseconds) { return static_cast<double>(milliseconds) / 1000.0; }

// A string node as a view into the document; the reader's own text for any
// other kind.
json::Read<std::string_view> string_view_of(const json::Node& node)
{
    if (node.is_string())
        return std::string_view(node.string());
    // Called for its error: strings have already returned above, and this supplies the type fault
    // for other kinds.
    auto refused = json::read_string(node);
    if (!refused)
        return Err(std::move(refused).error());
    return std::string_view(node.string());
}

json::Read<Offsets> read_offsets(const json::Node& node)
{
    auto fields = TRY(FieldSet::open(node, "struct WhisperOffsets", {"from", "to"}, 2));
    Offsets offsets;
    const json::Node* from = fields.find("from");
    const json::Node* to = fields.find("to");
    fields.read_into(from, offsets.from, [](const json::Node& n) { return json::read_u64(n); });
    fields.read_into(to, offsets.to, [](const json::Node& n) { return json::read_u64(n); });
    if (fields.first_fault())
        return Err(*fields.first_fault());
    if (!from)
        return Err(fields.missing("from"));
    if (!to)
        return Err(fields.missing("to"));
    return offsets;
}

// The child's formatted times: checked for shape, not used.
json::Read<Ok> check_timestamps(const json::Node& node)
{
    auto fields = TRY(FieldSet::open(node, "struct WhisperTimestamps", {"from", "to"}, 2));
    const json::Node* from = fields.find("from");
    const json::Node* to = fields.find("to");
    // read_into needs a target, so both fields share this one and the second overwrites the first.
    std::string_view unused;
    fields.read_into(from, unused, string_view_of);
    fields.read_into(to, unused, string_view_of);
    if (fields.first_fault())
        return Err(*fields.first_fault());
    if (!from)
        return Err(fields.missing("from"));
    if (!to)
        return Err(fields.missing("to"));
    return Ok{};
}

json::Read<Token> read_token(const json::Node& node)
{
    // Every field has a default, so even an empty array is a token.
    auto fields = TRY(FieldSet::open(node, "struct WhisperToken", {"text", "offsets", "p"}, 0));
    Token token;
    // A token without text keeps an empty view, which assemble_words glues onto the word before
    // it, where it can still extend that word's end.
    fields.read_into(fields.find("text"), token.text, string_view_of);
    fields.read_into(fields.find_non_null("offsets"), token.offsets, read_offsets);
    double probability = 0.0;  // read for its shape, not used
    fields.read_into(fields.find("p"), probability, [](const json::Node& n) { return json::read_f64(n); });
    if (fields.first_fault())
        return Err(*fields.first_fault());
    return token;
}

json::Read<Segment> read_segment(const json::Node& node)
{
    auto fields = TRY(FieldSet::open(node, "struct WhisperSegment",
                                     {"timestamps", "offsets", "text", "tokens"}, 3));
    Segment segment;
    const json::Node* timestamps = fields.find("timestamps");
    const json::Node* offsets = fields.find("offsets");
    const json::Node* text = fields.find("text");
    Ok checked;
    fields.read_into(timestamps, checked, check_timestamps);
    fields.read_into(offsets, segment.offsets, read_offsets);
    fields.read_into(text, segment.text, string_view_of);
    // Absent tokens leave an empty list and thus a segment without word timings. A null is not
    // treated as absent: read_sequence refuses it, as it is no array.
    fields.read_into(fields.find("tokens"), segment.tokens, [](const json::Node& list) {
        return detail::read_sequence<Token>(list, read_token);
    });
    if (fields.first_fault())
        return Err(*fields.first_fault());
    if (!timestamps)
        return Err(fields.missing("timestamps"));
    if (!offsets)
        return Err(fields.missing("offsets"));
    if (!text)
        return Err(fields.missing("text"));
    return segment;
}

json::Read<std::vector<Segment>> read_document(const json::Node& node)
{
    auto fields = TRY(FieldSet::open(node, "struct WhisperJsonOutput", {"transcription"}, 1));
    const json::Node* transcription = fields.find("transcription");
    if (!transcription)
        return Err(fields.missing("transcription"));
    return detail::read_sequence<Segment>(*transcription, read_segment);
}

bool contains_white_space(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        // decode_at moves `pos` past the character it reads, which is what carries the loop
        // forward.
        if (utf8::is_white_space(utf8::decode_at(text, pos)))
            return true;
    }
    return false;
}

// Looks at the first two bytes only: "[_BEG_]" matches, but the same text after a leading space
// does not.
bool is_special_token(std::string_view text) { return text.size() >= 2 && text.starts_with("[_"); }

// A word that may still grow. It becomes a WordTiming only after the whole list has been accepted.
struct PendingWord {
    std::string text;
    double start = 0.0;
    double end = 0.0;
};

// Builds words from the child's tokens: a token with a leading space starts a
// word, any other token is glued onto the last one (punctuation, word pieces).
// The list is kept only when it reproduces `text` exactly, so word timings
// never disagree with what the user reads.
std::optional<std::vector<WordTiming>> assemble_words(const std::vector<Token>& tokens,
                                                      std::string_view text)
{
    // Tokens " Hel" (0 to 200 ms), "lo" (to 400), "," (to 420) and " you" (450 to 700) become
    // "Hello," from 0.0 to 0.42 and "you" from 0.45 to 0.7, which join to "Hello, you".
    std::vector<PendingWord> words;
    for (const auto& token : tokens) {
        // Skipped before the offsets are checked, so a special token without times does not cost
        // the segment its word list.
        if (is_special_token(token.text))
            continue;
        if (!token.offsets)
            return std::nullopt;
        double token_start = seconds(token.offsets->from);
        double token_end = seconds(token.offsets->to);
        // The first token opens a word even without a leading space, as there is nothing to glue
        // it to. Only an ASCII space separates: a token starting with a tab is glued on, and the
        // white space check below then rejects the list.
        if (!words.empty() && (token.text.empty() || token.text.front() != ' ')) {
            PendingWord& last = words.back();
            last.text += token.text;
            // A glued token that ends earlier than the word so far does not pull the end back.
            last.end = std::max(last.end, token_end);
        } else {
            words.push_back(PendingWord{std::string(utf8::trim_start(token.text)), token_start,
                                        std::max(token_start, token_end)});
        }
    }
    if (words.empty())
        return std::nullopt;

    std::string joined;
    joined.reserve(text.size());
    for (const auto& word : words) {
        // A token of only spaces is trimmed to an empty word, which is fine if a later piece fills
        // it and rejects the list if not. Inner white space is rejected even where the joined text
        // would match, because one entry would then cover several words.
        if (word.text.empty() || contains_white_space(word.text))
            return std::nullopt;
        if (!joined.empty())
            joined += ' ';
        joined += word.text;
    }
    // Words are joined by exactly one space, so a text with a double space between words gets no
    // list.
    if (joined != text)
        return std::nullopt;

    std::vector<WordTiming> out;
    out.reserve(words.size());
    for (auto& word : words)
        out.push_back(WordTiming{std::move(word.text), word.start, word.end});
    return out;
}

// `length` is the size of the text that was parsed; after a repair it can differ from the size of
// the child's output.
TranscriptionError parse_error(const json::Error& error, std::size_t length)
{
    return TranscriptionError::json_parse("Parse error: " + error.text() +
                                          " (json_len=" + std::to_string(length) + ")");
}

} // namespace

Result<std::vector<TranscriptSegment>, TranscriptionError> parse_whisper_json(std::string_view bytes)
{
    // Valid input (the usual case) is read in place; only a damaged document
    // pays for a repaired copy.
    std::string repaired;
    std::string_view text = bytes;
    // `repaired` lives at function level because `text` points into it for the rest of the call.
    if (!utf8::is_valid(bytes)) {
        repaired = utf8::decode_lossy(bytes);
        text = repaired;
    }

    auto document = json::parse(text);
    if (!document)
        return Err(parse_error(document.error(), text.size()));
    // `document` must stay alive until the loop below ends, as the texts in these records are
    // views into it.
    auto child_segments = read_document(*document);
    if (!child_segments)
        return Err(parse_error(child_segments.error(), text.size()));

    std::vector<TranscriptSegment> segments;
    segments.reserve(child_segments->size());
    for (std::size_t i = 0; i < child_segments->size(); ++i) {
        const Segment& child = (*child_segments)[i];
        TranscriptSegment segment;
        segment.id = "seg-" + std::to_string(i);
        // Taken over as given: unlike the words, a segment whose end lies before its start is not
        // corrected here.
        segment.start = seconds(child.offsets.from);
        segment.end = seconds(child.offsets.to);
        // Must be set before the words are assembled: the rebuilt text has no outer white space,
        // so it can only equal the trimmed form.
        segment.text = std::string(utf8::trim(child.text));
        segment.words = assemble_words(child.tokens, segment.text);
        segments.push_back(std::move(segment));
    }

    // Runs last because it compares neighbouring segments and drops the word timings of those it
    // flags, so both have to be in place.
    filter_hallucinations(segments);
    return segments;
}

} // namespace scribolant::transcription
