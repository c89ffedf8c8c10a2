#pragma once
// Reading helpers shared by the transcription record readers.
//
// json::Record wants a positional array to carry every field; the child's
// records and ours let trailing fields with a default be left off. FieldSet
// opens the record with the fields the array actually has and answers
// "absent" for the rest. It also keeps the first type fault in document
// order, so a record reports what a reader walking the text meets first, and
// only then a missing field.

#include "common/json/json.h"

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace scribolant::transcription::detail {

class FieldSet {
public:
    // `required_positional`: the fewest elements a positional array may have.
    static json::Read<FieldSet> open(const json::Node& node, std::string_view expecting,
                                     std::vector<std::string_view> fields,
                                     std::size_t required_positional)
    {
        if (node.is_array() && node.size() >= required_positional &&
            node.size() < fields.size())
            fields.resize(node.size());
        auto opened = json::Record::open(node, expecting, fields);
        if (!opened)
            return Err(std::move(opened).error());
        return FieldSet(std::move(opened).value(), std::move(fields));
    }

    // The field's node, or nullptr when absent.
    const json::Node* find(std::string_view field) const
    {
        for (auto known : m_fields) {
            if (known == field)
                return m_record.optional(field);
        }
        return nullptr;
    }

    // Absent or null both give nullptr.
    const json::Node* find_non_null(std::string_view field) const
    {
        const json::Node* node = find(field);
        return node && !node->is_null() ? node : nullptr;
    }

    // "missing field `x`", positioned as the record reports it.
    json::Error missing(std::string_view field) const
    {
        for (auto known : m_fields) {
            if (known == field) {
                auto result = m_record.required(field);
                if (!result)
                    return std::move(result).error();
            }
        }
        // A positional array never lacks a required field here: open() refuses
        // arrays shorter than the required part.
        return json::error_at(m_record.node(), "missing field `" + std::string(field) + "`");
    }

    // Keeps the fault that comes first in the text.
    void note(json::Error error)
    {
        if (!m_first || before(error.position, m_first->position))
            m_first = std::move(error);
    }
    const std::optional<json::Error>& first_fault() const { return m_first; }

    // Reads `node` with `reader` into `out`, noting a fault instead of stopping.
    template <typename T, typename Reader>
    void read_into(const json::Node* node, T& out, Reader reader)
    {
        if (!node)
            return;
        auto value = reader(*node);
        if (value)
            out = std::move(value).value();
        else
            note(std::move(value).error());
    }

private:
    FieldSet(json::Record record, std::vector<std::string_view> fields)
        : m_record(std::move(record)), m_fields(std::move(fields)) {}

    static bool before(const json::Position& a, const json::Position& b)
    {
        return a.line != b.line ? a.line < b.line : a.column < b.column;
    }

    json::Record m_record;
    std::vector<std::string_view> m_fields;
    std::optional<json::Error> m_first;
};

// A JSON array read element by element; the first faulty element fails it.
template <typename T, typename Reader>
json::Read<std::vector<T>> read_sequence(const json::Node& node, Reader reader)
{
    if (!node.is_array())
        return Err(json::invalid_type(node, "a sequence"));
    std::vector<T> out;
    out.reserve(node.size());
    for (const auto& item : node.items()) {
        auto value = reader(item);
        if (!value)
            return Err(std::move(value).error());
        out.push_back(std::move(value).value());
    }
    return out;
}

} // namespace scribolant::transcription::detail
