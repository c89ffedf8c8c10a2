#pragma once
// The Dutch date vocabulary of the minutes: reading the recording date from
// its text ("Woensdag 15 januari 2026, 14:00"), number words, writing a date
// the Dutch way ("5 maart 2026"), and the relative phrases of a transcript
// ("over twee weken") with the calendar date each one means.
//
// Pure functions, safe on any thread; the patterns are compiled once.

#include <date/date.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::summarization {

// A relative phrase as written in the transcript and the date it means.
struct DateReference {
    std::string phrase;
    std::string date;  // format_dutch_date
    bool operator==(const DateReference&) const = default;
};

// The twelve month names, January first.
extern const std::array<std::string_view, 12> dutch_month_names;

// The first "<day> <lower-case month> <four-digit year>" in the text, when
// that date exists.
std::optional<date::year_month_day> parse_date_reference(std::string_view text);

// "een"/"één" … "twaalf" (lower case, byte for byte) → 1 … 12.
std::optional<std::uint32_t> number_word_value(std::string_view word);

// Day without leading zero, month name, year: "1 mei 2026".
std::string format_dutch_date(date::year_month_day day);

// The relative phrases of the joined segment texts with their dates counted
// from the recording date; empty without a readable recording date.
std::vector<DateReference> find_date_references(std::span<const std::string> segment_texts,
                                                const std::optional<std::string>& recording_date);

// R + n calendar months, the day clamped to the target month's last day;
// R itself when the result would leave the calendar.
date::year_month_day add_calendar_months(date::year_month_day from, std::int64_t months);
// R + n days, or nothing when that leaves the calendar.
std::optional<date::year_month_day> add_days(date::year_month_day from, std::int64_t days);

// Decimal numbers as the date passes read them: ASCII digits with an
// optional leading "+" (and "-" for the signed form), nothing on overflow.
std::optional<std::uint32_t> parse_u32(std::string_view text);
std::optional<std::int32_t> parse_i32(std::string_view text);

} // namespace scribolant::summarization
