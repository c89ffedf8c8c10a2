#pragma once
// Calendar dates written out in Dutch text: "15 maart", "vijftien maart
// 2026", "vrijdag 15 mrt. 2026", "15-3-2026", "2026-03-15", and ranges of
// days such as "12 of 13 maart".
//
// Pure functions, safe on any thread; the patterns are compiled once.

#include "common/regex.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::summarization {

// One date found in a text; day and month as written, without range checks.
struct DatePhrase {
    bool has_year = false;
    std::int32_t year = 0;  // meaningful only with has_year
    std::uint32_t day = 0;
    std::uint32_t month = 0;
    bool operator==(const DatePhrase&) const = default;
};

// "\d{1,2}|[eéë][eéë]n|tw[eéë][eéë]|…" and "januari|…|december|jan|febr|…".
const std::string& date_day_alternation();
const std::string& date_month_alternation();

// Digits (an optional "+") or a day word ("tweeëntwintig"): the value as
// written, without range check.
std::optional<std::uint32_t> dutch_day_number(std::string_view text);
// A full month name or an abbreviation, any case: 1 to 12.
std::optional<std::uint32_t> dutch_month_number(std::string_view text);

// Day-month phrases first, then numeric dates, then year-first dates, each
// from left to right; nothing is de-duplicated.
std::vector<DatePhrase> scan_date_phrases(std::string_view text);

// Group 1 day, group 2 month, group 3 the optional year with its leading
// blank or comma.
const Regex& day_month_pattern();
// "12 of 13 maart", "12-15 maart", "drie tot en met vijf juni".
const Regex& day_range_pattern();

} // namespace scribolant::summarization
