#include "summarization/types/lenient.h"

#include "summarization/types/normalize.h"

namespace scribolant::summarization {

namespace {

const json::Node* array_member(const json::Node& answer, std::string_view key)
{
    if (!answer.is_object())
        return nullptr;
    const json::Node* member = answer.find_last(key);
    return member && member->is_array() ? member : nullptr;
}

// An answer is read as a generic JSON value, where a key written twice keeps
// its last value; only different keys of one field count as a repeat.
json::Node last_of_repeated_keys(const json::Node& node)
{
    if (!node.is_object())
        return node;
    json::Node collapsed = node;
    collapsed.keys.clear();
    collapsed.items.clear();
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
        bool repeated_later = false;
        for (std::size_t j = i + 1; j < node.keys.size() && !repeated_later; ++j)
            repeated_later = node.keys[j] == node.keys[i];
        if (!repeated_later) {
            collapsed.keys.push_back(node.keys[i]);
            collapsed.items.push_back(node.items[i]);
        }
    }
    return collapsed;
}

} // namespace

std::vector<std::string> collect_besluiten(const std::vector<json::Node>& answers)
{
    std::vector<std::string> decisions;
    for (const json::Node& answer : answers) {
        const json::Node* list = array_member(answer, "besluiten");
        if (!list)
            continue;
        for (const json::Node& element : list->items) {
            if (element.is_string())
                decisions.push_back(element.string);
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
        for (const json::Node& element : list->items) {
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
    if (value->is_object()) {
        value->erase("besluiten");
        value->erase("actiepunten");
    }
    return json::write(sort_keys(*value), json::Style::Compact);
}

} // namespace scribolant::summarization
