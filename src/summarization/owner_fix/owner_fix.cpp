/*
 * Rewrites the owners of action items in place, in two separate passes. One pass looks up each
 * part of an owner by a normalised key in an index built beforehand from the speaker names, and
 * swaps in the exact name when the key points to one speaker. The other pass derives an owner from
 * the item's opening words or from a name recorded in its attribution, and overwrites the owner
 * unless the two sources disagree. Both passes compare trimmed names and leave an owner alone when
 * the match is missing or ambiguous.
 */
#include "summarization/owner_fix/owner_fix.h"

#include "common/utf8.h"
#include "summarization/types/normalize.h"

#include <fmt/format.h>

#include <algorithm>

namespace scribolant::summarization {

namespace {

constexpr std::string_view nobody = "niemand genoemd";
// Words after a name that may extend it or join it to another: in "Jan en Piet bellen" or "Jan de
// Vries belt" the speaker "Jan" is not taken as the subject. Compared as exact lower-case words.
constexpr std::string_view continuation_words[] = {"en", "of", "de", "van", "den", "der", "ten", "ter"};

// Bytes outside A-Z pass unchanged, so multi-byte UTF-8 characters must match exactly.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b)
{
    // The size test comes first because std::equal with three iterators would read past a shorter
    // b.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_lower(x) == ascii_lower(y);
           });
}

// Words split at Unicode white space.
std::vector<std::string_view> split_white_space(std::string_view text)
{
    std::vector<std::string_view> words;
    // npos means that no word is open. The returned views point into the caller's text, which must
    // outlive them.
    std::size_t start = std::string_view::npos;
    for (std::size_t pos = 0; pos < text.size();) {
        // decode_at moves pos past the character, so its starting byte is kept here to mark where
        // a word begins or ends.
        const std::size_t at = pos;
        const char32_t c = utf8::decode_at(text, pos);
        if (utf8::is_white_space(c)) {
            if (start != std::string_view::npos)
                words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    // A word that runs to the end of the text has no white space behind it to close it.
    if (start != std::string_view::npos)
        words.push_back(text.substr(start));
    return words;
}

// Yields at least one part and keeps empty ones, so joining the parts again keeps the number of
// separators.
std::vector<std::string> split_owner(std::string_view owner)
{
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t at = owner.find(owner_separator, start);
        // Without a further separator, at is npos and the count is huge; substr cuts it at the end
        // of the owner.
        parts.emplace_back(utf8::trim(owner.substr(start, at - start)));
        if (at == std::string_view::npos)
            return parts;
        start = at + owner_separator.size();
    }
}

// The subject: the one speaker whose name begins the text and is followed
// by a lower-case word that does not continue a name.
std::optional<std::string> subject_of(std::string_view item, const std::vector<std::string>& speaker_names)
{
    const std::string_view text = utf8::trim_start(item);
    std::vector<std::string> candidates;
    for (const std::string& speaker : speaker_names) {
        const std::string_view name = utf8::trim(speaker);
        if (name.empty() || equals_ignoring_ascii_case(name, nobody))
            continue;
        // The name needs a space and more text behind it. The length test guards the index, and
        // the space keeps "Jan" from matching "Janneke".
        if (text.size() <= name.size() || text[name.size()] != ' ')
            continue;
        const std::string_view head = text.substr(0, name.size());
        // Speaker labels match in either ASCII case, while a real name must match byte for byte.
        const bool label = is_speaker_label(utf8::to_lower(name));
        if (label ? !equals_ignoring_ascii_case(head, name) : head != name)
            continue;
        const auto rest = split_white_space(text.substr(name.size() + 1));
        if (rest.empty())
            continue;
        std::size_t pos = 0;
        const char32_t first = utf8::decode_at(rest[0], pos);
        // "Jan stuurt" passes and "Jan Bakker" does not, since a capital suggests that the name
        // goes on.
        const bool lower_case = first < 0x80 ? (first >= 'a' && first <= 'z') : utf8::is_lowercase(first);
        if (!lower_case || std::find(std::begin(continuation_words), std::end(continuation_words), rest[0]) !=
                               std::end(continuation_words))
            continue;
        // A name listed twice counts once; otherwise the duplicate would look like two rival
        // subjects.
        if (std::find(candidates.begin(), candidates.end(), name) == candidates.end())
            candidates.emplace_back(name);
    }
    // With speakers "Jan" and "Jan bakker", the text "Jan bakker belt" fits both, so no subject is
    // chosen.
    if (candidates.size() != 1)
        return std::nullopt;
    return candidates.front();
}

// Gives the speaker named in wie_naam when wie_sprekers holds nameable people but not that one.
// With wie_sprekers {"Jan"}, a wie_naam of "piet" yields the listed "Piet", while "jan" yields
// nothing.
std::optional<std::string> mentioned_name_of(const RawActionItem& item, const std::vector<std::string>& speaker_names)
{
    if (!item.attribution)
        return std::nullopt;
    std::vector<std::string> collected;
    for (const std::string& entry : item.attribution->wie_sprekers) {
        std::string lowered = utf8::to_lower(utf8::trim(entry));
        if (is_nameable_owner(lowered))
            collected.push_back(std::move(lowered));
    }
    if (collected.empty() || !item.attribution->wie_naam)
        return std::nullopt;
    const std::string wanted = utf8::to_lower(utf8::trim(*item.attribution->wie_naam));
    for (const std::string& speaker : speaker_names) {
        const std::string_view name = utf8::trim(speaker);
        if (is_speaker_label(name))
            continue;
        const std::string lowered = utf8::to_lower(name);
        // The first listed speaker that matches decides the outcome, also when a later name
        // differs only in case.
        if (lowered != wanted)
            continue;
        // Both sides are already lower-cased here, so a plain comparison is enough.
        if (std::find(collected.begin(), collected.end(), lowered) != collected.end())
            return std::nullopt;
        return std::string(name);
    }
    return std::nullopt;
}

} // namespace

std::string speaker_key(std::string_view text)
{
    std::string joined;
    for (std::string_view word : split_white_space(text)) {
        // Joining with single spaces removes differences in white space before the label test.
        if (!joined.empty())
            joined += ' ';
        joined += word;
    }
    std::string key = utf8::to_lower(joined);
    constexpr std::string_view prefix = "spreker";
    if (key.size() >= prefix.size() && std::string_view(key).starts_with(prefix)) {
        const std::string_view digits = utf8::trim_start(std::string_view(key).substr(prefix.size()));
        // Only digits may follow the prefix: "sprekers 3" keeps its form because "s 3" remains.
        // The digits stay text, so "spreker 03" and "spreker 3" are different keys.
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return "spreker " + std::string(digits);
    }
    return key;
}

bool is_nameable_owner(std::string_view text)
{
    return !text.empty() && !is_speaker_label(text) && !equals_ignoring_ascii_case(text, nobody);
}

SpeakerNameIndex build_speaker_name_set(const std::vector<std::string>& speaker_names)
{
    SpeakerNameIndex index;
    for (const std::string& speaker : speaker_names) {
        const std::string name(utf8::trim(speaker));
        if (name.empty())
            continue;
        index.exact.insert(name);
        auto [entry, added] = index.by_key.try_emplace(speaker_key(name), name);
        // A second, different name under the same key blocks that key. It stays blocked when more
        // names follow, while an identical repeat changes nothing.
        if (!added && entry->second != name)
            entry->second = std::string(SpeakerNameIndex::ambiguous);
    }
    return index;
}

std::vector<OwnerCorrection> canonicalize_action_item_owners(const SpeakerNameIndex& index, MeetingSummary& minutes)
{
    std::vector<OwnerCorrection> corrections;
    for (std::size_t i = 0; i < minutes.action_items.size(); ++i) {
        RawActionItem& item = minutes.action_items[i];
        if (!item.owner || utf8::trim(*item.owner).empty())
            continue;
        std::vector<std::string> parts = split_owner(utf8::trim(*item.owner));
        bool replaced = false;
        for (std::string& part : parts) {
            // An exact speaker name is accepted before the key lookup, so "Jan" stays valid even
            // when "jan" is also a speaker and their shared key is ambiguous.
            if (!index.exact.empty() && index.exact.count(part))
                continue;
            if (index.by_key.empty())
                continue;
            auto found = index.by_key.find(speaker_key(part));
            if (found == index.by_key.end() || found->second == SpeakerNameIndex::ambiguous)
                continue;
            // Recorded before the assignment below, because the correction needs the part as it
            // was written.
            corrections.push_back({fmt::format("action_items[{}].owner", i), part, found->second});
            part = found->second;
            replaced = true;
        }
        // An owner without a replacement keeps its original text, including spacing that a rebuild
        // from trimmed parts would lose.
        if (!replaced)
            continue;
        std::string owner;
        for (std::size_t j = 0; j < parts.size(); ++j)
            owner += (j > 0 ? std::string(owner_separator) : std::string()) + parts[j];
        item.owner = std::move(owner);
    }
    return corrections;
}

OwnerFixCounts fix_action_item_owners(MeetingSummary& minutes, const std::vector<std::string>& speaker_names)
{
    OwnerFixCounts counts;
    for (RawActionItem& item : minutes.action_items) {
        const std::optional<std::string> subject = subject_of(item.item, speaker_names);
        const std::optional<std::string> mentioned = mentioned_name_of(item, speaker_names);
        std::optional<std::string> owner;
        // Two different answers cancel each other: the present owner stays and only the conflict
        // is counted.
        if (subject && mentioned && *subject != *mentioned) {
            ++counts.conflict;
            continue;
        }
        // When both rules give a name they agree here, and the change is counted under onderwerp.
        owner = subject ? subject : mentioned;
        if (!owner || item.owner == owner)
            continue;
        // Replaces the whole owner, including one that listed several people.
        item.owner = owner;
        ++(subject ? counts.onderwerp : counts.genoemde_naam);
    }
    return counts;
}

} // namespace scribolant::summarization
