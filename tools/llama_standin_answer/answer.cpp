/*
 * Builds fixed, repeatable JSON answers purely by searching the prompt text, with no state kept
 * between calls. For a minutes prompt, the key list decides which fields are built and in what
 * order they are filled, either from the transcript lines or, for a reduce prompt, by merging
 * earlier answers. The deadline answer pairs numbered items with date phrases and shares the date
 * lookup with the action points. The helpers treat a missing section as empty, so an incomplete
 * prompt still gives a well-formed answer.
 */
#include "answer.h"

#include "common/json/json.h"

#include <algorithm>
#include <string>
#include <vector>

namespace scribolant::standin {

namespace {

constexpr std::size_t kThemeLines = 3;

// One transcript line, split at its first ": ". The strings are copies, so they do not depend on
// the prompt buffer.
struct Line {
    std::string label;  // empty without one
    std::string text;
};

// The result is a view into the prompt and is valid only as long as the prompt's text. A missing
// heading gives an empty view.
std::string_view section_after(std::string_view prompt, std::string_view heading)
{
    const auto at = prompt.find(heading);
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = prompt.substr(at + heading.size());
    const auto end = rest.find("\n\nJSON KEYS: ");
    // Without a key list after the heading, end is npos and substr takes everything to the end of
    // the prompt.
    return rest.substr(0, end);
}

std::vector<Line> transcript_lines(std::string_view prompt)
{
    // The segment heading is tried first; the plain heading serves when that section is missing or
    // empty.
    std::string_view body = section_after(prompt, "TRANSCRIPT SEGMENT:\n");
    if (body.empty())
        body = section_after(prompt, "TRANSCRIPT:\n");
    std::vector<Line> lines;
    while (!body.empty()) {
        const auto end = body.find('\n');
        const std::string_view line = body.substr(0, end);
        // Only the first ": " splits, so "Anna: let op: morgen" gives label "Anna" and text "let
        // op: morgen".
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos)
            lines.push_back({"", std::string(line)});
        else
            lines.push_back({std::string(line.substr(0, colon)), std::string(line.substr(colon + 2))});
        if (end == std::string_view::npos)
            break;
        body.remove_prefix(end + 1);
    }
    return lines;
}

std::vector<std::string> key_list(std::string_view prompt)
{
    // The last occurrence counts, so the same words quoted earlier in the prompt are not taken for
    // the key list. The 11 below is the length of this marker.
    const auto at = prompt.rfind("JSON KEYS: ");
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = prompt.substr(at + 11);
    rest = rest.substr(0, rest.find('\n'));
    std::vector<std::string> keys;
    // Entries are separated by ", " at the top level only.
    int depth = 0;
    std::string current;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (c == '{' || c == '[')
            ++depth;
        if (c == '}' || c == ']')
            --depth;
        // Brackets are counted before this test, so a comma inside a key's shape does not split
        // it. "metadata{a, b}, besluiten[]" gives two entries, cut at the comma that follows the
        // closing brace.
        if (depth == 0 && c == ',' && i + 1 < rest.size() && rest[i + 1] == ' ') {
            keys.push_back(current);
            current.clear();
            ++i;
            continue;
        }
        current += c;
    }
    if (!current.empty())
        keys.push_back(current);
    // Drops the shape from each entry, so "metadata{a, b}" becomes "metadata", the name the answer
    // is filled under.
    for (std::string& key : keys)
        key = key.substr(0, key.find_first_of("{["));
    return keys;
}

// Changes ASCII letters only; the bytes of accented UTF-8 letters stay as they are.
std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Only text is lowered, so part must already be lower case to match.
bool contains(const std::string& text, std::string_view part) { return lower(text).find(part) != std::string::npos; }

struct DateReference {
    std::string phrase;  // lower case
    std::string date;
};

// The lines `- "phrase" = date` after the last "DATUMREFERENTIES" heading.
std::vector<DateReference> date_references(std::string_view prompt)
{
    std::vector<DateReference> references;
    const auto at = prompt.rfind("DATUMREFERENTIES");
    if (at == std::string_view::npos)
        return references;
    std::string_view rest = prompt.substr(at);
    // Skips the rest of the heading line. If no newline follows, npos + 1 wraps to 0 and nothing
    // is removed; the loop then finds no entry, because the text still begins with the heading.
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
    while (rest.starts_with("- \"")) {
        const std::string_view line = rest.substr(0, rest.find('\n'));
        const auto close = line.find("\" = ");
        // In `- "vrijdag" = 2 mei` the closing quote is at 10: the phrase is the 7 characters from
        // 3, and the date starts at 14.
        if (close != std::string_view::npos)
            references.push_back({lower(std::string(line.substr(3, close - 3))), std::string(line.substr(close + 4))});
        if (line.size() >= rest.size())
            break;
        rest.remove_prefix(line.size() + 1);
    }
    return references;
}

// List order decides, not position in the text: if "vrijdag" is listed before "volgende vrijdag",
// it wins for both. The pointer refers into references, which must outlive it and stay unchanged.
// Empty phrases are skipped because they would match every text.
const DateReference* reference_in(const std::string& text, const std::vector<DateReference>& references)
{
    for (const DateReference& reference : references)
        if (!reference.phrase.empty() && contains(text, reference.phrase))
            return &reference;
    return nullptr;
}

bool is_action_line(const std::string& text)
{
    const std::string lowered = lower(text);
    for (std::string_view start : {"ik stuur", "ik pak", "ik maak", "ik regel"})
        if (lowered.starts_with(start))
            return true;
    return false;
}

// The answers after "CHUNK SAMENVATTINGEN:" that are JSON objects.
std::vector<json::Value> reduce_inputs(std::string_view prompt)
{
    std::vector<json::Value> objects;
    const auto at = prompt.find("CHUNK SAMENVATTINGEN:\n");
    if (at == std::string_view::npos)
        return objects;
    std::string_view rest = prompt.substr(at + 22);
    while (!rest.empty()) {
        const auto end = rest.find("\n\n");
        // Each paragraph is parsed by itself, so one that is no JSON object, such as a closing key
        // list, drops out without affecting the others.
        auto value = json::parse_value(rest.substr(0, end));
        if (value && value->is_object())
            objects.push_back(std::move(value).value());
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 2);
    }
    return objects;
}

json::Value merged_value(const std::string& key, const std::vector<json::Value>& answers)
{
    if (key == "metadata") {
        for (const json::Value& answer : answers)
            if (answer.contains("metadata"))
                return answer["metadata"];
        return json::Value{{"vergadering", "Overleg"}, {"datum", ""}};
    }
    if (key == "kernsamenvatting") {
        std::string text;
        for (const json::Value& answer : answers)
            if (answer.contains(key) && answer[key].is_string())
                text += (text.empty() ? "" : " ") + answer[key].get<std::string>();
        return text;
    }
    // Elements are appended in answer order with duplicates kept. An answer that lacks the key or
    // holds no array for it adds nothing.
    json::Value list = json::Value::array();
    for (const json::Value& answer : answers)
        if (answer.contains(key) && answer[key].is_array())
            for (const json::Value& element : answer[key])
                list.push_back(element);
    return list;
}

} // namespace

std::string termijn_answer(std::string_view conversation, std::size_t count)
{
    const std::vector<DateReference> references = date_references(conversation);
    std::vector<std::string> items;
    // The item list starts after the last such marker, 12 characters long with its two newlines,
    // so earlier turns of the conversation are ignored.
    if (const auto at = conversation.rfind("genummerd.\n\n"); at != std::string_view::npos) {
        std::string_view rest = conversation.substr(at + 12);
        // Numbers must run 1, 2, 3 without a gap; the first line that breaks the sequence ends the
        // list.
        for (std::size_t nr = 1;; ++nr) {
            const std::string prefix = std::to_string(nr) + ". ";
            if (!rest.starts_with(prefix))
                break;
            const auto end = rest.find('\n');
            // On a last line without newline, end is npos; less the prefix length it is still far
            // beyond the text, so substr takes the remainder.
            items.emplace_back(rest.substr(prefix.size(), end - prefix.size()));
            if (end == std::string_view::npos)
                break;
            rest.remove_prefix(end + 1);
        }
    }
    json::Value list = json::Value::array();
    // Exactly count entries are written, whatever number of items was found; with references
    // present, numbers beyond the items get "geen".
    for (std::size_t i = 1; i <= count; ++i) {
        std::string termijn = i % 2 ? "vrijdag" : "geen";
        if (!references.empty()) {
            const DateReference* found = i <= items.size() ? reference_in(items[i - 1], references) : nullptr;
            // Gives the phrase in lower case, not its date, unlike "wanneer" in the minutes
            // answer.
            termijn = found ? found->phrase : "geen";
        }
        list.push_back(json::Value{{"nr", i}, {"termijn", termijn}});
    }
    return json::write(json::Value{{"termijnen", list}}, json::Style::Compact);
}

std::string minutes_answer(std::string_view prompt)
{
    const std::vector<Line> lines = transcript_lines(prompt);
    const std::vector<DateReference> references = date_references(prompt);
    const bool reduce = prompt.find("CHUNK SAMENVATTINGEN:\n") != std::string_view::npos;
    const std::vector<json::Value> parts = reduce ? reduce_inputs(prompt) : std::vector<json::Value>{};
    json::Value answer = json::Value::object();
    for (const std::string& key : key_list(prompt)) {
        if (reduce) {
            answer[key] = merged_value(key, parts);
            continue;
        }
        // An unknown key keeps this empty array.
        json::Value value = json::Value::array();
        if (key == "metadata") {
            value = json::Value::object();
            value["vergadering"] = "Overleg";
            value["datum"] = "";
        } else if (key == "kernsamenvatting") {
            // Replaces the array with a string, which is empty when there is no transcript.
            value = lines.empty() ? std::string() : lines.front().text;
        } else if (key == "besluiten") {
            for (const Line& line : lines)
                if (contains(line.text, "we besluiten") || contains(line.text, "afgesproken"))
                    value.push_back(line.text);
        } else if (key == "actiepunten") {
            for (const Line& line : lines) {
                if (!is_action_line(line.text))
                    continue;
                json::Value item = json::Value::object();
                item["wat"] = line.text;
                item["wie_sprekers"] = json::Value::array({line.label.empty() ? "niemand genoemd" : line.label});
                item["wie_naam"] = nullptr;
                const DateReference* date = reference_in(line.text, references);
                item["wanneer"] = date ? date->date : "niet afgesproken";
                value.push_back(item);
            }
        } else if (key == "themas") {
            // A few lines, not all: the answer of a long chunk must stay
            // within the output limit, as a model's summary would.
            std::string first;
            for (std::size_t i = 0; i < std::min<std::size_t>(lines.size(), kThemeLines); ++i)
                first += (first.empty() ? "" : " ") + lines[i].text;
            if (!lines.empty())
                value.push_back(json::Value{{"titel", "Overleg"}, {"inhoud", first}});
        } else if (key == "openstaande_vragen") {
            // The question mark must be the very last character; a blank after it excludes the
            // line.
            for (const Line& line : lines)
                if (line.text.ends_with("?"))
                    value.push_back(line.text);
        }
        answer[key] = value;
    }
    return json::write(answer, json::Style::Compact);
}

} // namespace scribolant::standin
