/*
 * Checks how near-duplicate texts and action items are merged. Texts are first brought to a
 * comparison form, then compared by the words they share, and a new entry is dropped when it is
 * close enough to one already kept. The first kept match wins, even if a later one is closer, and
 * the order of the kept entries does not change. Action items also need the same owner and have a
 * lower threshold; a dropped item can still pass on its deadline. Each drop leaves a merge record
 * with the original wording.
 */
#include "summarization/dedup/dedup.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scribolant::summarization {
namespace {

using Texts = std::vector<std::string>;

struct NormalizeCase {
    const char* text;
    const char* normalized;
};

// The empty fixture just ties the parameter type to the suite; the rows arrive through
// INSTANTIATE_TEST_SUITE_P.
class DedupNormalize : public ::testing::TestWithParam<NormalizeCase> {};

TEST_P(DedupNormalize, ComparisonForm)
{
    EXPECT_EQ(dedup_normalize_text(GetParam().text), GetParam().normalized) << GetParam().text;
}

// Leading digits go even without a full stop, so "12e punt" becomes "e punt", but a number inside
// the text stays. The "Wel een besluit:" opening is removed at the start or after a number, yet
// stays in the row with leading blanks and a small w. The dash literal is split before "drie"
// because a hex escape takes as many hex digits as follow, and "d" is one.
INSTANTIATE_TEST_SUITE_P(
    Cases, DedupNormalize,
    ::testing::Values(NormalizeCase{"3. Wel een besluit: Budget goedkeuren!", "budget goedkeuren"},
                      NormalizeCase{"budget  goedkeuren", "budget goedkeuren"},
                      NormalizeCase{"12e punt", "e punt"},
                      NormalizeCase{"  42 .Budget", "budget"},  // a full stop after a blank is punctuation
                      NormalizeCase{"  7.   Planning", "planning"},
                      NormalizeCase{"Punt 3 budget", "punt 3 budget"},
                      NormalizeCase{"  wel een besluit: budget", "wel een besluit budget"},
                      NormalizeCase{"Wel een besluit:budget", "budget"},
                      NormalizeCase{"\xc3\x89\xc3\xa9n/twee\xe2\x80\x94" "drie", "\xc3\xa9\xc3\xa9n twee drie"},  // Één/twee—drie
                      NormalizeCase{"Stap \xc2\xbd klaar", "stap \xc2\xbd klaar"},  // ½ is numeric
                      NormalizeCase{"...", ""}, NormalizeCase{"", ""}, NormalizeCase{"2.", ""}));

struct SimilarityCase {
    const char* a;
    const char* b;
    double similarity;
};

class TextSimilarity : public ::testing::TestWithParam<SimilarityCase> {};

// The score is the number of shared words divided by the number of words in either text. Words
// count once, so "a a b" and "a b b" are both the set {a, b} and score 1.0.
TEST_P(TextSimilarity, JaccardOfWordSets)
{
    EXPECT_DOUBLE_EQ(text_similarity(GetParam().a, GetParam().b), GetParam().similarity);
}

// Two texts that normalize to nothing count as equal, which also avoids dividing zero by zero; one
// empty text against a filled one scores 0.0.
INSTANTIATE_TEST_SUITE_P(Cases, TextSimilarity,
                         ::testing::Values(SimilarityCase{"", "", 1.0}, SimilarityCase{"!!", "", 1.0},
                                           SimilarityCase{"", "budget", 0.0},
                                           SimilarityCase{"Budget goedkeuren.", "budget goedkeuren", 1.0},
                                           SimilarityCase{"Offerte aanvragen bij leverancier",
                                                          "Offerte bij leverancier aanvragen", 1.0},
                                           SimilarityCase{"a a b", "a b b", 1.0}, SimilarityCase{"a b c", "a b c d", 0.75},
                                           SimilarityCase{"a b", "c d", 0.0}));

TEST(EmptyDeadline, SubstringTestOnTheLowerCasedText)
{
    // A marker may stand anywhere in the text, so "Onbekende datum" counts as empty. "nvt" lacks
    // the full stops and does not. Three blanks are not empty here, although "" is, and the
    // deadline merge below depends on that.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"", true},           {"onbekend", true},        {"Onbekende datum", true}, {"n.v.t.", true},
        {"N.V.T", true},      {"Geen deadline", true},   {"NIET AFGESPROKEN", true}, {"   ", false},
        {"vrijdag", false},   {"nvt", false},            {"eind maart", false},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(is_empty_deadline(text), expected) << '"' << text << '"';
}

// Texts on both sides of each threshold, built from words so the Jaccard
// index is exact: shared / (in either).
struct ThresholdCase {
    const char* name;
    const char* first;
    const char* second;
    bool merges;
};

class TextThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(TextThreshold, MergesFromSeventyFivePercent)
{
    const ThresholdCase& c = GetParam();
    // The first text is kept because there is nothing before it, so the outcome turns on the
    // second alone.
    const TextDedup result = dedup_text_items({c.first, c.second});
    if (c.merges) {
        EXPECT_EQ(result.kept, Texts{c.first});
        ASSERT_EQ(result.merges.size(), 1u);
        // The record holds both texts as given, not their comparison form.
        EXPECT_EQ(result.merges[0].kept, c.first);
        EXPECT_EQ(result.merges[0].dropped, c.second);
        EXPECT_DOUBLE_EQ(result.merges[0].similarity, text_similarity(c.first, c.second));
    } else {
        EXPECT_EQ(result.kept, (Texts{c.first, c.second}));
        EXPECT_TRUE(result.merges.empty());
    }
}

// The names given to the rows become part of the test name, so they must be unique and hold
// letters and digits without blanks.
INSTANTIATE_TEST_SUITE_P(
    Cases, TextThreshold,
    ::testing::Values(ThresholdCase{"ExactlyAt", "a b c", "a b c d", true},              // 3/4
                      ThresholdCase{"Above", "a b c d", "a b c d e", true},              // 4/5
                      ThresholdCase{"JustBelow", "a b c d e f g h", "a b c d e f g h i j k", false},  // 8/11
                      ThresholdCase{"WellBelow", "a b c", "a b c d e", false},           // 3/5
                      ThresholdCase{"TwoEmpty", "", "", true},
                      ThresholdCase{"EmptyAndText", "", "Budget", false}),
    [](const ::testing::TestParamInfo<ThresholdCase>& info) { return info.param.name; });

TEST(TextDedup, FirstMatchWinsAndOrderIsKept)
{
    // "Planning maken voor mei" shares 2 of 4 words with "Planning maken", 0.5, and is kept. The
    // last text then matches the second entry exactly and is dropped, and the merge records follow
    // the order of the drops.
    const TextDedup result = dedup_text_items({"Budget goedkeuren", "Planning maken", "budget goedkeuren!",
                                               "Planning maken voor mei", "Planning maken"});
    EXPECT_EQ(result.kept, (Texts{"Budget goedkeuren", "Planning maken", "Planning maken voor mei"}));
    ASSERT_EQ(result.merges.size(), 2u);
    EXPECT_EQ(result.merges[0], (DedupMerge{"Budget goedkeuren", "budget goedkeuren!", 1.0}));
    EXPECT_EQ(result.merges[1], (DedupMerge{"Planning maken", "Planning maken", 1.0}));
}

TEST(TextDedup, EarlierKeptTextWinsOverAMoreSimilarLaterOne)
{
    // "a b c d e" is 0.8 like the first kept text and 1.0 like the second.
    const TextDedup result = dedup_text_items({"a b c d", "a b c d e f", "a b c d e"});
    // The first two texts share 4 of 6 words, about 0.67, so both stay. The third scores 4/5 with
    // the first and 5/6 with the second; it goes to the first because the search stops at the
    // first score of at least 0.75.
    EXPECT_EQ(result.kept, (Texts{"a b c d", "a b c d e f"}));
    ASSERT_EQ(result.merges.size(), 1u);
    EXPECT_EQ(result.merges[0].kept, "a b c d");
}

// Builds an item without an attribution; the parameters are taken by value so they can be moved
// into it.
RawActionItem action(std::string text, std::optional<std::string> owner,
                     std::optional<std::string> deadline = std::nullopt)
{
    return RawActionItem{std::move(text), std::move(owner), std::move(deadline), std::nullopt};
}

struct ActionCase {
    const char* name;
    RawActionItem first;
    RawActionItem second;
    bool merges;
};

class ActionItemThreshold : public ::testing::TestWithParam<ActionCase> {};

TEST_P(ActionItemThreshold, MergesSameOwnerFromSeventyPercent)
{
    const ActionCase& c = GetParam();
    const ActionItemDedup result = dedup_action_items({c.first, c.second});
    // Whatever the outcome, an item is either kept or recorded as merged, so none is lost or
    // counted twice.
    EXPECT_EQ(result.kept.size() + result.merges.size(), 2u);
    if (c.merges) {
        EXPECT_EQ(result.kept, std::vector<RawActionItem>{c.first});
        ASSERT_EQ(result.merges.size(), 1u);
    } else {
        EXPECT_EQ(result.kept, (std::vector<RawActionItem>{c.first, c.second}));
    }
}

// Items merge from 0.70, against 0.75 for plain texts. In the first row the lists have 9 and 8
// words with 7 shared, so 9 + 8 - 7 = 10 in either. Owners are compared without regard to case,
// also for accented letters, but blanks count, so "Jan " is someone else. Without an owner on both
// sides there is no merge, even for equal texts, since the tasks could belong to different people.
INSTANTIATE_TEST_SUITE_P(
    Cases, ActionItemThreshold,
    ::testing::Values(
        // 7 shared of 10: exactly at the threshold.
        ActionCase{"ExactlyAt", action("a b c d e f g h i", "Jan"), action("a b c d e f g j", "Jan"), true},
        // 16 shared of 23 (0.696): just below.
        ActionCase{"JustBelow", action("a b c d e f g h i j k l m n o p q r s t", "Jan"),
                   action("a b c d e f g h i j k l m n o p u v w", "Jan"), false},
        // 3 of 4 would merge texts but still merges items (0.75 >= 0.70).
        ActionCase{"TextThresholdAbove", action("a b c", "Jan"), action("a b c d", "Jan"), true},
        ActionCase{"OwnerCaseIgnored", action("Offerte aanvragen", "Jan"), action("offerte aanvragen", "jan"), true},
        ActionCase{"NonAsciiOwnerCase", action("Bellen", "\xc3\x89lise"), action("Bellen", "\xc3\xa9lise"), true},
        ActionCase{"OtherOwner", action("Offerte aanvragen", "Jan"), action("Offerte aanvragen", "Piet"), false},
        ActionCase{"OwnerNotTrimmed", action("Offerte aanvragen", "Jan"), action("Offerte aanvragen", "Jan "), false},
        ActionCase{"JointOwnerDiffers", action("Offerte aanvragen", "Jan"),
                   action("Offerte aanvragen", "Piet en Jan"), false},
        ActionCase{"NeitherHasOwner", action("Offerte aanvragen", std::nullopt),
                   action("Offerte aanvragen", std::nullopt), false},
        ActionCase{"KeptHasNoOwner", action("Offerte aanvragen", std::nullopt), action("Offerte aanvragen", "Jan"),
                   false}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

TEST(ActionItemDedup, MergeRecordNamesOwnerAndItem)
{
    const ActionItemDedup result =
        dedup_action_items({action("Offerte aanvragen", "Jan"), action("offerte aanvragen.", "jan")});
    ASSERT_EQ(result.merges.size(), 1u);
    // The owner is put in brackets as each item spells it, so the record shows "[Jan]" and "[jan]"
    // although they matched.
    EXPECT_EQ(result.merges[0], (DedupMerge{"[Jan] Offerte aanvragen", "[jan] offerte aanvragen.", 1.0}));
}

struct DeadlineCase {
    std::optional<std::string> kept;
    std::optional<std::string> dropped;
    std::optional<std::string> result;
};

TEST(ActionItemDedup, DeadlineOfTheDroppedItemFillsAnEmptyOne)
{
    // The dropped deadline moves over only if the kept one is missing or empty by
    // is_empty_deadline and the dropped one is not. So "vrijdag" beats "maandag", and "onbekend"
    // is not traded for "geen deadline". The text is copied as it stands, blanks included.
    const std::vector<DeadlineCase> cases = {
        {"onbekend", "vrijdag", "vrijdag"},
        {"vrijdag", "maandag", "vrijdag"},
        {std::nullopt, "n.v.t.", std::nullopt},
        {std::nullopt, "eind maart", "eind maart"},
        {std::nullopt, std::nullopt, std::nullopt},
        {"", " Vrijdag 3 mei ", " Vrijdag 3 mei "},
        {"onbekend", "geen deadline", "onbekend"},
        {"Niet afgesproken", std::nullopt, "Niet afgesproken"},
        {"vrijdag", "", "vrijdag"},
        {std::nullopt, "   ", "   "},
    };
    for (const DeadlineCase& c : cases) {
        // Equal text and owner force a merge in each row, leaving the deadlines as the only
        // difference.
        const ActionItemDedup result =
            dedup_action_items({action("Zaal boeken", "Jan", c.kept), action("Zaal boeken", "Jan", c.dropped)});
        ASSERT_EQ(result.kept.size(), 1u);
        EXPECT_EQ(result.kept[0].deadline, c.result)
            << "kept " << c.kept.value_or("<none>") << ", dropped " << c.dropped.value_or("<none>");
    }
}

TEST(ActionItemDedup, KeptItemOtherwiseUnchanged)
{
    RawActionItem kept = action("Zaal boeken", "Spreker 1", "onbekend");
    kept.attribution = OwnerAttribution{{"Spreker 1"}, "Jan"};
    const ActionItemDedup result =
        dedup_action_items({kept, action("zaal boeken", "spreker 1", "vrijdag"), action("Bellen", std::nullopt)});
    ASSERT_EQ(result.kept.size(), 2u);
    // A copy with just the deadline changed, so comparing whole items also proves that the
    // attribution and the spelling of the kept item survive.
    RawActionItem expected = kept;
    expected.deadline = "vrijdag";
    EXPECT_EQ(result.kept[0], expected);
    EXPECT_EQ(result.kept[1].item, "Bellen");
}

TEST(ActionItemDedup, FirstKeptItemOfTheSameOwnerWins)
{
    const ActionItemDedup result = dedup_action_items({
        action("Zaal boeken voor mei", "Piet"),
        action("Zaal boeken", "Jan"),
        action("Zaal boeken voor mei", "Jan"),
        action("Zaal boeken voor mei", "JAN"),
        action("Zaal boeken", std::nullopt),
        action("Zaal boeken", std::nullopt),
    });
    // Piet's item does not absorb Jan's equal text, and the two items without an owner both stay.
    // Only the "JAN" item is dropped, into Jan's second entry.
    ASSERT_EQ(result.kept.size(), 5u);
    EXPECT_EQ(result.kept[0].owner, "Piet");
    EXPECT_EQ(result.kept[1].item, "Zaal boeken");
    EXPECT_EQ(result.kept[2].item, "Zaal boeken voor mei");  // 2 of 4 words like Jan's first item
    ASSERT_EQ(result.merges.size(), 1u);
    EXPECT_EQ(result.merges[0].kept, "[Jan] Zaal boeken voor mei");
    EXPECT_EQ(result.merges[0].dropped, "[JAN] Zaal boeken voor mei");
}

} // namespace
} // namespace scribolant::summarization
