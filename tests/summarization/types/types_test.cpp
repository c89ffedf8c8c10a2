#include "summarization/types/types.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <string>

namespace scribolant::summarization {
namespace {

std::string golden(const std::string& name)
{
    return testing::read_file(testing::source_dir() / "tests/summarization/types/golden" / name);
}

MeetingSummary read_ok(const std::string& text)
{
    auto summary = parse_meeting_summary(text);
    EXPECT_TRUE(summary.has_value()) << text << "\n" << (summary ? "" : summary.error().text());
    return summary ? *summary : MeetingSummary{};
}

// The same answer once in the model's Dutch keys, once in the written keys.
constexpr const char* dutch_answer = R"({
  "metadata": {"vergadering": "Teamoverleg", "datum": "3 maart 2025", "aanwezigen": ["Jan", "Petra"]},
  "kernsamenvatting": "Het budget is besproken.",
  "besluiten": ["Budget goedgekeurd"],
  "actiepunten": [
    {"wat": "Offerte aanvragen", "wie_sprekers": ["spreker 2"], "wie_naam": null, "wanneer": "vrijdag"},
    {"actie": "Notulen rondsturen", "wie": "Jan", "due": null}
  ],
  "themas": [{"titel": "Financien", "inhoud": "Budget 2025"}],
  "casuistiek": [{"dossier": "D-1", "kernvraag": "Wat nu?", "strategie": "Afwachten",
                  "actiepunten": ["bellen", {"wie": "Jan", "wat": "mailen"}]}],
  "aandachtspunten": ["Planning"],
  "openstaande_vragen": ["Wie betaalt?"],
  "generated_at": 1700000000
})";

constexpr const char* camel_answer = R"({
  "generatedAt": 1700000000,
  "openQuestions": ["Wie betaalt?"],
  "attentionPoints": ["Planning"],
  "casuistiek": [{"dossier": "D-1", "kernvraag": "Wat nu?", "strategie": "Afwachten",
                  "actiepunten": ["bellen", {"wat": "mailen", "wie": "Jan"}]}],
  "themas": [{"titel": "Financien", "inhoud": "Budget 2025"}],
  "actionItems": [
    {"item": "Offerte aanvragen", "wieSprekers": ["spreker 2"], "deadline": "vrijdag"},
    {"item": "Notulen rondsturen", "owner": "Jan"}
  ],
  "decisions": ["Budget goedgekeurd"],
  "summary": "Het budget is besproken.",
  "metadata": {"aanwezigen": ["Jan", "Petra"], "datum": "3 maart 2025", "vergadering": "Teamoverleg"}
})";

TEST(MeetingSummaryReading, DutchAndCamelCaseKeysReadAsTheSameRecord)
{
    const MeetingSummary dutch = read_ok(dutch_answer);
    const MeetingSummary camel = read_ok(camel_answer);
    EXPECT_EQ(dutch, camel);

    EXPECT_EQ(dutch.summary, "Het budget is besproken.");
    EXPECT_EQ(dutch.generated_at, 1700000000);
    ASSERT_EQ(dutch.action_items.size(), 2u);
    EXPECT_EQ(dutch.action_items[0].owner, "Spreker 2");
    EXPECT_EQ(dutch.action_items[0].deadline, "vrijdag");
    ASSERT_TRUE(dutch.action_items[0].attribution.has_value());
    EXPECT_EQ(dutch.action_items[0].attribution->wie_sprekers, std::vector<std::string>{"spreker 2"});
    EXPECT_EQ(dutch.action_items[1].owner, "Jan");
    EXPECT_FALSE(dutch.action_items[1].deadline.has_value());
    EXPECT_FALSE(dutch.action_items[1].attribution.has_value());
}

TEST(MeetingSummaryWriting, GoldenCompactFormInFieldOrder)
{
    const std::string written = write_meeting_summary(read_ok(dutch_answer));
    EXPECT_EQ(written, golden("meeting_summary.json"));
    EXPECT_EQ(written.find("null"), std::string::npos);
    // What is written reads back as the same record, minus the attribution,
    // which is never written.
    MeetingSummary again = read_ok(written);
    MeetingSummary expected = read_ok(dutch_answer);
    for (RawActionItem& item : expected.action_items)
        item.attribution.reset();
    EXPECT_EQ(again, expected);
}

TEST(MeetingSummaryWriting, EmptyObjectWritesAllNineKeys)
{
    const MeetingSummary summary = read_ok("{}");
    EXPECT_EQ(summary, MeetingSummary{});
    EXPECT_EQ(write_meeting_summary(summary),
              R"({"metadata":{"vergadering":"","datum":"","aanwezigen":[]},"summary":"","decisions":[],)"
              R"("actionItems":[],"themas":[],"casuistiek":[],"attentionPoints":[],"openQuestions":[],)"
              R"("generatedAt":0})");
}

TEST(MeetingSummaryWriting, ActionItemsLeaveAbsentOwnerAndDeadlineOut)
{
    std::vector<RawActionItem> items(3);
    items[0] = {"Offerte aanvragen", "Jan", "vrijdag", std::nullopt};
    items[1] = {"Zaal boeken", std::nullopt, "maandag", OwnerAttribution{{"Spreker 1"}, "Jan"}};
    items[2] = {"Bellen", std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(write_action_items(items), golden("action_items.json"));
    EXPECT_EQ(write_action_items({}), "[]");
}

TEST(MeetingSummaryWriting, CaseActionPointsKeepTheirValuesWithSortedKeys)
{
    const MeetingSummary summary = read_ok(R"({"casuistiek":[{"dossier":"d","kernvraag":"k","strategie":"s",
        "actiepunten":["tekst",3,1.5,null,true,{"z":1,"a":{"y":[{"d":1,"c":2}],"b":"x"},"z":2}]}]})");
    ASSERT_EQ(summary.casuistiek.size(), 1u);
    const std::string written = write_meeting_summary(summary);
    EXPECT_NE(written.find(R"("actiepunten":["tekst",3,1.5,null,true,{"a":{"b":"x","y":[{"c":2,"d":1}]},"z":2}])"),
              std::string::npos)
        << written;
}

TEST(MeetingSummaryWriting, SortKeysUsesByteOrder)
{
    json::Value value = json::Value::object();
    value["b"] = 1;
    value["\xc3\xa9"] = 2;  // é sorts after every ASCII key
    value["B"] = 3;
    value["a"] = json::Value::array({json::Value::object({{"y", 1}, {"x", 2}})});
    EXPECT_EQ(json::write(sort_keys(value), json::Style::Compact),
              "{\"B\":3,\"a\":[{\"x\":2,\"y\":1}],\"b\":1,\"\xc3\xa9\":2}");
}

struct ReadCase {
    const char* name;
    const char* text;
    const char* error;  // nullptr: reads
};

class MeetingSummaryReadCases : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MeetingSummaryReadCases, ReadsOrFailsWithTheReaderText)
{
    const ReadCase& c = GetParam();
    auto summary = parse_meeting_summary(c.text);
    if (c.error == nullptr) {
        EXPECT_TRUE(summary.has_value()) << (summary ? "" : summary.error().text());
    } else {
        ASSERT_FALSE(summary.has_value()) << c.text;
        EXPECT_EQ(summary.error().message, c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MeetingSummaryReadCases,
    ::testing::Values(
        ReadCase{"SummaryAndItsAlias", R"({"summary":"a","kernsamenvatting":"b"})", "duplicate field `summary`"},
        ReadCase{"DecisionsAndItsAlias", R"({"besluiten":[],"decisions":[]})", "duplicate field `decisions`"},
        ReadCase{"SameKeyTwice", R"({"themas":[],"themas":[]})", "duplicate field `themas`"},
        ReadCase{"GeneratedAtAndAlias", R"({"generated_at":1,"generatedAt":1})", "duplicate field `generatedAt`"},
        ReadCase{"ItemWatAndActie", R"({"actiepunten":[{"wat":"a","actie":"b"}]})", "duplicate field `item`"},
        ReadCase{"DeadlineAliases", R"({"actiepunten":[{"wat":"a","due":"x","deadline_of_voorwaarde":"y"}]})",
                 "duplicate field `deadline`"},
        ReadCase{"WieSprekersAliases", R"({"actiepunten":[{"wat":"a","wieSprekers":[],"wie_sprekers":null}]})",
                 "duplicate field `wieSprekers`"},
        ReadCase{"MetadataNull", R"({"metadata":null})", "invalid type: null, expected struct Metadata"},
        ReadCase{"MetadataEmpty", R"({"metadata":{}})", nullptr},
        ReadCase{"BesluitenNull", R"({"besluiten":null})", "invalid type: null, expected a sequence"},
        ReadCase{"DecisionNotText", R"({"besluiten":["a",1]})", "invalid type: integer `1`, expected a string"},
        ReadCase{"SummaryNull", R"({"summary":null})", "invalid type: null, expected a string"},
        ReadCase{"CapitalKeyIsUnknown", R"({"Summary":5,"Besluiten":null})", nullptr},
        ReadCase{"UnknownKeySkipped", R"({"extra":{"a":[1,{"b":null}]}})", nullptr},
        ReadCase{"OwnerArray", R"({"actiepunten":[{"wat":"a","wie":["Jan"]}]})",
                 "invalid type: sequence, expected a string"},
        ReadCase{"OwnerNull", R"({"actiepunten":[{"wat":"a","wie":null,"wanneer":null}]})", nullptr},
        ReadCase{"ItemMissing", R"({"actiepunten":[{"wie":"Jan"}]})", "missing field `item`"},
        ReadCase{"ItemNotObject", R"({"actiepunten":["doen"]})",
                 "invalid type: string \"doen\", expected struct RawActionItem"},
        ReadCase{"ItemEmptyArray", R"({"actiepunten":[[]]})",
                 "invalid length 0, expected struct RawActionItem with 5 elements"},
        ReadCase{"ItemArraySixValues", R"({"actiepunten":[["a",null,null,null,null,1]]})", "trailing characters"},
        ReadCase{"ThemeWithoutInhoud", R"({"themas":[{"titel":"t"}]})", "missing field `inhoud`"},
        ReadCase{"ThemeShortArray", R"({"themas":[["t"]]})", "invalid length 1, expected struct Thema with 2 elements"},
        ReadCase{"CaseShortArray", R"({"casuistiek":[["d","k"]]})",
                 "invalid length 2, expected struct CasuistiekItem with 4 elements"},
        ReadCase{"CaseWithoutActiepunten", R"({"casuistiek":[{"dossier":"d","kernvraag":"k","strategie":"s"}]})",
                 "missing field `actiepunten`"},
        ReadCase{"GeneratedAtNegative", R"({"generatedAt":-5})", nullptr},
        ReadCase{"GeneratedAtFraction", R"({"generatedAt":1.5})", "invalid type: floating point `1.5`, expected i64"},
        ReadCase{"GeneratedAtString", R"({"generatedAt":"5"})", "invalid type: string \"5\", expected i64"},
        ReadCase{"GeneratedAtTooLarge", R"({"generatedAt":9223372036854775808})",
                 "invalid value: integer `9223372036854775808`, expected i64"},
        ReadCase{"GeneratedAtLargest", R"({"generatedAt":9223372036854775807})", nullptr},
        ReadCase{"LineBreakAfterValue", "{}\n", nullptr},
        ReadCase{"TextAfterValue", "{} x", "trailing characters"},
        ReadCase{"NotARecord", "5", "invalid type: integer `5`, expected struct MeetingSummary"},
        ReadCase{"PositionalTooLong", R"([{},"",[],[],[],[],[],[],0,1])", "trailing characters"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

TEST(MeetingSummaryReading, DuplicateIsReportedAtTheRepeatedKey)
{
    auto summary = parse_meeting_summary("{\"summary\":\"a\",\n\"kernsamenvatting\":\"b\"}");
    ASSERT_FALSE(summary.has_value());
    EXPECT_EQ(summary.error().text(), "duplicate field `summary` at line 2 column 18");
}

TEST(MeetingSummaryReading, PositionalFormsFillFieldsInOrder)
{
    const MeetingSummary summary =
        read_ok(R"([["Overleg","1 mei 2025",["Jan"]],"Samenvatting",["Besluit"],[["Bellen",null,"vrijdag"]],[["T","I"]]])");
    EXPECT_EQ(summary.metadata, (Metadata{"Overleg", "1 mei 2025", {"Jan"}}));
    EXPECT_EQ(summary.summary, "Samenvatting");
    EXPECT_EQ(summary.decisions, std::vector<std::string>{"Besluit"});
    ASSERT_EQ(summary.action_items.size(), 1u);
    EXPECT_EQ(summary.action_items[0], (RawActionItem{"Bellen", std::nullopt, "vrijdag", std::nullopt}));
    EXPECT_EQ(summary.themas, std::vector<Thema>{(Thema{"T", "I"})});
    EXPECT_TRUE(summary.casuistiek.empty());
    EXPECT_EQ(summary.generated_at, 0);
}

TEST(ActionItemReading, OnlyWatReadsWithoutOwnerOrDeadline)
{
    auto node = json::parse(R"({"wat":"Zaal boeken"})");
    ASSERT_TRUE(node.has_value());
    auto item = read_action_item(*node);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(*item, (RawActionItem{"Zaal boeken", std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(write_action_items({*item}), R"([{"item":"Zaal boeken"}])");
}

TEST(ActionItemReading, ItemAndDeadlineAreKeptExactlyAsWritten)
{
    auto node = json::parse(R"({"item":"  Zaal boeken ","deadline":" niet afgesproken"})");
    ASSERT_TRUE(node.has_value());
    auto item = read_action_item(*node);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->item, "  Zaal boeken ");
    EXPECT_EQ(item->deadline, " niet afgesproken");
}

} // namespace
} // namespace scribolant::summarization
