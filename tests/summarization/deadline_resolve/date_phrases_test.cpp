/*
 * Checks the scanner that finds day and month phrases in free Dutch text, with or without a year,
 * and returns them in text order. Day ranges are recognised by a separate pattern, because the
 * scan reports just the day next to the month. The vocabulary test fixes the pattern pieces and
 * the lookups from word to number.
 */
#include "summarization/deadline_resolve/date_phrases.h"

#include <gtest/gtest.h>

namespace scribolant::summarization {
namespace {

TEST(DatePhrases, ScanTable)
{
    struct Case {
        std::string text;
        std::vector<DatePhrase> expected;
    };
    // Fields are the year-given flag, year, day and month; a phrase without a year has false and 0
    // in the first two.
    const DatePhrase march15{true, 2026, 15, 3};
    // Scanning does not check the calendar: "45 maart" and "31-02-2026" come back as read, so a
    // caller has to validate them. Repeated dates are not merged either.
    const std::vector<Case> cases = {
        {"uiterlijk 15 maart", {{false, 0, 15, 3}}},
        {"vrijdag 15 mrt. 2026", {march15}},
        {"15 maart, 2026", {march15}},
        {"tweeëntwintig april", {{false, 0, 22, 4}}},
        {"Tweeentwintig April", {{false, 0, 22, 4}}},
        {"één mei", {{false, 0, 1, 5}}},
        {"15-03-2026", {march15}},
        {"15/3/2026", {march15}},
        {"15.03.2026", {march15}},
        {"2026-03-15", {march15}},
        {"31-02-2026", {{true, 2026, 31, 2}}},
        {"45 maart", {{false, 0, 45, 3}}},
        {"12 of 13 maart", {{false, 0, 13, 3}}},
        {"maart", {}},
        {"eind maart", {}},
        {"15e maart", {}},
        {"2 januari en 15-3-2026", {{false, 0, 2, 1}, march15}},
        {"20 januari 2026 en 20 januari 2026", {{true, 2026, 20, 1}, {true, 2026, 20, 1}}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(scan_date_phrases(c.text), c.expected) << c.text;
}

TEST(DatePhrases, DayRanges)
{
    for (const char* range : {"12 of 13 maart", "12-15 maart", "12 \u2013 15 maart", "12 t/m 15 mei", "drie tot en met vijf juni",
                              "19 of 20 januari", "12, 13 maart"})
        EXPECT_TRUE(day_range_pattern().is_match(range)) << range;
    for (const char* single : {"15 maart", "vrijdag 15 maart", "15-03-2026"})
        EXPECT_FALSE(day_range_pattern().is_match(single)) << single;
}

TEST(DatePhrases, Vocabulary)
{
    EXPECT_TRUE(date_day_alternation().starts_with(
        "\\d{1,2}|[e\u00e9\u00eb][e\u00e9\u00eb]n|tw[e\u00e9\u00eb][e\u00e9\u00eb]|dri[e\u00e9\u00eb]|vi[e\u00e9\u00eb]r|vijf|z[e\u00e9\u00eb]s|"))
        << date_day_alternation();
    // The order matters where the first fitting branch wins: "febr" stands before "feb" and "sept"
    // before "sep", or the short form would match and leave a letter behind.
    EXPECT_EQ(date_month_alternation(), "januari|februari|maart|april|mei|juni|juli|augustus|september|oktober|november|"
                                        "december|jan|febr|feb|mrt|apr|jun|jul|aug|sept|sep|okt|nov|dec");
    EXPECT_EQ(dutch_day_number("+7"), 7u);
    // Two digits are accepted up to 99; this lookup does not limit the day to 31.
    EXPECT_EQ(dutch_day_number("99"), 99u);
    EXPECT_EQ(dutch_day_number("E\u00c9NENDERTIG"), 31u);
    EXPECT_EQ(dutch_day_number("nul"), std::nullopt);
    EXPECT_EQ(dutch_month_number("Sept"), 9u);
    EXPECT_EQ(dutch_month_number("MEI"), 5u);
    EXPECT_EQ(dutch_month_number("ma"), std::nullopt);
}

} // namespace
} // namespace scribolant::summarization
