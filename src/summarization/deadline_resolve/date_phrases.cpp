/*
 * Recognises absolute Dutch dates in free text and reduces them to day, month and optional year.
 * The word tables are turned into regex alternations, and the same tables later translate the
 * matched words back to numbers, so matching and reading share one vocabulary. The scan makes
 * three passes over the text, for written months, day-first numbers and year-first numbers, and
 * collects the results in one list. Patterns and alternations are built on first use and then
 * kept.
 */
#include "summarization/deadline_resolve/date_phrases.h"

#include "common/utf8.h"
#include "summarization/deadline_resolve/detail/replace.h"
#include "summarization/date_references/date_references.h"

#include <array>

namespace scribolant::summarization {

namespace {

// Position plus one is the day. The words carry no accents: the alternation adds accented variants
// for matching, and dutch_day_number folds them away again before comparing.
constexpr std::array<std::string_view, 31> day_words = {
    "een",           "twee",          "drie",           "vier",          "vijf",          "zes",
    "zeven",         "acht",          "negen",          "tien",          "elf",           "twaalf",
    "dertien",       "veertien",      "vijftien",       "zestien",       "zeventien",     "achttien",
    "negentien",     "twintig",       "eenentwintig",   "tweeentwintig", "drieentwintig", "vierentwintig",
    "vijfentwintig", "zesentwintig",  "zevenentwintig", "achtentwintig", "negenentwintig", "dertig",
    "eenendertig",
};

struct Abbreviation {
    std::string_view text;
    std::uint32_t month;
};

// May needs no entry, because "mei" is already the full name.
constexpr Abbreviation month_abbreviations[] = {
    {"jan", 1}, {"febr", 2}, {"feb", 2}, {"mrt", 3}, {"apr", 4}, {"jun", 6}, {"jul", 7},
    {"aug", 8}, {"sept", 9}, {"sep", 9}, {"okt", 10}, {"nov", 11}, {"dec", 12},
};

// Day first, with the year as the last group. The two separators need not be the same, so
// "15-1/2026" matches as well.
const Regex& numeric_date_pattern()
{
    static const Regex pattern = Regex::must("\\b(\\d{1,2})[-/.](\\d{1,2})[-/.](\\d{4})\\b");
    return pattern;
}

const Regex& year_first_date_pattern()
{
    static const Regex pattern = Regex::must("\\b(\\d{4})-(\\d{1,2})-(\\d{1,2})\\b");
    return pattern;
}

} // namespace

// Has no enclosing group, so a caller must put it in parentheses, as the patterns below do;
// otherwise the alternatives would split the whole pattern.
const std::string& date_day_alternation()
{
    static const std::string alternation = [] {
        std::string text = "\\d{1,2}";
        // Lets each "e" also match with an accent, so "een" becomes a form that accepts "één" and
        // "tweeentwintig" one that accepts "tweeëntwintig".
        for (std::string_view word : day_words)
            text += "|" + detail::replace_all(std::string(word), "e", "[e\u00e9\u00eb]");
        return text;
    }();
    return alternation;
}

const std::string& date_month_alternation()
{
    static const std::string alternation = [] {
        std::string text;
        for (std::string_view name : dutch_month_names)
            text += (text.empty() ? "" : "|") + std::string(name);
        for (const Abbreviation& abbreviation : month_abbreviations)
            text += "|" + std::string(abbreviation.text);
        return text;
    }();
    return alternation;
}

// Groups 1 and 2 are the day and the month. Group 3 holds the year with its leading space or
// comma, so a reader has to strip those. The word boundary after the month keeps "dec" from
// matching inside "december", and the optional dot allows "3 feb. 2026".
const Regex& day_month_pattern()
{
    static const Regex pattern = Regex::must("(?i)\\b(" + date_day_alternation() + ")\\s+(" +
                                             date_month_alternation() + ")\\b\\.?(\\s*,\\s*\\d{4}\\b|\\s+\\d{4}\\b)?");
    return pattern;
}

// Covers two days sharing one month, such as "3 of 4 maart" or "3-4 maart". It captures nothing,
// so a match gives only the whole text.
const Regex& day_range_pattern()
{
    static const Regex pattern = Regex::must("(?i)\\b(?:" + date_day_alternation() +
                                             ")\\b(?:\\s+(?:of|en|t/m|tot en met|tot)\\s+|\\s*[-\u2013,]\\s*)\\b(?:" +
                                             date_day_alternation() + ")\\s+(?:" + date_month_alternation() + ")\\b");
    return pattern;
}

// Digits are tried first and returned without a range check, so "45" gives 45; words can only give
// 1 to 31.
std::optional<std::uint32_t> dutch_day_number(std::string_view text)
{
    if (auto number = parse_u32(text))
        return number;
    const std::string word = detail::replace_all(detail::replace_all(utf8::to_lower(text), "\u00e9", "e"), "\u00eb", "e");
    for (std::size_t i = 0; i < day_words.size(); ++i)
        if (day_words[i] == word)
            return static_cast<std::uint32_t>(i + 1);
    return std::nullopt;
}

std::optional<std::uint32_t> dutch_month_number(std::string_view text)
{
    const std::string word = utf8::to_lower(text);
    for (std::size_t i = 0; i < dutch_month_names.size(); ++i)
        if (dutch_month_names[i] == word)
            return static_cast<std::uint32_t>(i + 1);
    for (const Abbreviation& abbreviation : month_abbreviations)
        if (abbreviation.text == word)
            return abbreviation.month;
    return std::nullopt;
}

// Phrases come out grouped by pass, not in text order, and repeats are kept. Numbers are taken as
// written without a calendar check, so "31-2-2026" gives day 31 and month 2.
std::vector<DatePhrase> scan_date_phrases(std::string_view text)
{
    const std::string subject = utf8::decode_lossy(text);
    std::vector<DatePhrase> phrases;
    for (const RegexMatch& match : day_month_pattern().find_all(subject)) {
        auto day = dutch_day_number(match.group(subject, 1));
        auto month = dutch_month_number(match.group(subject, 2));
        if (!day || !month)
            continue;
        // Starts without a year; the 0 is a filler that means nothing while has_year is false.
        DatePhrase phrase{false, 0, *day, *month};
        if (match.has_group(3)) {
            std::string_view year = match.group(subject, 3);
            // Strips spaces and commas in turn until the digits are in front: ", 2026" becomes
            // "2026", which parse_i32 would otherwise reject.
            for (year = utf8::trim_start(year); !year.empty() && year.front() == ',';)
                year = utf8::trim_start(year.substr(1));
            if (auto value = parse_i32(year)) {
                phrase.has_year = true;
                phrase.year = *value;
            }
        }
        phrases.push_back(phrase);
    }
    for (const RegexMatch& match : numeric_date_pattern().find_all(subject)) {
        auto day = parse_u32(match.group(subject, 1));
        auto month = parse_u32(match.group(subject, 2));
        auto year = parse_i32(match.group(subject, 3));
        if (day && month && year)
            phrases.push_back({true, *year, *day, *month});
    }
    // The groups arrive as year, month, day here, so they are read in that order and stored in the
    // same field order as above.
    for (const RegexMatch& match : year_first_date_pattern().find_all(subject)) {
        auto year = parse_i32(match.group(subject, 1));
        auto month = parse_u32(match.group(subject, 2));
        auto day = parse_u32(match.group(subject, 3));
        if (day && month && year)
            phrases.push_back({true, *year, *day, *month});
    }
    return phrases;
}

} // namespace scribolant::summarization
