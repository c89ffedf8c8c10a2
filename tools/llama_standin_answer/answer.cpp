#include "answer.h"

#include "common/json/json.h"

#include <vector>

namespace scribolant::standin {

namespace {

struct Line {
    std::string label;  // empty without one
    std::string text;
};

std::string_view section_after(std::string_view prompt, std::string_view heading)
{
    const auto at = prompt.find(heading);
    if (at == std::string_view::npos)
        return {};
    std::string_view rest = prompt.substr(at + heading.size());
    const auto end = rest.find("\n\nJSON KEYS: ");
    return rest.substr(0, end);
}

std::vector<Line> transcript_lines(std::string_view prompt)
{
    std::string_view body = section_after(prompt, "TRANSCRIPT SEGMENT:\n");
    if (body.empty())
        body = section_after(prompt, "TRANSCRIPT:\n");
    std::vector<Line> lines;
    while (!body.empty()) {
        const auto end = body.find('\n');
        const std::string_view line = body.substr(0, end);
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
    for (std::string& key : keys)
        key = key.substr(0, key.find_first_of("{["));
    return keys;
}

std::string lower(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

} // namespace

std::string minutes_answer(std::string_view prompt)
{
    const std::vector<Line> lines = transcript_lines(prompt);
    json::Value answer = json::Value::object();
    for (const std::string& key : key_list(prompt)) {
        json::Value value = json::Value::array();
        if (key == "metadata") {
            value = json::Value::object();
            value["vergadering"] = "Overleg";
            value["datum"] = "";
        } else if (key == "kernsamenvatting") {
            value = lines.empty() ? std::string() : lines.front().text;
        } else if (key == "besluiten") {
            for (const Line& line : lines)
                if (lower(line.text).find("besluit") != std::string::npos ||
                    lower(line.text).find("besloten") != std::string::npos)
                    value.push_back(line.text);
        } else if (key == "actiepunten") {
            for (const Line& line : lines) {
                if (!lower(line.text).starts_with("ik "))
                    continue;
                json::Value item = json::Value::object();
                item["wat"] = line.text;
                item["wie_sprekers"] = json::Value::array({line.label.empty() ? "niemand genoemd" : line.label});
                item["wie_naam"] = nullptr;
                item["wanneer"] = "niet afgesproken";
                value.push_back(item);
            }
        } else if (key == "themas") {
            std::string all;
            for (const Line& line : lines)
                all += (all.empty() ? "" : " ") + line.text;
            if (!lines.empty())
                value.push_back(json::Value{{"titel", "Overleg"}, {"inhoud", all}});
        } else if (key == "openstaande_vragen") {
            for (const Line& line : lines)
                if (line.text.ends_with("?"))
                    value.push_back(line.text);
        }
        answer[key] = value;
    }
    return json::write(answer, json::Style::Compact);
}

} // namespace scribolant::standin
