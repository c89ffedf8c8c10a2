/*
 * Builds the schema as text, from the inside out: small builders return finished JSON fragments,
 * and the outer ones insert them unchanged, so each node passed in must already be valid JSON.
 * minutes_json_schema turns the section flags into an ordered property list, which the two public
 * entry points wrap into one object. Objects require all their properties, so an unasked section
 * is left out of the list instead of being made optional.
 */
#include "summarization/qwen3/schema.h"

#include "common/utf8.h"

#include <algorithm>

namespace scribolant::summarization {

namespace {

constexpr const char* kString = R"({"type":"string"})";
// Because schema_object makes each property required, null is how an answer states that there is
// no value.
constexpr const char* kNullableString = R"({"type":["string","null"]})";
constexpr const char* kNobody = "niemand genoemd";

// The JSON writer adds the quotes and escapes the content, so a label containing a quote cannot
// break the schema text.
std::string quoted(const std::string& text) { return json::write(json::Value(text), json::Style::Compact); }

// Keeps first-seen order and drops blanks and repeats: A, blank, A, B becomes A, B, niemand
// genoemd. Trimming serves only the blank test; labels are kept as written, so two that differ in
// spaces both stay.
std::vector<std::string> speaker_enum(const std::vector<std::string>& labels)
{
    std::vector<std::string> kept;
    for (const std::string& label : labels) {
        if (utf8::trim(label).empty())
            continue;
        if (std::find(kept.begin(), kept.end(), label) != kept.end())
            continue;
        kept.push_back(label);
    }
    // Added once, even if a speaker carries this label, and also when there are no labels, so the
    // enum is never empty.
    if (std::find(kept.begin(), kept.end(), kNobody) == kept.end())
        kept.emplace_back(kNobody);
    return kept;
}

std::string speaker_node(const std::vector<std::string>& labels)
{
    std::string node = R"({"type":"string","enum":[)";
    const std::vector<std::string> kept = speaker_enum(labels);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0)
            node += ',';
        node += quoted(kept[i]);
    }
    return node + "]}";
}

std::string action_item_node(const std::vector<std::string>& labels)
{
    // At least one entry is demanded, so an item without a known person has to use the nobody
    // value.
    const std::string speakers = R"({"type":"array","items":)" + speaker_node(labels) + R"(,"minItems":1})";
    return schema_object({{"wat", kString}, {"wie_sprekers", speakers}, {"wie_naam", kNullableString},
                          {"wanneer", kString}});
}

} // namespace

std::string schema_array(const std::string& item_node) { return R"({"type":"array","items":)" + item_node + "}"; }

// Properties and required grow in the same loop and so keep the same names and order. A single
// property a with node N gives {"type":"object","properties":{"a":N},"required":["a"]}.
std::string schema_object(const SchemaProperties& properties)
{
    std::string node = R"({"type":"object","properties":{)";
    std::string required;
    for (std::size_t i = 0; i < properties.size(); ++i) {
        if (i > 0) {
            node += ',';
            required += ',';
        }
        node += quoted(properties[i].first) + ":" + properties[i].second;
        required += quoted(properties[i].first);
    }
    return node + R"(},"required":[)" + required + "]}";
}

// The order of the blocks below is the order of the members in the schema.
SchemaProperties minutes_json_schema(const SectionFlags& flags, SchemaMetadata metadata, SchemaLists lists,
                                     const std::vector<std::string>& speaker_labels)
{
    SchemaProperties properties;
    if (metadata == SchemaMetadata::With)
        properties.emplace_back("metadata", schema_object({{"vergadering", kString}, {"datum", kString}}));
    if (flags.summary)
        properties.emplace_back("kernsamenvatting", kString);
    if (flags.decisions)
        properties.emplace_back("besluiten", schema_array(kString));
    if (flags.action_items)
        properties.emplace_back("actiepunten", schema_array(action_item_node(speaker_labels)));
    if (flags.themas)
        properties.emplace_back("themas", schema_array(schema_object({{"titel", kString}, {"inhoud", kString}})));
    if (flags.casuistiek)
        properties.emplace_back("casuistiek", schema_array(schema_object({{"dossier", kString},
                                                                          {"kernvraag", kString},
                                                                          {"strategie", kString},
                                                                          {"actiepunten", schema_array(kString)}})));
    // These two sections need both the caller's list option and their own flag, so a chunk call
    // omits them even when they were selected.
    if (lists == SchemaLists::With && flags.attention_points)
        properties.emplace_back("aandachtspunten", schema_array(kString));
    if (lists == SchemaLists::With && flags.open_questions)
        properties.emplace_back("openstaande_vragen", schema_array(kString));
    return properties;
}

json::Value minutes_schema_for_single(const std::optional<SectionMap>& sections,
                                      const std::vector<std::string>& speaker_labels)
{
    return schema_object(
        minutes_json_schema(selected_sections(sections), SchemaMetadata::With, SchemaLists::With, speaker_labels));
}

json::Value minutes_schema_for_sections(const std::optional<SectionMap>& sections,
                                        const std::vector<std::string>& speaker_labels)
{
    return schema_object(minutes_json_schema(selected_sections(sections), SchemaMetadata::Without,
                                             SchemaLists::Without, speaker_labels));
}

} // namespace scribolant::summarization
