/*
 * Reads decisions and action items out of model answers that may be partly or wholly malformed.
 * Each text is parsed on its own into a node, and the collectors then walk the nodes in order,
 * passing over what they cannot read instead of failing. Loss is limited to the smallest unit that
 * is unreadable: a whole answer if its JSON is broken, otherwise a single element. The last suite
 * covers the reverse step, in which both lists are taken out of an answer and the rest is written
 * compactly.
 */
#include "summarization/types/lenient.h"
#include "summarization/types/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scribolant::summarization {
namespace {

// As the map phase hands them over: a chunk answer that is not valid JSON
// becomes a null node.
std::vector<json::Node> answers(const std::vector<std::string>& texts)
{
    std::vector<json::Node> nodes;
    for (const std::string& text : texts) {
        auto node = json::parse(text);
        // The null node keeps the position of the broken answer, so the result has as many nodes
        // as there were texts.
        nodes.push_back(node ? *node : json::Node{});
    }
    return nodes;
}

std::vector<std::string> items_of(const std::vector<RawActionItem>& items)
{
    std::vector<std::string> texts;
    for (const RawActionItem& item : items)
        texts.push_back(item.item);
    return texts;
}

using Texts = std::vector<std::string>;

TEST(CollectBesluiten, KeepsTextElementsOnly)
{
    // Texts are kept with their blanks; the object and the number are left out without affecting
    // their neighbours.
    EXPECT_EQ(collect_besluiten(answers({R"({"besluiten":[" Budget ",{"tekst":"x"},"Planning",3]})"})),
              (Texts{" Budget ", "Planning"}));
}

TEST(CollectBesluiten, SkipsAnswersWithoutAnArray)
{
    // A text instead of a list, another key and a top-level array all add nothing. Repeated
    // decisions are kept, so removing duplicates is not done at this stage.
    EXPECT_EQ(collect_besluiten(answers({R"({"besluiten":"Budget"})", R"({"decisions":["A"]})", R"(["A"])",
                                         R"({"besluiten":["A","A"]})"})),
              (Texts{"A", "A"}));
}

TEST(LenientReading, InvalidAnswerBetweenTwoGoodOnes)
{
    // The middle answer is lost entirely, "B2" included, although its decisions list was already
    // complete: a broken text yields no partial node.
    const auto nodes = answers({
        R"({"besluiten":["B1"],"actiepunten":[{"wat":"A1","wie":"Jan"}]})",
        R"({"besluiten":["B2"],"actiepunten":[{"wat":"A2"})",  // cut off
        R"({"besluiten":["B3"],"actiepunten":[{"wat":"A3","wie":"Piet"}]})",
    });
    EXPECT_EQ(collect_besluiten(nodes), (Texts{"B1", "B3"}));
    EXPECT_EQ(items_of(parse_action_items_lenient(nodes)), (Texts{"A1", "A3"}));
}

TEST(LenientReading, DropsOnlyTheElementsThatDoNotRead)
{
    // Nine elements go in and two come out. "wat" and "item" are names for the same field, so
    // giving both makes an element unreadable, and a number as owner does as well. An array is
    // read by position: text first, then owner.
    const auto items = parse_action_items_lenient(answers({
        R"({"actiepunten":[
            "Zaal boeken",
            {"wie":"Jan"},
            {"wat":"a","item":"b"},
            {"wat":"Offerte","wie_sprekers":["spreker 1"],"wanneer":"vrijdag"},
            {"wat":"c","wie":5},
            null, 7, true,
            ["Bellen", "Piet"]
        ]})",
    }));
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].item, "Offerte");
    // The speaker label comes back in its canonical form, with a capital S.
    EXPECT_EQ(items[0].owner, "Spreker 1");
    EXPECT_EQ(items[0].deadline, "vrijdag");
    EXPECT_EQ(items[1], (RawActionItem{"Bellen", "Piet", std::nullopt, std::nullopt}));
}

TEST(LenientReading, SameKeyTwiceKeepsTheLastAsAParsedValueWould)
{
    // The literal same key twice is tolerated and the last value wins, unlike two different names
    // for one field, which drop the element.
    const auto items = parse_action_items_lenient(answers({R"({"actiepunten":[{"wat":"eerst","wat":"laatst"}]})"}));
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].item, "laatst");
}

TEST(LenientReading, OnlyDutchMemberNamesCount)
{
    EXPECT_TRUE(parse_action_items_lenient(answers({R"({"actionItems":[{"item":"a","owner":"Jan"}]})"})).empty());
    EXPECT_TRUE(parse_action_items_lenient(answers({R"({"actiepunten":{"wat":"a"}})"})).empty());
    EXPECT_TRUE(parse_action_items_lenient({}).empty());
}

TEST(LenientReading, RejectedNamesAreCounted)
{
    // The counter carries on across tests in the same process, so the difference is checked and
    // not the absolute value.
    const std::uint64_t before = rejected_owner_names();
    const auto items = parse_action_items_lenient(answers({R"({"actiepunten":[{"wat":"a","wie_naam":"jan"}]})"}));
    ASSERT_EQ(items.size(), 1u);
    // The refused name costs the item its owner, not its place in the list.
    EXPECT_EQ(items[0].owner, "niet afgesproken");
    EXPECT_EQ(rejected_owner_names() - before, 1u);
}

struct StripCase {
    // Becomes part of the test name, which googletest limits to letters, digits and underscores
    // and wants unique within the suite.
    const char* name;
    const char* answer;
    const char* stripped;
};

class StripBesluitenActiepunten : public ::testing::TestWithParam<StripCase> {};

TEST_P(StripBesluitenActiepunten, RewritesCompactly)
{
    EXPECT_EQ(strip_besluiten_actiepunten(GetParam().answer), GetParam().stripped);
}

// Keys are sorted at every depth, while 1.0 keeps its decimal. The two lists are removed from a
// top-level object only: in the array case "besluiten" stays and just the order changes. Text that
// does not parse is returned exactly as it came, spaces included.
INSTANTIATE_TEST_SUITE_P(
    Cases, StripBesluitenActiepunten,
    ::testing::Values(
        StripCase{"RemovesBothLists",
                  R"({"kernsamenvatting": "K", "besluiten": ["B"], "actiepunten": [{"wat": "A"}], "themas": []})",
                  R"({"kernsamenvatting":"K","themas":[]})"},
        StripCase{"SortsKeysAtEveryDepth", "{ \"z\": 1,\n \"a\": {\"y\": [ {\"d\": 1.0, \"c\": null} ], \"b\": true} }",
                  R"({"a":{"b":true,"y":[{"c":null,"d":1.0}]},"z":1})"},
        StripCase{"NotValidJson", R"({"kernsamenvatting": "K", "besluiten": ["B")",
                  R"({"kernsamenvatting": "K", "besluiten": ["B")"},
        StripCase{"NotAnObject", R"([ {"besluiten": 1, "b": 2, "a": 3} ])", R"([{"a":3,"b":2,"besluiten":1}])"},
        StripCase{"RepeatedKeyKeepsLast", R"({"besluiten":[],"themas":1,"themas":2})", R"({"themas":2})"},
        StripCase{"EmptyText", "", ""}),
    [](const ::testing::TestParamInfo<StripCase>& info) { return info.param.name; });

} // namespace
} // namespace scribolant::summarization
