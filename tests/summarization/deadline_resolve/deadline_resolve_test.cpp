/*
 * Runs the deadline pass over small meeting minutes and checks both the rewritten text and the
 * counters it returns. Relative phrases are counted from the recording date, while explicit dates
 * are held against the dates spoken in the transcript. That set is collected first, then handed to
 * resolve_action_item_deadlines, which changes the minutes in place. Text that yields no date
 * mostly ends as "onbekend", and blank deadlines stay as they are.
 */
#include "summarization/deadline_resolve/deadline_resolve.h"

#include <gtest/gtest.h>

namespace scribolant::summarization {
namespace {

// The spoken dates that explicit deadlines are held against. "20 januari" is found here and gets
// the year 2026 from the recording; "21 januari" is not and becomes "onbekend".
const std::vector<std::string> transcript = {"We spraken over 20 januari.", "En over 15-3-2026."};

// In the tables below each row sets exactly one of the first five counters. The last two tell how
// leftover text ended: eind_datum for an explicit date that was kept, eind_onbekend for text
// replaced by "onbekend". A row can therefore count twice, as "19 of 20 januari" does with herkend
// and eind_onbekend.
struct Counts {
    std::uint64_t herkend, niet_herkend, ongemoeid, onbekend, geen_referentie, eind_datum, eind_onbekend;
};

DeadlineStats stats_of(Counts c)
{
    // The braces fill by position, so this order has to follow the fields of DeadlineStats; a swap
    // would compile and mix up the counters.
    return {c.herkend, c.niet_herkend, c.ongemoeid, c.onbekend, c.geen_referentie, c.eind_datum, c.eind_onbekend};
}

struct Case {
    std::string deadline;
    std::string expected;
    Counts counts;
};

// Resolves one deadline as the pass does and checks the text and the counters.
void check(const std::vector<Case>& cases, const std::optional<std::string>& recorded)
{
    const TranscriptDateSet dates = collect_transcript_date_phrases(transcript);
    for (const Case& c : cases) {
        SCOPED_TRACE("'" + c.deadline + "' recorded " + recorded.value_or("(none)"));
        // Fresh minutes for each row keep the counters to a single deadline; the transcript dates
        // are shared because they depend on the transcript alone.
        MeetingSummary minutes;
        minutes.action_items.push_back({"Iets doen", std::nullopt, c.deadline, std::nullopt});
        const DeadlineStats stats = resolve_action_item_deadlines(minutes, recorded, dates);
        EXPECT_EQ(minutes.action_items[0].deadline, c.expected);
        // Comparing the printed form makes a failure show the counters by name.
        EXPECT_EQ(deadline_stats_text(stats), deadline_stats_text(stats_of(c.counts)));
    }
}

TEST(DeadlineResolution, WorkedExamplesOnWednesday14January2026)
{
    // herkend, niet_herkend, ongemoeid, onbekend, geen_referentie, eind_datum, eind_onbekend
    const Counts resolved{1, 0, 0, 0, 0, 0, 0};
    const Counts unrecognised{0, 1, 0, 0, 0, 0, 1};
    // The first step leaves such text alone, and the closing step then replaces it because it
    // holds no date.
    const Counts left_then_unknown{0, 0, 1, 0, 0, 0, 1};
    // A weekday means the next one after the recording, so "woensdag" said on a Wednesday is 21
    // januari and not the 14th. The end of the week is its Friday. Far offsets stop resolving: 522
    // weeks is 3654 days and gives a date, 523 weeks is 3661 days and does not. "over 10000 dagen"
    // has five digits, so it is not taken for a year and counts as niet_herkend.
    check(
        {
            {"vrijdag", "16 januari 2026", resolved},
            {"woensdag", "21 januari 2026", resolved},
            {"morgen", "15 januari 2026", resolved},
            {"overmorgen", "16 januari 2026", resolved},
            {"vandaag", "14 januari 2026", resolved},
            {"direct", "14 januari 2026", resolved},
            {"over twee weken", "28 januari 2026", resolved},
            {"binnen 2 weken", "28 januari 2026", resolved},
            {"binnen een week", "21 januari 2026", resolved},
            {"volgende week", "21 januari 2026", resolved},
            {"volgende maand", "14 februari 2026", resolved},
            {"eind van de week", "16 januari 2026", resolved},
            {"deze week", "16 januari 2026", resolved},
            {"eind van de maand", "31 januari 2026", resolved},
            {"eind deze maand", "31 januari 2026", resolved},
            {"deze maand", "onbekend", unrecognised},
            {"eind volgende maand", "onbekend", unrecognised},
            {"eind van de dag", "14 januari 2026", resolved},
            {"in de pauze", "14 januari 2026", resolved},
            {"direct na de vergadering", "14 januari 2026", resolved},
            {"a.s. vrijdag", "16 januari 2026", resolved},
            {"v\u00f3\u00f3r vrijdagmiddag", "16 januari 2026", resolved},
            {"morgenochtend", "15 januari 2026", resolved},
            // A four-digit number reads as a year and leaves the text alone.
            {"over 3660 dagen", "onbekend", left_then_unknown},
            {"over 3661 dagen", "onbekend", left_then_unknown},
            {"over 522 weken", "16 januari 2036", resolved},
            {"over 523 weken", "onbekend", unrecognised},
            {"over 10000 dagen", "onbekend", unrecognised},
            {"over 121 maanden", "onbekend", unrecognised},
            {"over 4294967295 weken", "onbekend", unrecognised},
            {"over 0 dagen", "onbekend", unrecognised},
            {"volgende week vrijdag", "onbekend", unrecognised},
            {"uiterlijk 20 januari", "20 januari 2026", {1, 0, 0, 0, 0, 1, 0}},
            {"20 januari.", "20 januari 2026", {1, 0, 0, 0, 0, 1, 0}},
            {"20 jan.", "20 januari 2026", {1, 0, 0, 0, 0, 1, 0}},
            {"  ", "  ", {0, 0, 1, 0, 0, 0, 0}},
            {"21 januari", "onbekend", {0, 0, 0, 1, 0, 0, 0}},
            {"20 januari 2025", "onbekend", {0, 0, 0, 1, 0, 0, 0}},
            {"15-03-2026", "15 maart 2026", {0, 0, 1, 0, 0, 1, 0}},
            {"19 of 20 januari", "onbekend", {1, 0, 0, 0, 0, 0, 1}},
            {"Niet afgesproken", "niet afgesproken", {0, 0, 1, 0, 0, 0, 0}},
            {"onbekend", "onbekend", {0, 0, 1, 0, 0, 0, 0}},
            {"z.s.m.", "onbekend", left_then_unknown},
            {"eind maart", "onbekend", left_then_unknown},
            {"Q2 2026", "onbekend", left_then_unknown},
        },
        "14 januari 2026");
}

TEST(DeadlineResolution, EndOfWeekCountsFromTheRecordingDay)
{
    check({{"eind van de week", "16 januari 2026", {1, 0, 0, 0, 0, 0, 0}}}, "vrijdag 16 januari 2026");
    // 17 januari 2026 is a Saturday, past that week's Friday, so the count goes on to the 23rd. A
    // recording on Friday itself, as above, keeps the same day.
    check({{"deze week", "23 januari 2026", {1, 0, 0, 0, 0, 0, 0}}}, "17 januari 2026");
}

TEST(DeadlineResolution, WithoutARecordingDate)
{
    // Only phrases that need a starting day are lost without one: "15-3-2026" carries its own year
    // and was spoken, so it is still rewritten in full.
    check(
        {
            {"volgende week", "onbekend", {0, 0, 0, 0, 1, 0, 1}},
            {"15-3-2026", "15 maart 2026", {0, 0, 0, 0, 1, 1, 0}},
        },
        std::nullopt);
    check({{"volgende week", "onbekend", {0, 0, 0, 0, 1, 0, 1}}}, "geen datum");
}

TEST(DeadlineResolution, ItemsAndCaseFilesAndMeetingDate)
{
    MeetingSummary minutes;
    minutes.action_items.push_back({"Zonder termijn", std::nullopt, std::nullopt, std::nullopt});
    minutes.action_items.push_back({"Met termijn", std::nullopt, "vrijdag", std::nullopt});
    CasuistiekItem file;
    // Only a string under "wanneer" in an object is resolved. The number 5 and the bare string
    // "vrijdag" have to come through untouched.
    file.actiepunten = {json::Value::object({{"wanneer", "morgen"}, {"wat", "bellen"}}),
                        json::Value::object({{"wanneer", 5}}), json::Value("vrijdag")};
    minutes.casuistiek.push_back(file);
    const DeadlineStats stats = resolve_action_item_deadlines(minutes, "14 januari 2026", {});
    EXPECT_EQ(minutes.action_items[0].deadline, std::nullopt);
    EXPECT_EQ(minutes.action_items[1].deadline, "16 januari 2026");
    EXPECT_EQ(minutes.casuistiek[0].actiepunten[0]["wanneer"], "15 januari 2026");
    EXPECT_EQ(minutes.casuistiek[0].actiepunten[1]["wanneer"], 5);
    EXPECT_EQ(minutes.casuistiek[0].actiepunten[2], "vrijdag");
    // One for the second action item and one for the first entry of the case file; a missing
    // deadline raises no counter.
    EXPECT_EQ(stats.herkend, 2u);
    EXPECT_EQ(deadline_stats_text(stats),
              "; termijnen: herkend=2 niet_herkend=0 ongemoeid=0 onbekend=0 geen_referentie=0 eind_datum=0 eind_onbekend=0");

    set_meeting_date(minutes, " 14 januari 2026 ");
    EXPECT_EQ(minutes.metadata.datum, "14 januari 2026");
    // A missing date clears the earlier value instead of leaving it in place.
    set_meeting_date(minutes, std::nullopt);
    EXPECT_EQ(minutes.metadata.datum, "");
}

TEST(DeadlineResolution, Tokens)
{
    // A part of the day is cut from the end of a word, so "vrijdagmiddag" can be looked up as
    // "vrijdag". Punctuation, slashes and hyphens separate words.
    EXPECT_EQ(deadline_tokens("vóór vrijdagmiddag, (morgenochtend)/zondagavond-x"),
              (std::vector<std::string>{"vóór", "vrijdag", "morgen", "zondag", "x"}));
    // The cut does not apply to "middag" alone, nor to "lunchmiddag".
    EXPECT_EQ(deadline_tokens("middag lunchmiddag"), (std::vector<std::string>{"middag", "lunchmiddag"}));
    EXPECT_EQ(dutch_weekday("zondag"), 6u);
    EXPECT_EQ(dutch_weekday("Zondag"), std::nullopt);
}

} // namespace
} // namespace scribolant::summarization
