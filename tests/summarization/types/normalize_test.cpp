/*
 * Pins how the owner of an action item is derived from the several fields a model may fill in. An
 * item is read from JSON and normalised into one owner text, while the raw speaker and name hints
 * are kept beside it as an attribution. The smaller suites test the building blocks of that
 * decision: recognising speaker labels, filtering person names and collecting entries without
 * duplicates. Names refused by the filter raise a shared counter, which the tests read before and
 * after each item.
 */
#include "summarization/types/normalize.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace scribolant::summarization {
namespace {

struct OwnerCase {
    const char* name;
    const char* item;  // one action item as the model writes it
    // nullopt means no owner information was given at all, or only nulls. Once a speaker or name
    // field holds something, even an empty list or a value of the wrong type, an item without a
    // usable owner gets "niet afgesproken" instead.
    std::optional<std::string> owner;
    // Attribution expected: nullopt for none.
    std::optional<OwnerAttribution> attribution;
    // Stays 0 for placeholders such as "Onbekend" and for blank names: these count as no name
    // given, not as a refused one.
    std::uint64_t rejected = 0;  // growth of rejected_owner_names
};

class OwnerPrecedence : public ::testing::TestWithParam<OwnerCase> {};

TEST_P(OwnerPrecedence, DerivesOneOwner)
{
    const OwnerCase& c = GetParam();
    auto node = json::parse(c.item);
    // Must stop the test on failure, since the node is dereferenced right after.
    ASSERT_TRUE(node.has_value()) << c.item;
    // Read immediately around the call, so that growth from earlier cases in the same process is
    // left out.
    const std::uint64_t before = rejected_owner_names();
    auto item = read_action_item(*node);
    const std::uint64_t after = rejected_owner_names();
    ASSERT_TRUE(item.has_value()) << item.error().text();
    EXPECT_EQ(item->owner, c.owner);
    // The attribution keeps the hints as written apart from outer blanks: "  spreker  007 " is
    // stored as "spreker  007" while the owner becomes "Spreker 007". Elements that are not text
    // are left out, but an empty text stays in the list.
    EXPECT_EQ(item->attribution, c.attribution);
    // Grows by one per refused name field, not per part: in "Spreker 1 en Jan" the mix of label
    // and name refuses the whole text once. "Jan,,Piet" is refused because one part between the
    // separators is empty.
    EXPECT_EQ(after - before, c.rejected);
}

using Names = std::vector<std::string>;

// With no name passed, the attribution has none; that differs from an empty name, which the blank
// "wie_naam" case expects.
OwnerAttribution attr(Names speakers, std::optional<std::string> name = std::nullopt)
{
    return OwnerAttribution{std::move(speakers), std::move(name)};
}

// The order of preference, strongest first: an explicit owner, even an empty one, which also
// leaves out the attribution; a person named among the speakers; an accepted "wie_naam"; speaker
// labels; labels found in "wie_naam"; and finally "niet afgesproken". So speakers ["Spreker 1"]
// with name "Jan" give "Jan", but with "jan" the name is refused and "Spreker 1" remains. Several
// owners are joined with " en " in the order first seen, and "Jan/JAN" folds into one "Jan"
// because both parts pass the filter before they are compared.
INSTANTIATE_TEST_SUITE_P(
    Cases, OwnerPrecedence,
    ::testing::Values(
        // An explicit owner is taken as written, placeholder or not.
        OwnerCase{"ExplicitOwnerNiemand", R"({"wat":"x","wie":"niemand","wie_sprekers":["Spreker 1"]})", "niemand",
                  std::nullopt},
        OwnerCase{"ExplicitEmptyOwner", R"({"wat":"x","owner":"","wie_naam":"Jan"})", "", std::nullopt},
        OwnerCase{"ExplicitVerantwoordelijke", R"({"wat":"x","verantwoordelijke":" Piet "})", " Piet ", std::nullopt},
        OwnerCase{"NothingGiven", R"({"wat":"x"})", std::nullopt, std::nullopt},
        OwnerCase{"BothNull", R"({"wat":"x","wie":null,"wie_sprekers":null,"wie_naam":null})", std::nullopt,
                  std::nullopt},
        OwnerCase{"EmptySpeakerList", R"({"wat":"x","wie_sprekers":[],"wie_naam":null})", "niet afgesproken",
                  attr({})},
        OwnerCase{"LabelsMergedCaseInsensitively", R"({"wat":"x","wie_sprekers":["spreker 2","SPREKER 2"]})",
                  "Spreker 2", attr({"spreker 2", "SPREKER 2"})},
        OwnerCase{"LabelsInFirstSeenOrder", R"({"wat":"x","wie_sprekers":["Spreker 2","Spreker 1"]})",
                  "Spreker 2 en Spreker 1", attr({"Spreker 2", "Spreker 1"})},
        OwnerCase{"LabelCanonicalForm", R"({"wat":"x","wie_sprekers":"  spreker  007 "})", "Spreker 007",
                  attr({"spreker  007"})},
        OwnerCase{"NiemandGenoemdThenName", R"({"wat":"x","wie_sprekers":"niemand genoemd","wie_naam":"Jan de Vries"})",
                  "Jan de Vries", attr({"niemand genoemd"}, "Jan de Vries")},
        OwnerCase{"NiemandGenoemdAnyAsciiCase", R"({"wat":"x","wie_sprekers":[" Niemand GENOEMD "]})",
                  "niet afgesproken", attr({"Niemand GENOEMD"})},
        OwnerCase{"MentionedNameBeatsLabels", R"({"wat":"x","wie_sprekers":["Spreker 1"],"wie_naam":"Jan"})", "Jan",
                  attr({"Spreker 1"}, "Jan")},
        OwnerCase{"LowerCaseNameRejected", R"({"wat":"x","wie_sprekers":["Spreker 1"],"wie_naam":"jan"})", "Spreker 1",
                  attr({"Spreker 1"}, "jan"), 1},
        OwnerCase{"NameAmongSpeakersWins", R"({"wat":"x","wie_sprekers":["Petra"],"wie_naam":"Jan"})", "Petra",
                  attr({"Petra"}, "Jan")},
        OwnerCase{"NamedSpeakerBeatsLabel", R"({"wat":"x","wie_sprekers":["Spreker 1","petra"]})", "petra",
                  attr({"Spreker 1", "petra"})},
        OwnerCase{"SpeakerTextNotSplit", R"({"wat":"x","wie_sprekers":"Jan en Piet"})", "Jan en Piet",
                  attr({"Jan en Piet"})},
        OwnerCase{"PlaceholderNameWithLabel", R"({"wat":"x","wie_sprekers":["Spreker 4"],"wie_naam":"Onbekend"})",
                  "Spreker 4", attr({"Spreker 4"}, "Onbekend")},
        OwnerCase{"PlaceholderNameAlone", R"({"wat":"x","wie_naam":" N.V.T. "})", "niet afgesproken",
                  attr({}, "N.V.T.")},
        OwnerCase{"EmptyName", R"({"wat":"x","wie_naam":"   "})", "niet afgesproken", attr({}, "")},
        OwnerCase{"LabelsFromName", R"({"wat":"x","wie_naam":"spreker 3 en spreker 1"})", "Spreker 3 en Spreker 1",
                  attr({}, "spreker 3 en spreker 1")},
        OwnerCase{"SpeakerLabelsBeatNameLabels", R"({"wat":"x","wie_sprekers":["Spreker 1"],"wie_naam":"Spreker 2"})",
                  "Spreker 1", attr({"Spreker 1"}, "Spreker 2")},
        OwnerCase{"LabelAndNameMixed", R"({"wat":"x","wie_naam":"Spreker 1 en Jan"})", "niet afgesproken",
                  attr({}, "Spreker 1 en Jan"), 1},
        OwnerCase{"LabelAndNameMixedWithSpeaker", R"({"wat":"x","wie_sprekers":"Spreker 2","wie_naam":"Spreker 1 en Jan"})",
                  "Spreker 2", attr({"Spreker 2"}, "Spreker 1 en Jan"), 1},
        OwnerCase{"NamesByComma", R"({"wat":"x","wie_naam":"Jan, Piet"})", "Jan en Piet", attr({}, "Jan, Piet")},
        OwnerCase{"NamesBySlash", R"({"wat":"x","wie_naam":"Jan/Piet"})", "Jan en Piet", attr({}, "Jan/Piet")},
        OwnerCase{"NamesByEn", R"({"wat":"x","wie_naam":"Jan en Piet"})", "Jan en Piet", attr({}, "Jan en Piet")},
        OwnerCase{"RepeatedNameOnce", R"({"wat":"x","wie_naam":"Jan en jan"})", "niet afgesproken",
                  attr({}, "Jan en jan"), 1},
        OwnerCase{"SameNameTwice", R"({"wat":"x","wie_naam":"Jan/JAN"})", "Jan", attr({}, "Jan/JAN")},
        OwnerCase{"TwoSeparatorsInARow", R"({"wat":"x","wie_naam":"Jan,,Piet"})", "niet afgesproken",
                  attr({}, "Jan,,Piet"), 1},
        OwnerCase{"SeparatorsWithBlankBetween", R"({"wat":"x","wie_naam":"Jan, /Piet"})", "niet afgesproken",
                  attr({}, "Jan, /Piet"), 1},
        OwnerCase{"NumbersAmongSpeakers", R"({"wat":"x","wie_sprekers":["Spreker 1",5,null," Spreker 2 ",""]})",
                  "Spreker 1 en Spreker 2", attr({"Spreker 1", "Spreker 2", ""})},
        OwnerCase{"SpeakersNotAList", R"({"wat":"x","wie_sprekers":5})", "niet afgesproken", attr({})},
        OwnerCase{"NameNotAText", R"({"wat":"x","wie_naam":["Jan"]})", "niet afgesproken", attr({})},
        OwnerCase{"CamelCaseKeys", R"({"item":"x","wieSprekers":["Spreker 1"],"wieNaam":"Jan van 't Hof"})",
                  "Jan van 't Hof", attr({"Spreker 1"}, "Jan van 't Hof")}),
    [](const ::testing::TestParamInfo<OwnerCase>& info) { return info.param.name; });

TEST(ActionItemNormalisation, DeadlineStaysAsWritten)
{
    // Fills the reading directly, which tests the normalisation without the JSON key handling in
    // front of it.
    ActionItemReading reading;
    reading.item = "x";
    // The same words serve as the fallback for an owner, but in a deadline they are passed on
    // untouched and not turned into an empty value.
    reading.deadline = "niet afgesproken";
    // A single text works as well as a list here.
    reading.wie_sprekers = json::Value("Spreker 1");
    const RawActionItem item = normalize_action_item(reading);
    EXPECT_EQ(item.deadline, "niet afgesproken");
    EXPECT_EQ(item.owner, "Spreker 1");
}

// Shared by the label and the name suites; the text doubles as the failure message, since these
// cases have no name of their own.
struct TextCase {
    const char* text;
    bool expected;
};

class SpeakerLabel : public ::testing::TestWithParam<TextCase> {};

TEST_P(SpeakerLabel, Recognised)
{
    EXPECT_EQ(is_speaker_label(GetParam().text), GetParam().expected) << GetParam().text;
}

// The word may have any letter case, and blanks around it or before the number are optional. The
// number must run to the end and consist of ASCII digits, so "3a", a written-out number and digits
// from another script fail, as does any word in front.
INSTANTIATE_TEST_SUITE_P(Cases, SpeakerLabel,
                         ::testing::Values(TextCase{"Spreker 3", true}, TextCase{"SPREKER 12", true},
                                           TextCase{"spreker3", true}, TextCase{"  spreker  007 ", true},
                                           TextCase{"Spreker", false}, TextCase{"Spreker ", false},
                                           TextCase{"Spreker 3a", false}, TextCase{"Spreker drie", false},
                                           TextCase{"Spreker \xd9\xa3", false},  // Arabic-Indic digit three
                                           TextCase{"De spreker 3", false}, TextCase{"", false}));

class NameFilter : public ::testing::TestWithParam<TextCase> {};

TEST_P(NameFilter, PassesOnlyPersonNames)
{
    EXPECT_EQ(passes_name_filter(GetParam().text), GetParam().expected) << GetParam().text;
}

// The first word must start with a capital, which may be non-ASCII. Lower-case particles such as
// "van der" are accepted between capitalised words but not at the start or the end, so "Jan van
// der Berg" passes and "Jan van der" fails. Another lower-case word, a digit or a bracket refuses
// the whole text, and "'t" is known with the plain apostrophe only.
INSTANTIATE_TEST_SUITE_P(Cases, NameFilter,
                         ::testing::Values(TextCase{"Jan", true}, TextCase{"Jan van der Berg", true},
                                           TextCase{"Anne-Marie", true}, TextCase{"Jan van 't Hof", true},
                                           TextCase{"Jan De Vries", true}, TextCase{"\xc3\x89mile", true},  // Émile
                                           TextCase{"Jan\tvan  Dam", true}, TextCase{"de Vries", false},
                                           TextCase{"Jan de", false}, TextCase{"Jan jansen", false},
                                           TextCase{"Jan (PM)", false}, TextCase{"Jan van der", false},
                                           TextCase{"Jan \xe2\x80\x99t Hof", false},  // typographic apostrophe
                                           TextCase{"Spreker 1", false}, TextCase{"1Jan", false},
                                           TextCase{"\xc3\xa9mile", false}, TextCase{"", false},
                                           TextCase{"   ", false}));

TEST(SpeakerEntries, AddOwnerEntryKeepsFirstSeenForms)
{
    // The vector is both the result and the memory for duplicates, so the order of these calls
    // matters. Labels are stored in canonical form, whereas a name keeps the spelling of its first
    // appearance: "Petra" stays when " PETRA" follows. A blank text adds nothing.
    std::vector<std::string> entries;
    normalize_speaker_label(entries, "  spreker 2 ");
    normalize_speaker_label(entries, "SPREKER 2");
    normalize_speaker_label(entries, "Petra");
    normalize_speaker_label(entries, " PETRA");
    normalize_speaker_label(entries, "   ");
    normalize_speaker_label(entries, "Spreker 10");
    EXPECT_EQ(entries, (std::vector<std::string>{"Spreker 2", "Petra", "Spreker 10"}));
}

TEST(SpeakerEntries, FullLowerCasingComparesNonAsciiNames)
{
    std::vector<std::string> entries;
    // The two forms differ in the second byte of their first letter, 0x89 against 0xa9.
    // Lower-casing ASCII letters alone would leave them unequal and give two entries.
    normalize_speaker_label(entries, "\xc3\x89LISE");  // ÉLISE
    normalize_speaker_label(entries, "\xc3\xa9lise");  // élise
    EXPECT_EQ(entries.size(), 1u);
}

} // namespace
} // namespace scribolant::summarization
