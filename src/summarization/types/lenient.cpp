/*
 * Collects decisions and action items from parsed chunk answers, walking answers and elements in
 * order and skipping whatever has the wrong type. Action items first lose their repeated keys and
 * then go through the shared item reader. The last function works the other way round: it takes an
 * answer as text and returns it without those two lists.
 */
#include "summarization/types/lenient.h"

#include "summarization/types/normalize.h"

#include <string_view>
#include <unordered_map>

namespace scribolant::summarization {

namespace {

// Returns null for a null node too, so an answer that was no JSON is skipped by its callers
// without a test of its own.
const json::Node* array_member(const json::Node& answer, std::string_view key)
{
    if (!answer.is_object())
        return nullptr;
    const json::Node* member = answer.find_last(key);
    return member && member->is_array() ? member : nullptr;
}

// An answer is read as a generic JSON value, where a key written twice keeps
// its last value; only different keys of one field count as a repeat. One
// pass over a hash map, as a model's answer may repeat a key many times.
json::Node last_of_repeated_keys(const json::Node& node)
{
    if (!node.is_object())
        return node;
    const std::size_t count = node.size();
    std::unordered_map<std::string_view, std::size_t> last;
    last.reserve(count);
    // Later positions overwrite earlier ones, so the map ends with the last index per key. Its
    // keys are views into `node`, which outlives the map.
    for (std::size_t i = 0; i < count; ++i)
        last[node.key(i)] = i;
    if (last.size() == count)
        return node;
    std::vector<json::Member> kept;
    kept.reserve(last.size());
    for (std::size_t i = 0; i < count; ++i) {
        // The last occurrence stays at its own place: {"wat":"a","wie":"b","wat":"c"} becomes
        // {"wie":"b","wat":"c"}.
        if (last[node.key(i)] == i)
            kept.push_back({std::string(node.key(i)), node.items()[i], node.key_end(i)});
    }
    return json::Node::make_object(std::move(kept), node.position(), node.end());
}

} // namespace

std::vector<std::string> collect_besluiten(const std::vector<json::Node>& answers)
{
    std::vector<std::string> decisions;
    for (const json::Node& answer : answers) {
        const json::Node* list = array_member(answer, "besluiten");
        if (!list)
            continue;
        for (const json::Node& element : list->items()) {
            if (element.is_string())
                decisions.emplace_back(element.string());
        }
    }
    return decisions;
}

std::vector<RawActionItem> parse_action_items_lenient(const std::vector<json::Node>& answers)
{
    std::vector<RawActionItem> items;
    for (const json::Node& answer : answers) {
        const json::Node* list = array_member(answer, "actiepunten");
        if (!list)
            continue;
        for (const json::Node& element : list->items()) {
            auto item = read_action_item(last_of_repeated_keys(element));
            if (item)
                items.push_back(std::move(*item));
        }
    }
    return items;
}

std::string strip_besluiten_actiepunten(std::string_view answer)
{
    auto value = json::parse_value(answer);
    if (!value)
        return std::string(answer);
    // Valid JSON that is no object loses nothing but is still rewritten compactly below.
    if (value->is_object()) {
        value->erase("besluiten");
        value->erase("actiepunten");
    }
    return json::write(sort_keys(*value), json::Style::Compact);
}

} // namespace scribolant::summarization
