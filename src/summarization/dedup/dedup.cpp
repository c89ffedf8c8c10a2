/*
 * Folds near-duplicate decisions and action items into the first one seen. Texts are reduced by
 * dedup_normalize_text, split into word sets and compared by text_similarity; the two dedup
 * functions walk their input in order and test each item against those kept so far. The result
 * depends on input order, because the first kept text that reaches the threshold wins and keeps
 * its own wording. Each merge is recorded with its score.
 */
#include "summarization/dedup/dedup.h"

#include "common/utf8.h"

#include <array>
#include <set>

namespace scribolant::summarization {

namespace {

// Decisions often come as "Wel een besluit: ..." from a chunk that first
// said there were none; the phrase says nothing about the decision itself.
constexpr std::string_view decision_prefix = "wel een besluit:";

// Matched as substrings of the lower-cased text; "n.v.t" lacks the last full stop so that it
// covers "n.v.t." too.
constexpr std::array<std::string_view, 4> empty_deadline_phrases = {
    "geen deadline", "niet afgesproken", "n.v.t", "onbekend",
};

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The set holds views into `normalized`, so that string has to outlive it; text_similarity keeps
// both strings as locals for this.
std::set<std::string_view> word_set(std::string_view normalized)
{
    std::set<std::string_view> words;
    std::size_t start = 0;
    while (start < normalized.size()) {
        std::size_t end = normalized.find(' ', start);
        if (end == std::string_view::npos)
            end = normalized.size();
        if (end > start)
            words.insert(normalized.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::string bracketed(const RawActionItem& item)
{
    return "[" + item.owner.value_or("") + "] " + item.item;
}

bool same_owner(const RawActionItem& a, const RawActionItem& b)
{
    return a.owner && b.owner && utf8::to_lower(*a.owner) == utf8::to_lower(*b.owner);
}

} // namespace

std::string dedup_normalize_text(std::string_view text)
{
    const std::string lowered = utf8::to_lower(text);
    std::string_view rest = lowered;

    // The number goes before the phrase is tested, so "3. Wel een besluit: ..." loses both. The
    // full stop is optional.
    const std::string_view leading_trimmed = utf8::trim_start(rest);
    if (!leading_trimmed.empty() && is_ascii_digit(leading_trimmed.front())) {
        std::size_t i = 0;
        while (i < leading_trimmed.size() && is_ascii_digit(leading_trimmed[i]))
            ++i;
        if (i < leading_trimmed.size() && leading_trimmed[i] == '.')
            ++i;
        rest = utf8::trim_start(leading_trimmed.substr(i));
    }
    if (rest.starts_with(decision_prefix))
        rest.remove_prefix(decision_prefix.size());
    rest = utf8::trim_start(rest);

    // Every character that is neither alphanumeric nor white space becomes a
    // word break; white space runs collapse to one space.
    std::string normalized;
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < rest.size()) {
        const std::size_t at = pos;
        const char32_t c = utf8::decode_at(rest, pos);
        if (!utf8::is_alphanumeric(c)) {
            pending_space = true;
            continue;
        }
        // The space is written when the next word starts, which leaves none at either end.
        if (pending_space && !normalized.empty())
            normalized.push_back(' ');
        pending_space = false;
        normalized.append(rest.substr(at, pos - at));
    }
    return normalized;
}

double text_similarity(std::string_view a, std::string_view b)
{
    const std::string normalized_a = dedup_normalize_text(a);
    const std::string normalized_b = dedup_normalize_text(b);
    const std::set<std::string_view> words_a = word_set(normalized_a);
    const std::set<std::string_view> words_b = word_set(normalized_b);
    // Two empty sets would otherwise divide 0 by 0. If just one set has words, the score is 0.
    if (words_a.empty() && words_b.empty())
        return 1.0;

    std::size_t shared = 0;
    for (std::string_view word : words_a)
        shared += words_b.count(word);
    // Shared words are in both sizes and are subtracted once. Three words against the same three
    // plus one give 3 / (3 + 4 - 3) = 0.75, which just merges under text_merge_threshold.
    const std::size_t either = words_a.size() + words_b.size() - shared;
    return static_cast<double>(shared) / static_cast<double>(either);
}

bool is_empty_deadline(std::string_view deadline)
{
    const std::string lowered = utf8::to_lower(deadline);
    if (lowered.empty())
        return true;
    for (std::string_view phrase : empty_deadline_phrases) {
        if (lowered.find(phrase) != std::string::npos)
            return true;
    }
    return false;
}

TextDedup dedup_text_items(std::vector<std::string> texts)
{
    TextDedup result;
    for (std::string& text : texts) {
        bool merged = false;
        for (const std::string& kept : result.kept) {
            const double similarity = text_similarity(kept, text);
            if (similarity >= text_merge_threshold) {
                // `text` is moved from here, and `merged` keeps it from being used again below.
                result.merges.push_back({kept, std::move(text), similarity});
                merged = true;
                break;
            }
        }
        if (!merged)
            result.kept.push_back(std::move(text));
    }
    return result;
}

ActionItemDedup dedup_action_items(std::vector<RawActionItem> items)
{
    ActionItemDedup result;
    for (RawActionItem& item : items) {
        bool merged = false;
        // An item without an owner skips the search and is kept; kept items without an owner are
        // likewise passed over by same_owner.
        if (item.owner) {
            for (RawActionItem& kept : result.kept) {
                if (!same_owner(kept, item))
                    continue;
                const double similarity = text_similarity(kept.item, item.item);
                if (similarity < action_item_merge_threshold)
                    continue;
                result.merges.push_back({bracketed(kept), bracketed(item), similarity});
                // A real deadline of the dropped item is not lost when the
                // kept one has none.
                const bool kept_has_none = !kept.deadline || is_empty_deadline(*kept.deadline);
                if (item.deadline && kept_has_none && !is_empty_deadline(*item.deadline))
                    kept.deadline = item.deadline;
                merged = true;
                break;
            }
        }
        if (!merged)
            result.kept.push_back(std::move(item));
    }
    return result;
}

} // namespace scribolant::summarization
