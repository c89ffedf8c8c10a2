/*
 * Turns the loosely typed owner fields of an action item into one owner text. The sources are
 * tried in a fixed order: an owner the model wrote, a name among the speakers, a mentioned name
 * that looks like a person's name, speaker labels, labels found in the mentioned name, and last
 * the fallback owner. The lists on the way are built with normalize_speaker_label, which gives
 * labels one spelling and drops repeats. The only shared state is a counter of mentioned names
 * that were turned down.
 */
#include "summarization/types/normalize.h"

#include "common/utf8.h"

#include <algorithm>
#include <array>
#include <atomic>

namespace scribolant::summarization {

namespace {

// One counter for the whole process, atomic so that threads normalising at the same time lose no
// counts. It only grows.
std::atomic<std::uint64_t> g_rejected_owner_names{0};

// Must stay lower-case, as it is compared with lowered text.
constexpr std::string_view speaker_prefix = "spreker";

// Names the model writes when nobody was named; compared lower-cased.
constexpr std::array<std::string_view, 8> placeholder_names = {
    "niemand genoemd", "niemand", "niet genoemd", "niet afgesproken",
    "niet toegewezen", "onbekend", "n.v.t.", "null",
};

// Lower-case words that may stand inside a Dutch surname ("Jan van der Berg").
constexpr std::array<std::string_view, 7> name_particles = {"de", "'t", "van", "der", "den", "ter", "ten"};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Expects text that is_speaker_label accepted, and copies its digits as written: "SPREKER02"
// becomes "Spreker 02", which remains a different entry from "Spreker 2".
std::string canonical_label(std::string_view trimmed)
{
    std::string label = "Spreker ";
    for (char c : trimmed) {
        if (is_ascii_digit(c))
            label.push_back(c);
    }
    return label;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator)
{
    std::string joined;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            joined += separator;
        joined += parts[i];
    }
    return joined;
}

// The whole name has to match; a placeholder inside a longer text is not recognised.
bool is_placeholder_name(std::string_view trimmed)
{
    const std::string lowered = utf8::to_lower(trimmed);
    return std::find(placeholder_names.begin(), placeholder_names.end(), lowered) != placeholder_names.end();
}

bool is_name_particle(std::string_view word)
{
    const std::string lowered = utf8::to_lower(word);
    return std::find(name_particles.begin(), name_particles.end(), lowered) != name_particles.end();
}

bool begins_with_capital(std::string_view word)
{
    if (word.empty())
        return false;
    std::size_t pos = 0;
    // Decodes a whole code point, so a name that starts with an accented capital such as "É" is
    // judged by its letter and not by its first byte.
    const char32_t first = utf8::decode_at(word, pos);
    if (first < 0x80)
        return first >= U'A' && first <= U'Z';
    return utf8::is_uppercase(first);
}

std::vector<std::string_view> split_words(std::string_view text)
{
    std::vector<std::string_view> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string_view::npos;
    while (pos < text.size()) {
        // decode_at moves `pos` past the character, so its start is kept to end a word just before
        // the white space. The words are views into `text`.
        const std::size_t at = pos;
        const char32_t c = utf8::decode_at(text, pos);
        if (utf8::is_white_space(c)) {
            if (word_start != std::string_view::npos) {
                words.push_back(text.substr(word_start, at - word_start));
                word_start = std::string_view::npos;
            }
        } else if (word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos)
        words.push_back(text.substr(word_start));
    return words;
}

// Splits at every occurrence of the separator; empty pieces stay.
std::vector<std::string_view> split_at(std::string_view text, std::string_view separator)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // The separator must not be empty: find would then match at `start` itself and the loop would
    // never move on. The result has at least one piece, even for empty text.
    while (true) {
        const std::size_t found = text.find(separator, start);
        if (found == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
}

// "Jan, Piet en Klaas" -> "Jan", "Piet", "Klaas"; each part trimmed, empty
// parts kept so that they fail the name filter.
std::vector<std::string_view> split_mentioned_name(std::string_view name)
{
    std::vector<std::string_view> parts;
    for (std::string_view piece : split_at(name, owner_separator)) {
        for (std::string_view by_comma : split_at(piece, ",")) {
            for (std::string_view part : split_at(by_comma, "/"))
                parts.push_back(utf8::trim(part));
        }
    }
    return parts;
}

} // namespace

// "Spreker 3" and "spreker3" are labels; "Spreker" and "Spreker A" are not. The test for an empty
// rest is needed because all_of is true for an empty range.
bool is_speaker_label(std::string_view text)
{
    const std::string lowered = utf8::to_lower(utf8::trim(text));
    if (!std::string_view(lowered).starts_with(speaker_prefix))
        return false;
    const std::string_view rest = utf8::trim(std::string_view(lowered).substr(speaker_prefix.size()));
    return !rest.empty() && std::all_of(rest.begin(), rest.end(), is_ascii_digit);
}

void normalize_speaker_label(std::vector<std::string>& entries, std::string_view text)
{
    const std::string_view trimmed = utf8::trim(text);
    const std::string entry = is_speaker_label(trimmed) ? canonical_label(trimmed) : std::string(trimmed);
    if (entry.empty())
        return;
    // Repeats are found without regard to case and the first spelling stays: after "Jan", a later
    // "JAN" is not added.
    const std::string lowered = utf8::to_lower(entry);
    for (const std::string& existing : entries) {
        if (utf8::to_lower(existing) == lowered)
            return;
    }
    entries.push_back(entry);
}

// "Jan van der Berg" passes. "de Vries" fails on its first word, "Piet bakker" on a lower-case
// word that is no particle, and "Jan van" because no capitalised word follows the particle.
bool passes_name_filter(std::string_view part)
{
    if (part.empty())
        return false;
    const std::vector<std::string_view> words = split_words(part);
    if (words.empty() || !begins_with_capital(words.front()))
        return false;
    for (std::size_t i = 1; i < words.size(); ++i) {
        if (begins_with_capital(words[i]))
            continue;
        if (!is_name_particle(words[i]))
            return false;
        const bool capital_follows =
            std::any_of(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end(), begins_with_capital);
        if (!capital_follows)
            return false;
    }
    return true;
}

RawActionItem normalize_action_item(const ActionItemReading& reading)
{
    RawActionItem result;
    result.item = reading.item;
    result.deadline = reading.deadline;

    // An owner the model wrote itself wins, as written.
    if (reading.owner) {
        result.owner = reading.owner;
        return result;
    }
    // With neither field given the owner stays unset, which keeps "nothing was said about an
    // owner" apart from the fallback owner set at the end.
    if (!reading.wie_sprekers && !reading.wie_naam)
        return result;

    // The raw speaker values: one text, or the texts of a list.
    std::vector<std::string_view> speaker_values;
    if (reading.wie_sprekers) {
        const json::Value& speakers = *reading.wie_sprekers;
        if (speakers.is_string()) {
            speaker_values.push_back(speakers.get_ref<const std::string&>());
        } else if (speakers.is_array()) {
            for (const json::Value& element : speakers) {
                if (element.is_string())
                    speaker_values.push_back(element.get_ref<const std::string&>());
            }
        }
    }
    // Unset when the field is missing or no string. The view, like those in `speaker_values`,
    // points into `reading` and is valid only during this call.
    std::optional<std::string_view> mentioned;
    if (reading.wie_naam && reading.wie_naam->is_string())
        mentioned = utf8::trim(reading.wie_naam->get_ref<const std::string&>());

    // Records what the model wrote, trimmed but before labels are respelled and repeats dropped,
    // whichever owner is chosen below.
    OwnerAttribution attribution;
    for (std::string_view value : speaker_values)
        attribution.wie_sprekers.emplace_back(utf8::trim(value));
    if (mentioned)
        attribution.wie_naam = std::string(*mentioned);
    result.attribution = std::move(attribution);

    std::vector<std::string> speakers;
    for (std::string_view value : speaker_values)
        normalize_speaker_label(speakers, value);
    // Has to happen before names are picked out: "niemand genoemd" is no speaker label and would
    // otherwise become the owner.
    std::erase_if(speakers, [](const std::string& entry) {
        return equals_ignoring_ascii_case(utf8::trim(entry), "niemand genoemd");
    });

    // A name the model put among the speakers wins over everything after it.
    std::vector<std::string> named;
    for (const std::string& entry : speakers) {
        if (!is_speaker_label(entry))
            normalize_speaker_label(named, entry);
    }
    if (!named.empty()) {
        result.owner = join(named, owner_separator);
        return result;
    }

    std::vector<std::string_view> label_parts;
    if (mentioned && !mentioned->empty() && !is_placeholder_name(*mentioned)) {
        const std::vector<std::string_view> parts = split_mentioned_name(*mentioned);
        // Labels found here are only set aside; they count when the speakers field has no label of
        // its own. `parts` holds at least one entry, so all_of is not true for want of parts.
        if (std::all_of(parts.begin(), parts.end(), [](std::string_view p) { return is_speaker_label(p); })) {
            label_parts = parts;
        } else if (std::all_of(parts.begin(), parts.end(), passes_name_filter)) {
            std::vector<std::string> names;
            for (std::string_view part : parts)
                normalize_speaker_label(names, part);
            result.owner = join(names, owner_separator);
            return result;
        } else {
            // One bad part rejects the whole mention: "Jan, Spreker 2" is neither all labels nor
            // all names, as "2" is no capitalised word. The owner then comes from the speaker
            // labels or the fallback.
            g_rejected_owner_names.fetch_add(1);
        }
    }

    std::vector<std::string> labels;
    for (const std::string& entry : speakers) {
        if (is_speaker_label(entry))
            normalize_speaker_label(labels, entry);
    }
    // Labels from the speakers field win; those from the mentioned name only fill the gap and are
    // never mixed in.
    if (labels.empty()) {
        for (std::string_view part : label_parts)
            normalize_speaker_label(labels, part);
    }
    result.owner = labels.empty() ? std::string(fallback_owner) : join(labels, owner_separator);
    return result;
}

std::uint64_t rejected_owner_names() { return g_rejected_owner_names.load(); }

} // namespace scribolant::summarization
