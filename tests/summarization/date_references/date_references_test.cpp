/*
 * Checks how relative Dutch phrases such as "over twee weken" become calendar dates counted from a
 * recording date. The table test hands find_date_references the transcript segments and the
 * recording text, and compares the whole list of phrase and date pairs, so order and repeats
 * count. The other two tests take the helpers on their own: reading and writing dates, number
 * words, month steps and signed decimals. Input that cannot be read gives std::nullopt or an empty
 * list.
 */
#include "summarization/date_references/date_references.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scribolant::summarization {
namespace {

using date::year_month_day;
using namespace date::literals;

TEST(DateReferences, FindTable)
{
    struct Case {
        std::string name;
        // Without a readable date here there is nothing to count from, so std::nullopt, blanks,
        // "15-01-2026" and "31 februari 2026" give an empty list.
        std::optional<std::string> recorded;
        std::vector<std::string> segments;
        std::vector<DateReference> expected;
    };
    // Weeks add seven days, so two weeks from 15 januari is 29 januari. Months keep the day and
    // fall back to the month's last day, so 31 januari 2024 plus one month is 29 februari. A
    // phrase may run over a segment break and comes back joined by one blank.
    const std::vector<Case> cases = {
        {"a phrase in a sentence", "15 januari 2026", {"We ronden dit over twee weken af"},
         {{"over twee weken", "29 januari 2026"}}},
        {"a repeated phrase once, as first written", "15 januari 2026",
         {"Over twee weken", "en nog eens over twee weken"}, {{"Over twee weken", "29 januari 2026"}}},
        {"a qualifier and a clamped month", "31 januari 2024", {"binnen ongeveer een maand"},
         {{"binnen ongeveer een maand", "29 februari 2024"}}},
        {"zero gives nothing, thirteen as digits counts, as a word it is no match", "15 januari 2026",
         {"over 0 dagen, over 13 dagen, over dertien dagen"}, {{"over 13 dagen", "28 januari 2026"}}},
        {"the 'over' phrase first, then 'volgende'", "15 januari 2026", {"volgende week of over 1 week"},
         {{"over 1 week", "22 januari 2026"}, {"volgende week", "22 januari 2026"}}},
        {"across two segments", "15 januari 2026", {"binnen twee", "weken"}, {{"binnen twee weken", "29 januari 2026"}}},
        {"a capital accented number word", "15 januari 2026", {"Binnen \u00c9\u00e9n maand"},
         {{"Binnen \u00c9\u00e9n maand", "15 februari 2026"}}},
        {"a weekday and a time around the date", "Woensdag 15 januari 2026, 14:00", {"volgende maand"},
         {{"volgende maand", "15 februari 2026"}}},
        {"a capital month is no date", "15 Januari 2026", {"over twee weken"}, {}},
        {"a numeric date is no date", "15-01-2026", {"over twee weken"}, {}},
        {"a date that does not exist", "31 februari 2026", {"over twee weken"}, {}},
        {"no recording date", std::nullopt, {"over twee weken"}, {}},
        {"a blank recording date", "  ", {"over twee weken"}, {}},
        {"past the calendar: no reference, no crash", "15 januari 2026",
         {"over 4294967295 weken, over 4294967296 dagen, over 4294967295 maanden"},
         {{"over 4294967295 maanden", "15 januari 2026"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(find_date_references(c.segments, c.recorded), c.expected);
    }
}

TEST(DateReferences, ReadingAndWritingDates)
{
    EXPECT_EQ(parse_date_reference("Woensdag 15 januari 2026, 14:00"), year_month_day{2026_y / 1 / 15});
    EXPECT_EQ(parse_date_reference("29 februari 2024"), year_month_day{2024_y / 2 / 29});
    EXPECT_EQ(parse_date_reference("29 februari 2025"), std::nullopt);
    EXPECT_EQ(parse_date_reference("geen datum"), std::nullopt);
    EXPECT_EQ(format_dutch_date(2026_y / 5 / 1), "1 mei 2026");
    EXPECT_EQ(format_dutch_date(2025_y / 12 / 31), "31 december 2025");
    EXPECT_EQ(number_word_value("\u00e9\u00e9n"), 1u);
    EXPECT_EQ(number_word_value("twaalf"), 12u);
    // The lookup does not fold case, so mixed-case text has to be lowered before the call.
    EXPECT_EQ(number_word_value("Twee"), std::nullopt);
    EXPECT_EQ(add_calendar_months(2024_y / 1 / 31, 1), year_month_day{2024_y / 2 / 29});
    // Thirteen months from januari 2025 pass the year end into februari 2026, which has 28 days,
    // so day 31 is clamped.
    EXPECT_EQ(add_calendar_months(2025_y / 1 / 31, 13), year_month_day{2026_y / 2 / 28});
    EXPECT_EQ(add_calendar_months(2025_y / 3 / 31, -1), year_month_day{2025_y / 2 / 28});
}

TEST(DateReferences, DecimalNumbers)
{
    EXPECT_EQ(parse_u32("+15"), 15u);
    EXPECT_EQ(parse_u32("4294967295"), 4294967295u);
    EXPECT_EQ(parse_u32("4294967296"), std::nullopt);
    EXPECT_EQ(parse_u32("-1"), std::nullopt);
    EXPECT_EQ(parse_u32(""), std::nullopt);
    EXPECT_EQ(parse_u32("+"), std::nullopt);
    // Written as a subtraction because 2147483648 does not fit a 32-bit int and the expected value
    // has to stay an int.
    EXPECT_EQ(parse_i32("-2147483648"), -2147483647 - 1);
    EXPECT_EQ(parse_i32("2147483648"), std::nullopt);
    EXPECT_EQ(parse_i32("+2026"), 2026);
    EXPECT_EQ(parse_u32("1a"), std::nullopt);
}

} // namespace
} // namespace scribolant::summarization
