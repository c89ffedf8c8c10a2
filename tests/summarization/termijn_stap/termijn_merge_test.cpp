/*
 * Covers how separately asked deadlines are laid over action items, matched purely by position.
 * The item texts are first read from a chunk answer in array order, and a list of deadlines is
 * later written back in that same order, either onto a finished summary or while merging the items
 * of several chunks. A list whose length differs from the number of items is ignored as a whole,
 * since its positions could not be trusted to line up. The merge tests also fix which deadline
 * survives when two chunks name the same item.
 */
#include "summarization/termijn_stap/termijn_merge.h"

#include <gtest/gtest.h>

using namespace scribolant;
using namespace scribolant::summarization;

namespace {

// A parse failure is reported through EXPECT, which does not stop the test, so a null node is
// returned to keep the caller running.
json::Node node(std::string_view text)
{
    auto parsed = json::parse(text);
    EXPECT_TRUE(parsed) << text;
    return parsed ? std::move(*parsed) : json::Node();
}

RawActionItem item(std::string text, std::optional<std::string> owner, std::optional<std::string> deadline)
{
    return RawActionItem{std::move(text), std::move(owner), std::move(deadline), std::nullopt};
}

} // namespace

TEST(TermijnMerge, ItemTextsFollowTheActionItemArray)
{
    using Texts = std::vector<std::string>;
    // An element without a readable "wat" still yields an empty string. Four elements therefore
    // give four texts, and the deadline for position 4 stays with the fourth item. A missing or
    // non-array list gives no texts.
    const struct {
        const char* answer;
        Texts expected;
    } cases[] = {
        {R"({"actiepunten":[{"wat":" Offerte sturen "},{"wat":7},"los",{"wie":"Jan"}]})",
         Texts{" Offerte sturen ", "", "", ""}},
        {R"({"actiepunten":{"wat":"x"}})", Texts{}},
        {R"({"besluiten":["a"]})", Texts{}},
        {R"([1,2])", Texts{}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(chunk_action_item_texts(node(c.answer)), c.expected) << c.answer;
}

TEST(TermijnMerge, ApplyWritesOnlyAnAnswerOfTheRightLength)
{
    MeetingSummary summary;
    summary.action_items = {item("Offerte sturen", "Jan", "morgen"), item("Zaal huren", std::nullopt, std::nullopt)};
    // A full copy, so that the comparison below catches a change to any compared field and not
    // just to the deadlines.
    const MeetingSummary before = summary;

    EXPECT_FALSE(apply_termijnen(summary, std::nullopt));
    // One deadline for two items: nothing is written, not even the first one.
    EXPECT_FALSE(apply_termijnen(summary, Termijnen{"vrijdag"}));
    EXPECT_EQ(summary, before);

    EXPECT_TRUE(apply_termijnen(summary, Termijnen{"niet afgesproken", "eind mei"}));
    EXPECT_EQ(summary.action_items[0].deadline, "niet afgesproken");
    EXPECT_EQ(summary.action_items[1].deadline, "eind mei");
    EXPECT_EQ(summary.action_items[0].owner, "Jan");
}

TEST(TermijnMerge, ChunkMerge)
{
    using Asked = std::optional<Termijnen>;
    // The two answers share item and owner and differ in "wanneer" alone, so the merge treats them
    // as duplicates and the cases can watch which deadline wins.
    const char* offerte_vrijdag = R"({"actiepunten":[{"wat":"Offerte sturen","wie":"Jan","wanneer":"vrijdag"}]})";
    const char* offerte_open = R"({"actiepunten":[{"wat":"Offerte sturen","wie":"Jan","wanneer":"onbekend"}]})";
    const struct {
        const char* name;
        std::vector<const char*> answers;
        // Runs parallel to answers: asked[i] holds the confirmed deadlines for chunk i, and
        // nullopt means there are none for it. In the first case the confirmed "niet afgesproken"
        // of chunk 0 holds against the "vrijdag" of chunk 1. When both chunks are confirmed, "niet
        // afgesproken" counts as empty and gives way to "eind mei".
        std::vector<Asked> asked;
        std::vector<RawActionItem> expected;
    } cases[] = {
        // The plain de-duplication would take the unconfirmed "vrijdag".
        {"confirmed first beats an unconfirmed duplicate",
         {offerte_open, offerte_vrijdag},
         {Termijnen{"niet afgesproken"}, std::nullopt},
         {item("Offerte sturen", "Jan", "niet afgesproken")}},
        {"confirmed duplicates merge by the empty-deadline rule",
         {offerte_vrijdag, offerte_vrijdag},
         {Termijnen{"niet afgesproken"}, Termijnen{"eind mei"}},
         {item("Offerte sturen", "Jan", "eind mei")}},
        {"unconfirmed first keeps the plain de-duplication",
         {offerte_open, offerte_vrijdag},
         {std::nullopt, Termijnen{"maandag"}},
         {item("Offerte sturen", "Jan", "maandag")}},
        {"count mismatch keeps the chunk's own deadlines",
         {offerte_vrijdag},
         {Termijnen{"maandag", "dinsdag"}},
         {item("Offerte sturen", "Jan", "vrijdag")}},
        {"another deadline key is replaced, the item kept",
         {R"({"actiepunten":[{"wat":"Zaal huren","wie":"Piet","deadline":"ooit"},{"wat":"Koffie","wie":"Piet"}]})"},
         {Termijnen{"1 juni", "niet afgesproken"}},
         {item("Zaal huren", "Piet", "1 juni"), item("Koffie", "Piet", "niet afgesproken")}},
        {"a chunk that was no JSON adds nothing",
         {"", offerte_vrijdag},
         {std::nullopt, Termijnen{"morgen"}},
         {item("Offerte sturen", "Jan", "morgen")}},
    };
    for (const auto& c : cases) {
        std::vector<json::Node> answers;
        // An empty string in the table stands for a chunk without valid JSON; it becomes a null
        // node, which keeps answers and asked at equal length.
        for (const char* text : c.answers)
            answers.push_back(*text ? node(text) : json::Node());
        EXPECT_EQ(merge_chunk_action_items(answers, c.asked), c.expected) << c.name;
    }
}
