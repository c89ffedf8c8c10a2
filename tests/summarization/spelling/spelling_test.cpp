/*
 * Runs a table of Dutch spelling corrections over summary text and pins what comes back. The first
 * two tests call correct_spelling and clean_decision on loose strings. The last one fills a
 * MeetingSummary and has apply_spelling_table change it in place, which brings both steps
 * together: decisions lose their prefix or disappear, and the other free text gets its words
 * replaced. Expected values are UTF-8, so a wrongly encoded table entry fails here too.
 */
#include "summarization/spelling/spelling.h"

#include <gtest/gtest.h>

namespace scribolant::summarization {
namespace {

TEST(Spelling, CorrectTable)
{
    const SpellingTable table = build_spelling_table();
    // The exact size is pinned, so adding or removing a table entry means changing this number as
    // well.
    ASSERT_EQ(table.size(), 18u);
    // Entries match whole words: "131 juni" stays although it contains "31 juni", and the accented
    // letter in front of "cooperatie" counts as part of the word. Case does not matter for
    // matching, and the result keeps the case of the first letter only, so "COORDINATOR" gives a
    // capital C followed by lower case.
    const std::pair<std::string, std::string> cases[] = {
        {"De Coordinator belt", "De Co\u00f6rdinator belt"},
        {"COORDINATOR", "Co\u00f6rdinator"},
        {"coordinator", "co\u00f6rdinator"},
        {"Cooperaties", "Co\u00f6peraties"},
        {"hcooperatie", "hcooperatie"},
        {"(cooperatie)", "(co\u00f6peratie)"},
        {"op 31 juni", "op 30 juni"},
        {"131 juni", "131 juni"},
        {"\u00e9cooperatie", "\u00e9cooperatie"},
        {"Financi\u00cbel en geupdate", "Financieel en ge\u00fcpdatet"},
        {"Huiswerkprotocol", "Thuiswerkprotocol"},
        {"", ""},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(correct_spelling(table, in), out) << in;
    // With an empty table the text passes through unchanged.
    EXPECT_EQ(correct_spelling({}, "coordinator"), "coordinator");
}

TEST(Spelling, Decisions)
{
    // nullopt tells the caller to drop the decision; leading blanks and letter case do not hide
    // the prefix.
    EXPECT_EQ(clean_decision("Geen besluit: uitgesteld"), std::nullopt);
    EXPECT_EQ(clean_decision("  GEEN BESLUIT: later"), std::nullopt);
    EXPECT_EQ(clean_decision("Wel een besluit: budget verhoogd"), "budget verhoogd");
    EXPECT_EQ(clean_decision("wel een besluit:budget"), "budget");
    // A prefix with nothing behind it is no reason to empty the decision: the input comes back
    // whole, outer blanks included.
    EXPECT_EQ(clean_decision("Wel een besluit:"), "Wel een besluit:");
    EXPECT_EQ(clean_decision("  Wel een besluit:   "), "  Wel een besluit:   ");
    EXPECT_EQ(clean_decision("  Budget verhoogd"), "  Budget verhoogd");
}

TEST(Spelling, EveryFreeTextButTheMetadata)
{
    MeetingSummary minutes;
    minutes.metadata.vergadering = "Overleg coordinatie";
    minutes.summary = "Over coordinatie";
    // Three decisions go in and two come out, because the first is dropped; indexes into this list
    // shift.
    minutes.decisions = {"Geen besluit: uitgesteld", "Wel een besluit: cooperatie gestart", "Coordinatie blijft"};
    minutes.action_items.push_back({"Coordineren", "coordinator", "31 juni", std::nullopt});
    minutes.themas.push_back({"Reintegratie", "geinteresseerd"});
    CasuistiekItem file{"geevalueerd", "geescaleerd", "geexporteerd", {}};
    // Inside free-form JSON, string values are corrected at any nesting shown here, while object
    // keys, numbers, booleans and null keep their value.
    file.actiepunten.push_back(json::Value::parse(R"({"coordinatie": [["coordinatie", 3, true, null]]})"));
    minutes.casuistiek.push_back(file);
    minutes.attention_points = {"geschonnen"};
    minutes.open_questions = {"geidentificeerd?"};

    apply_spelling_table(build_spelling_table(), minutes);
    EXPECT_EQ(minutes.metadata.vergadering, "Overleg coordinatie");
    EXPECT_EQ(minutes.summary, "Over co\u00f6rdinatie");
    EXPECT_EQ(minutes.decisions, (std::vector<std::string>{"co\u00f6peratie gestart", "Co\u00f6rdinatie blijft"}));
    EXPECT_EQ(minutes.action_items[0].item, "Co\u00f6rdineren");
    EXPECT_EQ(minutes.action_items[0].owner, "co\u00f6rdinator");
    EXPECT_EQ(minutes.action_items[0].deadline, "30 juni");
    EXPECT_EQ(minutes.themas[0].titel, "Re\u00efntegratie");
    EXPECT_EQ(minutes.themas[0].inhoud, "ge\u00efnteresseerd");
    EXPECT_EQ(minutes.casuistiek[0].dossier, "ge\u00ebvalueerd");
    EXPECT_EQ(minutes.casuistiek[0].kernvraag, "ge\u00ebscaleerd");
    EXPECT_EQ(minutes.casuistiek[0].strategie, "ge\u00ebxporteerd");
    EXPECT_EQ(minutes.casuistiek[0].actiepunten[0].dump(), "{\"coordinatie\":[[\"co\u00f6rdinatie\",3,true,null]]}");
    EXPECT_EQ(minutes.attention_points[0], "geschonken");
    EXPECT_EQ(minutes.open_questions[0], "ge\u00efdentificeerd?");
}

} // namespace
} // namespace scribolant::summarization
