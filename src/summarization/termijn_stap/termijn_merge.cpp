/*
 * Puts separately asked deadline texts into action items, either straight into a finished summary
 * or into the parsed chunk answers before these are read and de-duplicated. Deadlines and items
 * are matched by index alone, so lengths are compared first and a mismatch leaves the model's own
 * deadlines in place. The merge rewrites the confirmed answers, reads them into one flat list,
 * de-duplicates that list, and then rebuilds the groups of duplicates to settle which deadline a
 * kept item gets.
 */
#include "summarization/termijn_stap/termijn_merge.h"

#include "summarization/dedup/dedup.h"
#include "summarization/types/lenient.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace scribolant::summarization {

namespace {

// The result points into `answer`, which must outlive it. When the key is repeated the last one
// counts.
const json::Node* actiepunten(const json::Node& answer)
{
    if (!answer.is_object())
        return nullptr;
    const json::Node* list = answer.find_last("actiepunten");
    return list && list->is_array() ? list : nullptr;
}

// Every key an action item accepts for its deadline. The asked deadline goes
// under "wanneer"; another deadline key left beside it would make the element
// name its deadline twice, and the reader would then drop the whole item.
constexpr std::array<std::string_view, 4> deadline_keys = {"wanneer", "deadline", "due", "deadline_of_voorwaarde"};

json::Node with_wanneer(const json::Node& element, const std::string& deadline)
{
    // An element that is no object passes through as it is, so the rewritten list keeps its length
    // and positions.
    if (!element.is_object())
        return element;
    std::vector<json::Member> members;
    members.reserve(element.size() + 1);
    for (std::size_t i = 0; i < element.size(); ++i) {
        const std::string_view key = element.key(i);
        if (std::ranges::find(deadline_keys, key) != deadline_keys.end())
            continue;
        members.push_back({std::string(key), element.items()[i], element.key_end(i)});
    }
    // Appended last, after any other deadline key was left out: {"due":"x","wat":"y"} with
    // "vrijdag" becomes {"wat":"y","wanneer":"vrijdag"}.
    members.push_back({"wanneer", json::Node::make_string(deadline), {}});
    return json::Node::make_object(std::move(members), element.position(), element.end());
}

// Needs an answer whose "actiepunten" is an array with exactly as many elements as there are
// deadlines; nothing is checked here, the merge tests it before calling.
json::Node with_termijnen(const json::Node& answer, const Termijnen& termijnen)
{
    std::vector<json::Member> members;
    members.reserve(answer.size());
    const json::Node* list = actiepunten(answer);
    for (std::size_t i = 0; i < answer.size(); ++i) {
        const json::Node& value = answer.items()[i];
        // Compared by address, not by key, so that of several "actiepunten" members only the one
        // the readers use is rewritten.
        if (&value != list) {
            members.push_back({std::string(answer.key(i)), value, answer.key_end(i)});
            continue;
        }
        std::vector<json::Node> elements;
        elements.reserve(list->size());
        for (std::size_t j = 0; j < list->size(); ++j)
            elements.push_back(with_wanneer(list->items()[j], termijnen[j]));
        members.push_back(
            {std::string(answer.key(i)), json::Node::make_array(std::move(elements), value.position(), value.end()),
             answer.key_end(i)});
    }
    return json::Node::make_object(std::move(members), answer.position(), answer.end());
}

struct MarkedItem {
    RawActionItem item;
    bool confirmed = false;
};

// The deadline is left out on purpose: it is the field in which a kept item may differ from the
// first item of its group.
bool same_item(const RawActionItem& a, const RawActionItem& b) { return a.item == b.item && a.owner == b.owner; }

} // namespace

std::string action_item_wat_texts(const json::Node& element)
{
    if (!element.is_object())
        return {};
    const json::Node* wat = element.find_last("wat");
    return wat && wat->is_string() ? std::string(wat->string()) : std::string();
}

std::vector<std::string> chunk_action_item_texts(const json::Node& answer)
{
    std::vector<std::string> texts;
    if (const json::Node* list = actiepunten(answer)) {
        // An element without a usable text still adds an empty string, so index i here stays index
        // i in the array and in the deadline list.
        for (const json::Node& element : list->items())
            texts.push_back(action_item_wat_texts(element));
    }
    return texts;
}

bool apply_termijnen(MeetingSummary& summary, const std::optional<Termijnen>& termijnen)
{
    // Tested before the first write, so the summary gets all the deadlines or none.
    if (!termijnen || termijnen->size() != summary.action_items.size())
        return false;
    for (std::size_t i = 0; i < termijnen->size(); ++i)
        summary.action_items[i].deadline = (*termijnen)[i];
    return true;
}

std::vector<RawActionItem> merge_chunk_action_items(const std::vector<json::Node>& answers,
                                                    const std::vector<std::optional<Termijnen>>& termijnen)
{
    std::vector<MarkedItem> all;
    const std::size_t chunks = std::min(answers.size(), termijnen.size());
    for (std::size_t c = 0; c < chunks; ++c) {
        const json::Node& answer = answers[c];
        const json::Node* list = actiepunten(answer);
        // With three elements and two deadlines nobody can tell which item was skipped, so the
        // chunk counts as unconfirmed and keeps the deadlines of its answer.
        const bool confirmed = termijnen[c] && list && list->size() == termijnen[c]->size();
        // The deadlines go in before the items are read, because reading drops elements that do
        // not fit and the indexes would no longer match afterwards.
        const json::Node used = confirmed ? with_termijnen(answer, *termijnen[c]) : answer;
        for (RawActionItem& item : parse_action_items_lenient({used}))
            all.push_back({std::move(item), confirmed});
    }

    // A copy, as the grouping below still needs the items with their confirmed flags.
    std::vector<RawActionItem> plain;
    plain.reserve(all.size());
    for (const MarkedItem& marked : all)
        plain.push_back(marked.item);
    std::vector<RawActionItem> kept = dedup_action_items(std::move(plain)).kept;

    // Groups of duplicates, each led by its first member, formed the way the
    // de-duplication keeps items.
    std::vector<std::vector<std::size_t>> groups;
    for (std::size_t i = 0; i < all.size(); ++i) {
        bool joined = false;
        for (auto& group : groups) {
            // Two items are duplicates when de-duplicating just that pair leaves one. Only the
            // leader of a group is compared, and the first group that matches takes the item.
            if (dedup_action_items({all[group.front()].item, all[i].item}).kept.size() == 1) {
                group.push_back(i);
                joined = true;
                break;
            }
        }
        if (!joined)
            groups.push_back({i});
    }
    // Pairwise grouping could come out differently from the run over the whole list. Group g may
    // only change kept[g] when both the count and the leaders agree.
    if (groups.size() != kept.size())
        return kept;
    for (std::size_t g = 0; g < groups.size(); ++g) {
        if (!same_item(all[groups[g].front()].item, kept[g]))
            return kept;
    }

    for (std::size_t g = 0; g < groups.size(); ++g) {
        const std::vector<std::size_t>& group = groups[g];
        if (!all[group.front()].confirmed)
            continue;
        // Starts again from the leader's asked deadline and folds in the confirmed duplicates one
        // by one, so a deadline that came from an unconfirmed chunk cannot end up in the kept
        // item.
        RawActionItem current = all[group.front()].item;
        for (std::size_t m = 1; m < group.size(); ++m) {
            if (!all[group[m]].confirmed)
                continue;
            current.deadline = dedup_action_items({current, all[group[m]].item}).kept.front().deadline;
        }
        kept[g].deadline = current.deadline;
    }
    return kept;
}

} // namespace scribolant::summarization
