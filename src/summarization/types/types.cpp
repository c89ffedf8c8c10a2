/*
 * Reads meeting minutes from JSON and builds the JSON they are written as. Each record reader
 * fills a local object through a table of Field entries, whose read functions refer to that
 * object's members, and read_record runs the table over an object or an array. Control goes from
 * parse_meeting_summary down to the nested readers; the first error comes back through TRY and the
 * partly filled record is dropped. Action items are normalised as they are read. The writers work
 * the other way, building a json::Value that json::write turns into text.
 */
#include "summarization/types/types.h"

#include "summarization/types/normalize.h"

#include <algorithm>
#include <functional>
#include <utility>

namespace scribolant::summarization {

namespace {

using json::Node;
using Status = Result<Ok, json::Error>;

// One field of a record: the key it is written under (which also names it in
// errors), the further keys that fill it, and how its value is read.
struct Field {
    std::string_view name;
    std::vector<std::string_view> aliases;
    bool required = false;
    // The readers built below hold a reference to their target, so a Field must not be used after
    // the record it fills is gone.
    std::function<Status(const Node&)> read;
};

// A written key and its aliases give the same index: for an action item "item", "wat" and "actie"
// all give 0. That shared index is what lets read_record notice one field given under two keys.
std::optional<std::size_t> field_index(const std::vector<Field>& fields, std::string_view key)
{
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (fields[i].name == key)
            return i;
        if (std::find(fields[i].aliases.begin(), fields[i].aliases.end(), key) != fields[i].aliases.end())
            return i;
    }
    return std::nullopt;
}

// Names the field by its written key even when an alias was repeated: "wat" followed by "actie" is
// reported as duplicate field `item`, at the end of the second key.
json::Error duplicate_field(const Node& node, std::size_t member, std::string_view name)
{
    const json::Position at = node.key_end(member);
    return json::Error{"duplicate field `" + std::string(name) + "`", at};
}

// Reads a record in either form. Members are read in document order, so the
// first problem in the text is the one reported: a type error, or a field
// repeated under the same key or under one of its aliases. Unknown members
// are skipped whatever their value. In the positional form, left-out trailing
// fields keep their defaults unless required.
Status read_record(const Node& node, std::string_view expecting, const std::vector<Field>& fields)
{
    if (node.is_object()) {
        // One flag per field, not per key, so aliases count as the same field.
        std::vector<bool> seen(fields.size(), false);
        for (std::size_t m = 0; m < node.size(); ++m) {
            const auto index = field_index(fields, node.key(m));
            if (!index)
                continue;
            // Tested before the value is read, so a repeated field with a badly typed value is
            // reported as a duplicate, not as a type error.
            if (seen[*index])
                return Err(duplicate_field(node, m, fields[*index].name));
            seen[*index] = true;
            TRY(fields[*index].read(node.items()[m]));
        }
        // Runs only after all members were read, so a type error or duplicate anywhere in the
        // object wins over a missing field. Of several missing fields, the first in table order is
        // named.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (fields[i].required && !seen[i])
                return Err(json::Error{"missing field `" + std::string(fields[i].name) + "`", node.end()});
        }
        return Ok{};
    }
    if (node.is_array()) {
        const std::size_t given = node.size();
        // Position replaces the key here: element i goes to fields[i]. The order of each table is
        // therefore part of the input format, and moving an entry changes what an array means.
        for (std::size_t i = 0; i < fields.size(); ++i) {
            if (i < given) {
                TRY(fields[i].read(node.items()[i]));
            } else if (fields[i].required) {
                // For Thema and ["a"], given is 1 and the required inhoud has index 1, which
                // yields "invalid length 1, expected struct Thema with 2 elements".
                return Err(json::Error{"invalid length " + std::to_string(given) + ", expected " +
                                           std::string(expecting) + " with " + std::to_string(fields.size()) +
                                           " elements",
                                       node.end()});
            }
        }
        // Surplus elements are noticed only after the known ones were read without error. Three
        // elements for Thema put the error at the position of items()[2].
        if (given > fields.size())
            return Err(json::Error{"trailing characters", node.items()[fields.size()].position()});
        return Ok{};
    }
    return Err(json::invalid_type(node, expecting));
}

// ---- field readers ------------------------------------------------------

std::function<Status(const Node&)> text_into(std::string& out)
{
    // Captures the target by reference. That holds because each table is a temporary inside the
    // read_record call, while the record it fills lives until the enclosing reader returns.
    return [&out](const Node& node) -> Status {
        out = TRY(json::read_string(node));
        return Ok{};
    };
}

std::function<Status(const Node&)> optional_text_into(std::optional<std::string>& out)
{
    return [&out](const Node& node) -> Status {
        // Null is handled before read_string sees it, so it ends in the same nullopt as a key that
        // was left out.
        if (node.is_null()) {
            out.reset();
            return Ok{};
        }
        out = TRY(json::read_string(node));
        return Ok{};
    };
}

std::function<Status(const Node&)> optional_value_into(std::optional<json::Value>& out)
{
    return [&out](const Node& node) -> Status {
        // Any shape of value is kept, so a number or a list does not fail the item at this point;
        // what it means is left to normalize_action_item.
        if (node.is_null())
            out.reset();
        else
            out = json::to_value(node);
        return Ok{};
    };
}

// Builds the reader for a list field from a reader for one element. The element reader is moved
// into the returned function, which therefore does not depend on the caller's copy.
template <typename T>
std::function<Status(const Node&)> list_into(std::vector<T>& out, std::function<json::Read<T>(const Node&)> element)
{
    return [&out, element = std::move(element)](const Node& node) -> Status {
        if (!node.is_array())
            return Err(json::invalid_type(node, "a sequence"));
        // Elements gather in a local list and reach the target only when all were read, so a
        // failing element leaves the target as it was.
        std::vector<T> values;
        values.reserve(node.size());
        for (const Node& item : node.items())
            values.push_back(TRY(element(item)));
        out = std::move(values);
        return Ok{};
    };
}

std::function<Status(const Node&)> text_list_into(std::vector<std::string>& out)
{
    return list_into<std::string>(out, [](const Node& node) { return json::read_string(node); });
}

json::Read<Metadata> read_metadata(const Node& node)
{
    Metadata metadata;
    // No field is required, so both {} and [] give a Metadata with empty texts and no attendees.
    TRY(read_record(node, "struct Metadata",
                    {
                        {"vergadering", {}, false, text_into(metadata.vergadering)},
                        {"datum", {}, false, text_into(metadata.datum)},
                        {"aanwezigen", {}, false, text_list_into(metadata.aanwezigen)},
                    }));
    return metadata;
}

json::Read<Thema> read_thema(const Node& node)
{
    Thema thema;
    TRY(read_record(node, "struct Thema",
                    {
                        {"titel", {}, true, text_into(thema.titel)},
                        {"inhoud", {}, true, text_into(thema.inhoud)},
                    }));
    return thema;
}

json::Read<CasuistiekItem> read_casuistiek_item(const Node& node)
{
    CasuistiekItem item;
    // The elements may be any JSON value, so only the outer array is checked here and nothing
    // inside it can be refused.
    auto free_values = [&item](const Node& value) -> Status {
        if (!value.is_array())
            return Err(json::invalid_type(value, "a sequence"));
        item.actiepunten.clear();
        // Establishes the key order that CasuistiekItem promises for its free values:
        // {"b":1,"a":2} is stored as {"a":2,"b":1}.
        for (const Node& element : value.items())
            item.actiepunten.push_back(sort_keys(json::to_value(element)));
        return Ok{};
    };
    TRY(read_record(node, "struct CasuistiekItem",
                    {
                        {"dossier", {}, true, text_into(item.dossier)},
                        {"kernvraag", {}, true, text_into(item.kernvraag)},
                        {"strategie", {}, true, text_into(item.strategie)},
                        {"actiepunten", {}, true, free_values},
                    }));
    return item;
}

json::Value text_list_value(const std::vector<std::string>& texts)
{
    // Starting from an explicit array makes an empty list come out as [] instead of null.
    json::Value list = json::Value::array();
    for (const std::string& text : texts)
        list.push_back(text);
    return list;
}

} // namespace

// ---- reading ------------------------------------------------------------

json::Read<ActionItemReading> read_action_item_form(const json::Node& node)
{
    ActionItemReading reading;
    // Only item is required, so {"wat":"x"} is enough, while [] fails with "invalid length 0,
    // expected struct RawActionItem with 5 elements". The count is that of the reading form, which
    // has one entry more than the stored item.
    TRY(read_record(node, "struct RawActionItem",
                    {
                        {"item", {"wat", "actie"}, true, text_into(reading.item)},
                        {"owner", {"wie", "verantwoordelijke"}, false, optional_text_into(reading.owner)},
                        {"deadline", {"wanneer", "due", "deadline_of_voorwaarde"}, false,
                         optional_text_into(reading.deadline)},
                        {"wieSprekers", {"wie_sprekers"}, false, optional_value_into(reading.wie_sprekers)},
                        {"wieNaam", {"wie_naam"}, false, optional_value_into(reading.wie_naam)},
                    }));
    return reading;
}

json::Read<RawActionItem> read_action_item(const json::Node& node)
{
    // All errors come from this step, since normalising cannot fail. Reading can still change
    // shared state: a refused name raises the count behind rejected_owner_names().
    const ActionItemReading reading = TRY(read_action_item_form(node));
    return normalize_action_item(reading);
}

json::Read<MeetingSummary> read_meeting_summary(const json::Node& node)
{
    MeetingSummary summary;
    // read_metadata returns a new record, whereas a Field reader writes to a target and returns a
    // Status; this wrapper joins the two. The summary keeps its default metadata if the read
    // fails.
    auto metadata = [&summary](const Node& value) -> Status {
        summary.metadata = TRY(read_metadata(value));
        return Ok{};
    };
    auto generated_at = [&summary](const Node& value) -> Status {
        summary.generated_at = TRY(json::read_i64(value));
        return Ok{};
    };
    // Nothing is required at this level, so {} gives an empty summary with generated_at 0. Nested
    // records keep their own rules: a thema without inhoud fails the whole summary.
    TRY(read_record(node, "struct MeetingSummary",
                    {
                        {"metadata", {}, false, metadata},
                        {"summary", {"kernsamenvatting"}, false, text_into(summary.summary)},
                        {"decisions", {"besluiten"}, false, text_list_into(summary.decisions)},
                        {"actionItems", {"actiepunten"}, false,
                         list_into<RawActionItem>(summary.action_items, read_action_item)},
                        {"themas", {}, false, list_into<Thema>(summary.themas, read_thema)},
                        {"casuistiek", {}, false,
                         list_into<CasuistiekItem>(summary.casuistiek, read_casuistiek_item)},
                        {"attentionPoints", {"aandachtspunten"}, false, text_list_into(summary.attention_points)},
                        {"openQuestions", {"openstaande_vragen"}, false, text_list_into(summary.open_questions)},
                        {"generatedAt", {"generated_at"}, false, generated_at},
                    }));
    return summary;
}

json::Read<MeetingSummary> parse_meeting_summary(std::string_view text)
{
    // A syntax error returns here, before any field is looked at.
    const json::Node node = TRY(json::parse(text));
    return read_meeting_summary(node);
}

// ---- writing ------------------------------------------------------------

json::Value sort_keys(const json::Value& value)
{
    if (value.is_object()) {
        // Holds pointers to the members, so sorting moves no JSON values. They stay valid because
        // value is not changed while they are in use.
        std::vector<std::pair<std::string, const json::Value*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it)
            members.emplace_back(it.key(), &it.value());
        // std::string compares as unsigned bytes: UTF-8 byte order.
        std::sort(members.begin(), members.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        json::Value sorted = json::Value::object();
        // Each member is sorted in depth before it is inserted, so the recursion goes as deep as
        // the value is nested.
        for (const auto& [key, member] : members)
            sorted[key] = sort_keys(*member);
        return sorted;
    }
    // Elements keep their places, since array order carries meaning; only objects inside them are
    // rearranged. [{"b":1,"a":2},3] becomes [{"a":2,"b":1},3].
    if (value.is_array()) {
        json::Value sorted = json::Value::array();
        for (const json::Value& element : value)
            sorted.push_back(sort_keys(element));
        return sorted;
    }
    return value;
}

json::Value action_item_value(const RawActionItem& item)
{
    json::Value value = json::Value::object();
    // Written even when the text is empty, because read_action_item_form requires this key.
    value["item"] = item.item;
    if (item.owner)
        value["owner"] = *item.owner;
    if (item.deadline)
        value["deadline"] = *item.deadline;
    return value;
}

json::Value action_items_value(const std::vector<RawActionItem>& items)
{
    json::Value list = json::Value::array();
    for (const RawActionItem& item : items)
        list.push_back(action_item_value(item));
    return list;
}

std::string write_action_items(const std::vector<RawActionItem>& items)
{
    return json::write(action_items_value(items), json::Style::Compact);
}

json::Value meeting_summary_value(const MeetingSummary& summary)
{
    // The nested parts are built first and then moved into the outer object. The keys follow the
    // order of the assignments, so reordering these lines can change the written text.
    json::Value metadata = json::Value::object();
    metadata["vergadering"] = summary.metadata.vergadering;
    metadata["datum"] = summary.metadata.datum;
    metadata["aanwezigen"] = text_list_value(summary.metadata.aanwezigen);

    json::Value themas = json::Value::array();
    for (const Thema& thema : summary.themas) {
        json::Value value = json::Value::object();
        value["titel"] = thema.titel;
        value["inhoud"] = thema.inhoud;
        themas.push_back(std::move(value));
    }

    json::Value casuistiek = json::Value::array();
    for (const CasuistiekItem& item : summary.casuistiek) {
        json::Value value = json::Value::object();
        value["dossier"] = item.dossier;
        value["kernvraag"] = item.kernvraag;
        value["strategie"] = item.strategie;
        json::Value actiepunten = json::Value::array();
        // Sorted again although read_casuistiek_item already did so: actiepunten is a public
        // member, and a record filled in another way must be written in the same form.
        for (const json::Value& free_value : item.actiepunten)
            actiepunten.push_back(sort_keys(free_value));
        value["actiepunten"] = std::move(actiepunten);
        casuistiek.push_back(std::move(value));
    }

    // Every key is written, also for empty content: lists as [] and an unstamped time as 0. The
    // keys are the main names in the table of read_meeting_summary, so it recognises each of them.
    json::Value value = json::Value::object();
    value["metadata"] = std::move(metadata);
    value["summary"] = summary.summary;
    value["decisions"] = text_list_value(summary.decisions);
    value["actionItems"] = action_items_value(summary.action_items);
    value["themas"] = std::move(themas);
    value["casuistiek"] = std::move(casuistiek);
    value["attentionPoints"] = text_list_value(summary.attention_points);
    value["openQuestions"] = text_list_value(summary.open_questions);
    value["generatedAt"] = summary.generated_at;
    return value;
}

std::string write_meeting_summary(const MeetingSummary& summary)
{
    return json::write(meeting_summary_value(summary), json::Style::Compact);
}

} // namespace scribolant::summarization
