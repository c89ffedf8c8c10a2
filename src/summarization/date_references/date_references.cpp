/*
 * Turns relative Dutch time phrases into calendar dates, counted from the recording date. The
 * recording date text is parsed first, and without a valid date the search ends with an empty
 * list. The segment texts are then joined into one string, two patterns pick out the phrases, and
 * each count and unit goes to the day or month arithmetic before the result is written in Dutch.
 * The number parsers and calendar functions keep no state and report failure through an empty
 * optional, except the month addition, which falls back to its input.
 */
#include "summarization/date_references/date_references.h"

#include "common/regex.h"
#include "common/utf8.h"

#include <fmt/format.h>

#include <limits>
#include <unordered_set>

namespace scribolant::summarization {

// The position gives the month: index 0 is month 1. Names are compared byte for byte, so they must
// stay in lower case.
const std::array<std::string_view, 12> dutch_month_names = {
    "januari", "februari", "maart",     "april",   "mei",      "juni",
    "juli",    "augustus", "september", "oktober", "november", "december",
};

namespace {

struct NumberWord {
    std::string_view word;
    std::uint32_t value;
};

// "een" is listed with and without accents because the lookup does no accent folding. A word added
// here is found in transcripts only if relative_period_pattern lists it too.
constexpr NumberWord number_words[] = {
    {"een", 1},  {"\u00e9\u00e9n", 1}, {"twee", 2}, {"drie", 3},  {"vier", 4},  {"vijf", 5},    {"zes", 6},
    {"zeven", 7}, {"acht", 8},          {"negen", 9}, {"tien", 10}, {"elf", 11}, {"twaalf", 12},
};

// Group 3 is the count and group 4 the unit. Group 2 allows a qualifier such as "ongeveer" without
// affecting the date, so "over ongeveer twee weken" counts as exactly 14 days.
const Regex& relative_period_pattern()
{
    static const Regex pattern = Regex::must(
        "(?i)\\b(over|binnen)\\s+(?:(ongeveer|uiterlijk|maximaal|minimaal|circa)\\s+)?"
        "(\\d+|een|\u00e9\u00e9n|twee|drie|vier|vijf|zes|zeven|acht|negen|tien|elf|twaalf)\\s+"
        "(dag|dagen|week|weken|maand|maanden)\\b");
    return pattern;
}

const Regex& next_period_pattern()
{
    static const Regex pattern = Regex::must("(?i)\\bvolgende\\s+(week|maand)\\b");
    return pattern;
}

// Spells out the month names instead of using dutch_month_names, so the two lists must stay the
// same: a name missing from the table would match here but find no month number.
const Regex& recording_date_pattern()
{
    static const Regex pattern = Regex::must(
        "(\\d{1,2})\\s+(januari|februari|maart|april|mei|juni|juli|augustus|september|oktober|november|december)"
        "\\s+(\\d{4})");
    return pattern;
}

// The years the calendar arithmetic supports.
constexpr int first_year = -32767;
constexpr int last_year = 32767;

// Days since 1 January 1970, negative before it, which turns date distances into plain integer
// arithmetic.
std::int64_t day_number(date::year_month_day day) { return date::sys_days(day).time_since_epoch().count(); }

// Reads the whole text or nothing: an empty text, a lone sign or a stray character gives no value,
// while leading zeros are fine, so "05" is 5. Without allow_minus a "-" counts as a stray
// character.
template <typename T>
std::optional<T> parse_decimal(std::string_view text, bool allow_minus)
{
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || (allow_minus && text[0] == '-'))) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    // Accumulated as a negative number so that the signed minimum fits.
    std::int64_t value = 0;
    // Widened to 64 bits before negating, because the signed minimum has no positive counterpart
    // in its own type. For int32, "-2147483648" passes with limit 2147483648, while "2147483648"
    // fails against 2147483647.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<T>::min())
                                        : static_cast<std::int64_t>(std::numeric_limits<T>::max());
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        // Checked after each digit, so value never exceeds the limit when the next digit is added.
        // That keeps the multiplication within 64 bits however long the text is.
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<T>(negative ? -value : value);
}

} // namespace

std::optional<std::uint32_t> parse_u32(std::string_view text) { return parse_decimal<std::uint32_t>(text, false); }

std::optional<std::int32_t> parse_i32(std::string_view text) { return parse_decimal<std::int32_t>(text, true); }

std::optional<date::year_month_day> parse_date_reference(std::string_view text)
{
    const std::string subject = utf8::decode_lossy(text);
    // Only the first match counts. If it names an impossible date, a later valid one in the same
    // text is not tried.
    auto match = recording_date_pattern().find(subject);
    if (!match)
        return std::nullopt;
    auto day = parse_u32(match->group(subject, 1));
    auto year = parse_i32(match->group(subject, 3));
    const std::string_view month_name = match->group(subject, 2);
    unsigned month = 0;
    for (unsigned i = 0; i < dutch_month_names.size(); ++i)
        if (dutch_month_names[i] == month_name)
            month = i + 1;
    if (!day || !year || month == 0)
        return std::nullopt;
    const date::year_month_day result{date::year{*year}, date::month{month}, date::day{*day}};
    // The pattern limits only the number of digits, so this is where dates such as 31 april are
    // turned away.
    if (!result.ok())
        return std::nullopt;
    return result;
}

std::optional<std::uint32_t> number_word_value(std::string_view word)
{
    for (const NumberWord& entry : number_words)
        if (entry.word == word)
            return entry.value;
    return std::nullopt;
}

// Needs a month from 1 to 12, since the month is used as an index into the name table without a
// check.
std::string format_dutch_date(date::year_month_day day)
{
    return fmt::format("{} {} {}", static_cast<unsigned>(day.day()),
                       dutch_month_names[static_cast<unsigned>(day.month()) - 1], static_cast<int>(day.year()));
}

std::optional<date::year_month_day> add_days(date::year_month_day from, std::int64_t days)
{
    const std::int64_t lowest = day_number(date::year{first_year} / date::January / 1);
    const std::int64_t highest = day_number(date::year{last_year} / date::December / 31);
    const std::int64_t start = day_number(from);
    // Compares with the room left on either side instead of adding first, so a huge count cannot
    // overflow. It also guarantees that the sum fits the narrowing to int below.
    if (days > highest - start || days < lowest - start)
        return std::nullopt;
    return date::year_month_day{date::sys_days{date::days{static_cast<int>(start + days)}}};
}

date::year_month_day add_calendar_months(date::year_month_day from, std::int64_t months)
{
    // Counts months from year 0, so that crossing a year needs no special case. For 31 January
    // 2026 plus 1, index is 2026 * 12 + 0 = 24312 and target 24313, which gives year 2026 and
    // month 2; the day is then cut from 31 to 28.
    const std::int64_t index = static_cast<std::int64_t>(static_cast<int>(from.year())) * 12 +
                               (static_cast<unsigned>(from.month()) - 1);
    const std::int64_t lowest = static_cast<std::int64_t>(first_year) * 12;
    const std::int64_t highest = static_cast<std::int64_t>(last_year) * 12 + 11;
    if (months > highest - index || months < lowest - index)
        return from;
    const std::int64_t target = index + months;
    // Division in C++ rounds toward zero, so negative targets are shifted by 11 to round down.
    // Target -1 gives (-1 - 11) / 12 = -1 and month -1 + 12 + 1 = 12, December of year -1.
    const auto year = static_cast<int>(target >= 0 ? target / 12 : (target - 11) / 12);
    const auto month = static_cast<unsigned>(target - static_cast<std::int64_t>(year) * 12 + 1);
    const date::year_month_day_last last{date::year{year}, date::month_day_last{date::month{month}}};
    const date::day day = std::min(from.day(), last.day());
    return date::year_month_day{date::year{year}, date::month{month}, day};
}

std::vector<DateReference> find_date_references(std::span<const std::string> segment_texts,
                                                const std::optional<std::string>& recording_date)
{
    std::vector<DateReference> references;
    if (!recording_date)
        return references;
    const std::string_view trimmed = utf8::trim(*recording_date);
    if (trimmed.empty())
        return references;
    const auto recorded = parse_date_reference(trimmed);
    if (!recorded)
        return references;

    // Joined with spaces so that a phrase split over two segments, "over twee" and "weken", is
    // still found.
    std::string joined;
    for (std::size_t i = 0; i < segment_texts.size(); ++i) {
        if (i > 0)
            joined += ' ';
        joined += segment_texts[i];
    }
    joined = utf8::decode_lossy(joined);

    std::unordered_set<std::string> seen;
    // Keeps the first of phrases that differ only in case. Other spellings count separately: "over
    // 2 weken" and "over twee weken" both get an entry.
    const auto first_time = [&](const RegexMatch& match) {
        return seen.insert(utf8::to_lower(match.group(joined, 0))).second;
    };
    const auto add = [&](const RegexMatch& match, std::optional<date::year_month_day> when) {
        if (when)
            references.push_back({std::string(match.group(joined, 0)), format_dutch_date(*when)});
    };

    for (const RegexMatch& match : relative_period_pattern().find_all(joined)) {
        if (!first_time(match))
            continue;
        const std::string_view count_text = match.group(joined, 3);
        std::optional<std::uint32_t> count = parse_u32(count_text);
        if (!count)
            count = number_word_value(utf8::to_lower(count_text));
        // A count of zero names no later date, and digits too large for 32 bits give no count;
        // both are skipped.
        if (!count || *count == 0)
            continue;
        const std::string unit = utf8::to_lower(match.group(joined, 4));
        // Widened before the multiplication by 7, which could overflow 32 bits for a large count.
        const std::int64_t n = *count;
        if (unit == "dag" || unit == "dagen")
            add(match, add_days(*recorded, n));
        else if (unit == "week" || unit == "weken")
            add(match, add_days(*recorded, 7 * n));
        else
            add(match, add_calendar_months(*recorded, n));
    }
    // Runs as a second pass, so these phrases follow the counted ones in the result, wherever they
    // stood in the transcript.
    for (const RegexMatch& match : next_period_pattern().find_all(joined)) {
        if (!first_time(match))
            continue;
        const std::string unit = utf8::to_lower(match.group(joined, 1));
        add(match, unit == "week" ? add_days(*recorded, 7) : add_calendar_months(*recorded, 1));
    }
    return references;
}

} // namespace scribolant::summarization
