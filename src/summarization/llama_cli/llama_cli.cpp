/*
 * Turns the raw text printed by llama-completion into a MeetingSummary, and locates that program
 * and resource files. parse_llm_output first strips log lines, chat markers and think blocks. If a
 * <START_JSON> marker is left, sentinel_path alone decides; otherwise strategies run in a fixed
 * order until one reads: nested objects from the end, the whole text, a code fence, top-level
 * objects, and then repairs that add missing characters. A candidate goes through read_summary
 * and, on success, through stamped. A strategy that finds nothing hands back an empty optional,
 * which passes control to the next.
 */
#include "summarization/llama_cli/llama_cli.h"

#include "common/diag.h"
#include "common/json/json.h"
#include "common/utf8.h"
#include "engines_layout/engines_layout.h"
#include "platform/folders.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <vector>

namespace scribolant::summarization {

namespace {

namespace fs = std::filesystem;

void say(const std::string& line) { diag::out("[Parser] " + line); }

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

// Character position of a byte offset (UTF-8: continuation bytes do not count).
std::size_t char_position(std::string_view text, std::size_t byte)
{
    std::size_t chars = 0;
    for (std::size_t i = 0; i < byte && i < text.size(); ++i)
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80)
            ++chars;
    return chars;
}

std::int64_t now_seconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Replaces whatever generated_at the model wrote with the local clock in Unix seconds; each
// successful path returns through here.
MeetingSummary stamped(MeetingSummary summary)
{
    summary.generated_at = now_seconds();
    return summary;
}

// Reads a candidate; the error is the reader's message with its position.
Result<MeetingSummary, std::string> read_summary(std::string_view text)
{
    auto read = parse_meeting_summary(text);
    if (!read)
        return Err(read.error().text());
    return std::move(read).value();
}

// The offset of the "}" that closes the "{" at `open`, or npos.
std::size_t matching_brace(std::string_view text, std::size_t open)
{
    // Braces inside strings do not count, so in {"a":"}"} the last one is returned. The scan
    // starts outside a string, which means `open` has to point at a real opening brace. Square
    // brackets are not checked; that is left to the JSON reader.
    int depth = 0;
    bool in_string = false;
    bool escape = false;
    for (std::size_t i = open; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (escape)
                escape = false;
            else if (c == '"')
                in_string = false;
            else if (c == '\\')
                escape = true;
            continue;
        }
        if (c == '"') {
            in_string = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}') {
            if (--depth == 0)
                return i;
        }
    }
    return std::string_view::npos;
}

std::string remove_controls(std::string_view text, std::string_view keep, bool drop_del)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // `keep` lists the control characters that stay. Bytes from 0x80 up pass through, so
        // multi-byte UTF-8 characters remain whole.
        const auto u = static_cast<unsigned char>(c);
        if ((u < 0x20 && keep.find(c) == std::string_view::npos) || (drop_del && u == 0x7F))
            continue;
        out += c;
    }
    return out;
}

std::size_t find_case_insensitive(std::string_view text, std::string_view needle)
{
    // The cast matters: std::tolower is undefined for negative values, which a plain char from
    // UTF-8 text can have.
    const auto it = std::search(text.begin(), text.end(), needle.begin(), needle.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return it == text.end() ? std::string_view::npos : static_cast<std::size_t>(it - text.begin());
}

SummarizationError invalid(std::string detail) { return SummarizationError::invalid_json_output(std::move(detail)); }

// Once a start marker exists its outcome is final: a failure here is returned as an error and the
// other strategies are not tried. `start` is the last marker, so earlier ones are passed over.
Result<MeetingSummary, SummarizationError> sentinel_path(std::string_view text, std::size_t start)
{
    const std::string_view after = text.substr(start + std::string_view("<START_JSON>").size());
    const auto end = after.find("<END_JSON>");
    if (end != std::string_view::npos) {
        const std::string between = trimmed(after.substr(0, end));
        say("Sentinels found (last START_JSON): extracting " + std::to_string(between.size()) +
            " bytes between markers");
        const std::string clean = remove_controls(between, "\t\n\r", true);
        say("Sanitized JSON: " + std::to_string(clean.size()) + " bytes");
        auto read = read_summary(clean);
        if (read) {
            say("Sentinel extraction - SUCCESS");
            return stamped(std::move(read).value());
        }
        say("Sentinel extraction parse failed: " + read.error());
        return Err(invalid("Sentinel JSON invalid: " + read.error()));
    }
    say("WARNING: Missing <END_JSON> after last <START_JSON> - attempting fallback");
    // Without an end marker the span from the first to the last brace is tried. That drops text
    // after the object, but it adds no closing braces, so a cut-off object fails here.
    const std::string clean = remove_controls(after, "\t\n\r", true);
    const auto open = clean.find('{');
    const auto close = clean.rfind('}');
    // The order test rejects text such as "} {", where the length would come out wrong.
    if (open != std::string::npos && close != std::string::npos && open < close) {
        const std::string candidate = clean.substr(open, close - open + 1);
        say("Fallback: extracted " + std::to_string(candidate.size()) + " bytes between braces");
        auto read = read_summary(candidate);
        if (read) {
            say("Fallback brace extraction - SUCCESS (END sentinel was missing)");
            return stamped(std::move(read).value());
        }
        say("Fallback parse failed: " + read.error());
    }
    say("ERROR: Missing <END_JSON> and fallback extraction failed");
    return Err(invalid("Missing <END_JSON> sentinel and could not extract valid JSON - likely truncation"));
}

// Tries each "{" as the start of an object, last one first, so an answer printed after an example
// or draft is met before it. Nested objects are candidates too and come before the object around
// them; parse_meeting_summary has to refuse them for the outer one to be reached.
std::optional<MeetingSummary> reverse_scan(std::string_view cleaned)
{
    std::vector<std::size_t> opens;
    for (std::size_t i = 0; i < cleaned.size(); ++i)
        if (cleaned[i] == '{')
            opens.push_back(i);
    say("Smart scan: " + std::to_string(opens.size()) + " '{' positions found in model output");
    std::size_t number = 0;
    for (auto it = opens.rbegin(); it != opens.rend(); ++it) {
        // Counted before the closing brace is looked for, so the numbers in the log include
        // unclosed candidates. Failures beyond the third are not logged.
        ++number;
        const std::size_t close = matching_brace(cleaned, *it);
        if (close == std::string_view::npos)
            continue;
        const std::size_t pos = char_position(cleaned, *it);
        auto read = read_summary(sanitize_json_strings(cleaned.substr(*it, close - *it + 1)));
        if (!read) {
            if (number <= 3)
                say("Reverse candidate #" + std::to_string(number) + " at pos " + std::to_string(pos) +
                    " failed: " + read.error());
            continue;
        }
        // A repeated prompt template can be readable JSON, so it is skipped here and the scan goes
        // on to earlier objects.
        if (is_template_summary(*read)) {
            if (number <= 3)
                say("Candidate at pos " + std::to_string(pos) + " is template JSON (contains '...'), skipping");
            continue;
        }
        say("Valid MeetingSummary found at position " + std::to_string(pos) + " (reverse candidate #" +
            std::to_string(number) + ") after sanitization");
        return stamped(std::move(read).value());
    }
    say("No valid MeetingSummary in " + std::to_string(opens.size()) +
        " candidates (checked reverse), trying legacy strategies");
    return std::nullopt;
}

// A fence marked json is preferred. Without a closed one, the first plain fence is used, provided
// that its content starts with "{", which also rules out an unclosed ```json fence.
std::optional<std::string> fence_candidate(std::string_view cleaned)
{
    const auto open = find_case_insensitive(cleaned, "```json");
    if (open != std::string_view::npos) {
        const std::string_view rest = cleaned.substr(open + 7);
        const auto close = rest.find("```");
        if (close != std::string_view::npos)
            return trimmed(rest.substr(0, close));
    }
    const auto plain = cleaned.find("```");
    if (plain == std::string_view::npos)
        return std::nullopt;
    const std::string_view rest = utf8::trim_start(cleaned.substr(plain + 3));
    if (!rest.starts_with("{"))
        return std::nullopt;
    const auto close = rest.find("```");
    if (close == std::string_view::npos)
        return std::nullopt;
    return trimmed(rest.substr(0, close));
}

std::optional<MeetingSummary> forward_scan(std::string_view cleaned)
{
    std::vector<std::string_view> candidates;
    std::size_t from = 0;
    while (true) {
        const auto open = cleaned.find('{', from);
        if (open == std::string_view::npos)
            break;
        const auto close = matching_brace(cleaned, open);
        if (close == std::string_view::npos)
            break;
        candidates.push_back(cleaned.substr(open, close - open + 1));
        // Continuing behind the closing brace skips nested objects, unlike reverse_scan. An
        // unclosed object ends the search, as everything after it would count as its content.
        from = close + 1;
    }
    for (std::string_view candidate : candidates) {
        auto read = read_summary(sanitize_json_strings(candidate));
        if (!read)
            continue;
        if (read->summary.empty()) {
            say("Found JSON but missing required keys, continuing search...");
            continue;
        }
        say("Valid JSON extracted using brace-depth tracking after sanitization");
        return stamped(std::move(read).value());
    }
    return std::nullopt;
}

std::optional<MeetingSummary> outer_brace_repair(std::string_view cleaned)
{
    say("Attempting to repair missing outer braces...");
    static constexpr std::string_view keys[] = {"\"kernsamenvatting\"", "\"summary\"",     "\"besluiten\"",
                                                "\"decisions\"",        "\"onderwerpen\"", "\"actiepunten\""};
    // Keys are tried in list order, not by position, and the first one present is the single
    // attempt. The text is cut at that key, so what stands before it is lost: x "summary":"y"}
    // becomes {"summary":"y"}.
    for (std::string_view key : keys) {
        const auto at = cleaned.find(key);
        if (at == std::string_view::npos)
            continue;
        std::string text = trimmed(cleaned.substr(at));
        const bool opens = text.starts_with("{");
        const bool closes = text.ends_with("}");
        if (text.empty())
            text = "{}";
        else if (opens && !closes)
            text += "}";
        else if (!opens && closes)
            text = "{" + text;
        else if (!opens && !closes)
            text = "{" + text + "}";
        const std::string sanitized = sanitize_json_strings(text);
        say("Sanitized repaired candidate (" + std::to_string(text.size()) + " → " +
            std::to_string(sanitized.size()) + " chars)");
        auto read = read_summary(sanitized);
        if (read) {
            say("Repaired missing outer braces - SUCCESS after sanitization");
            return stamped(std::move(read).value());
        }
        say("Sanitized repaired parse failed: " + read.error());
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<MeetingSummary> truncation_path(std::string_view cleaned)
{
    say("Attempting truncation repair...");
    const auto open = cleaned.find('{');
    if (open == std::string_view::npos)
        return std::nullopt;
    // Sanitising comes before truncation_repair because the closing characters have to fit the
    // text they are appended to.
    std::string text = sanitize_json_strings(cleaned.substr(open));
    const TruncationRepair repair = truncation_repair(text);
    text += repair.closing;
    // A plain parse first separates broken JSON from well-formed JSON that is no MeetingSummary,
    // so the log tells them apart.
    if (!json::parse_value(text)) {
        say("Truncation repair failed — still invalid JSON");
        return std::nullopt;
    }
    say("Truncation repair successful (closed " + std::to_string(repair.open_objects) + " objects, " +
        std::to_string(repair.open_arrays) + " arrays, in_string=" + (repair.in_string ? "true" : "false") + ")");
    auto read = read_summary(text);
    if (!read) {
        say("Truncation repair parsed but failed MeetingSummary: " + read.error());
        return std::nullopt;
    }
    if (is_template_summary(*read))
        return std::nullopt;
    say("Truncation repair - SUCCESS (partial data recovered)");
    return stamped(std::move(read).value());
}

} // namespace

bool keep_llama_cli_output_line(std::string_view line)
{
    // Prefixes are compared after trimming, and a match drops the whole line, with the text behind
    // "assistant:". A bare "assistant" line has no colon and stays, because strip_assistant_marker
    // looks for it.
    static constexpr std::string_view dropped[] = {"load_backend:", "common_perf_print:",
                                                   "llama_memory_breakdown_print:", "user:", "assistant:"};
    const std::string_view text = utf8::trim(line);
    return std::none_of(std::begin(dropped), std::end(dropped),
                        [&](std::string_view prefix) { return text.starts_with(prefix); });
}

std::string strip_assistant_marker(std::string_view text)
{
    std::string kept;
    bool first = true;
    std::size_t from = 0;
    // The comparison includes the size so that the empty piece after a final line break counts as
    // a line and the break is kept.
    while (from <= text.size()) {
        const auto end = text.find('\n', from);
        std::string_view line = text.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        // Windows line ends would hide the marker, which is searched with plain line breaks around
        // it.
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        if (keep_llama_cli_output_line(line)) {
            if (!first)
                kept += '\n';
            kept += line;
            first = false;
        }
        if (end == std::string_view::npos)
            break;
        from = end + 1;
    }
    std::string_view answer = kept;
    // The last marker wins, and everything up to it goes. The second form, without a leading line
    // break, catches a marker on the very first line. 11 and 10 are the lengths of the two search
    // strings.
    if (const auto at = answer.rfind("\nassistant\n"); at != std::string_view::npos)
        answer = answer.substr(at + 11);
    else if (const auto at2 = answer.rfind("assistant\n"); at2 != std::string_view::npos)
        answer = answer.substr(at2 + 10);
    answer = utf8::trim(answer);
    // Everything from the last line that starts with ">" is cut off, along with what follows that
    // line.
    if (const auto prompt = answer.rfind("\n>"); prompt != std::string_view::npos)
        answer = utf8::trim(answer.substr(0, prompt));
    return std::string(answer);
}

std::string strip_think_tags(std::string_view input)
{
    std::string text(input);
    // Runs before the JSON search, so braces and markers inside the reasoning are not taken for
    // the answer. An unclosed tag removes all text behind it.
    while (true) {
        const auto open = text.find("<think>");
        if (open == std::string::npos)
            break;
        const auto close = text.find("</think>", open);
        if (close == std::string::npos) {
            text.erase(open);
            break;
        }
        text.erase(open, close + 8 - open);
    }
    return trimmed(text);
}

std::string sanitize_json_strings(std::string_view text)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size() + 100);
    bool in_string = false;
    bool escape = false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Tested first, so that the quote in \" does not end the string.
        if (escape) {
            out += c;
            escape = false;
        } else if (c == '\\') {
            out += c;
            escape = true;
        } else if (c == '"') {
            out += c;
            in_string = !in_string;
        } else if (in_string) {
            if (c == '\t')
                out += "\\t";
            else if (c == '\n')
                out += "\\n";
            else if (c == '\r')
                out += "\\r";
            else if (u < 0x20)
                out += std::string("\\u00") + hex[u >> 4] + hex[u & 0xF];
            else
                out += c;
        } else if (u >= 0x20) {
            out += c;
        }
    }
    return out;
}

bool is_template_summary(const MeetingSummary& summary)
{
    if (summary.summary == "..." || utf8::trim(summary.summary) == "...")
        return true;
    if (summary.summary.size() > 9)
        return false;
    // std::all_of is true for an empty list. A summary of at most 9 bytes with no themes,
    // decisions or action items therefore counts as a template as well.
    const bool themas = std::all_of(summary.themas.begin(), summary.themas.end(),
                                    [](const Thema& t) { return t.titel == "..." || t.inhoud == "..."; });
    const bool decisions = std::all_of(summary.decisions.begin(), summary.decisions.end(),
                                       [](const std::string& d) { return d == "..."; });
    const bool items = std::all_of(summary.action_items.begin(), summary.action_items.end(),
                                   [](const RawActionItem& a) { return a.item.size() <= 4; });
    return themas && decisions && items;
}

TruncationRepair truncation_repair(std::string_view text)
{
    // For {"a":[{"b":"c the closing is a quote followed by }]}, with 2 objects and 1 array
    // counted. A half-written pair is not completed: {"a": becomes {"a":}, which truncation_path
    // then finds invalid.
    TruncationRepair repair;
    std::vector<char> open;  // the brackets still open, outermost first
    bool escape = false;
    for (char c : text) {
        if (repair.in_string) {
            if (escape)
                escape = false;
            else if (c == '\\')
                escape = true;
            else if (c == '"')
                repair.in_string = false;
            continue;
        }
        if (c == '"')
            repair.in_string = true;
        else if (c == '{' || c == '[')
            open.push_back(c);
        else if ((c == '}' || c == ']') && !open.empty())
            open.pop_back();
    }
    if (repair.in_string)
        repair.closing += '"';
    // Innermost first: output cut inside an object within an array closes
    // that object before the array.
    for (auto it = open.rbegin(); it != open.rend(); ++it) {
        repair.closing += *it == '{' ? '}' : ']';
        ++(*it == '{' ? repair.open_objects : repair.open_arrays);
    }
    return repair;
}

Result<MeetingSummary, SummarizationError> parse_llm_output(std::string_view output)
{
    const std::string text = strip_think_tags(strip_assistant_marker(output));
    say("After extracting model response + think-tag strip: " + std::to_string(text.size()) + " chars");

    if (const auto start = text.rfind("<START_JSON>"); start != std::string::npos)
        return sentinel_path(text, start);

    say("No sentinels found, trying fallback strategies...");
    // Tabs and line breaks stay because sanitize_json_strings can still turn them into escapes
    // inside strings.
    const std::string cleaned = remove_controls(text, "\t\n", false);
    if (cleaned.size() != text.size())
        say("Stripped " + std::to_string(text.size() - cleaned.size()) + " control characters (" +
            std::to_string(text.size()) + " → " + std::to_string(cleaned.size()) + " bytes)");
    say("Using cleaned output (" + std::to_string(cleaned.size()) + " chars) for JSON extraction");

    // Strategies that take the text as written come before the two that add characters, so a
    // complete object is preferred to a repaired one.
    if (auto found = reverse_scan(cleaned))
        return std::move(*found);

    if (auto direct = read_summary(sanitize_json_strings(cleaned))) {
        say("Direct JSON parse successful after sanitization");
        return stamped(std::move(direct).value());
    }

    if (const auto candidate = fence_candidate(cleaned)) {
        if (auto read = read_summary(sanitize_json_strings(*candidate))) {
            say("JSON extracted from code fence after sanitization");
            return stamped(std::move(read).value());
        }
    }

    if (auto found = forward_scan(cleaned))
        return std::move(*found);
    if (auto found = outer_brace_repair(cleaned))
        return std::move(*found);
    if (auto found = truncation_path(cleaned))
        return std::move(*found);

    say("JSON parse failed - all strategies exhausted");
    say("Model output length: " + std::to_string(cleaned.size()) + " chars");
    if (const auto open = cleaned.find('{'); open != std::string::npos)
        say("First '{' in model output at position: " + std::to_string(open));
    else
        say("No '{' character found in model output");
    return Err(invalid("Model did not return valid JSON"));
}

Result<fs::path, SummarizationError> llama_completion_exe_path()
{
    // Failure to resolve the layout is reported as model_not_found. The path is passed on without
    // a check here that the file exists.
    auto layout = engines_layout::resolve_engines_layout();
    if (!layout)
        return Err(SummarizationError::model_not_found(
            "engines-v1 lay-out ongeldig — llama-completion niet geresolved: " + layout.error().display()));
    return layout->llama_completion_exe;
}

std::optional<fs::path> find_resource_file(std::string_view name)
{
    std::error_code error;
    // "resources" under the working directory takes precedence over the folder beside the
    // executable. The error_code overloads report a file-system failure as not found instead of
    // throwing.
    const fs::path local = fs::path("resources") / std::string(name);
    if (fs::exists(local, error)) {
        // The path relative to the working directory is made absolute, so it still holds after a
        // change of directory; if that fails the relative one is returned.
        const fs::path canonical = fs::canonical(local, error);
        return error ? local : canonical;
    }
    const fs::path exe = platform::exe_dir();
    if (exe.empty())
        return std::nullopt;
    const fs::path beside = exe / "resources" / std::string(name);
    if (fs::exists(beside, error))
        return beside;
    return std::nullopt;
}

} // namespace scribolant::summarization
