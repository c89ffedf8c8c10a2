/*
 * Pins down how the owner of an action item is settled from the meeting's speaker list. Names are
 * compared through a key that ignores case and spacing. One pass rewrites an owner to the list's
 * spelling and reports each change; another sets the owner from the item's own text or from a name
 * mentioned with it, and counts what it did. Each table row runs on fresh minutes with a single
 * item, so no row sees another's result.
 */
#include "summarization/owner_fix/owner_fix.h"

#include <gtest/gtest.h>

namespace scribolant::summarization {
namespace {

MeetingSummary with_items(std::vector<RawActionItem> items)
{
    MeetingSummary minutes;
    minutes.action_items = std::move(items);
    return minutes;
}

TEST(OwnerFix, SpeakerKeys)
{
    for (const char* label : {"Spreker3", "SPREKER   3", "spreker 3"})
        EXPECT_EQ(speaker_key(label), "spreker 3") << label;
    // A tab counts as white space, and a run of it shrinks to one space. Only the exact word
    // "spreker" directly before a number gets a space put in: the plural and the bare word come
    // out merely in lower case.
    EXPECT_EQ(speaker_key("Jan  de\tVries"), "jan de vries");
    EXPECT_EQ(speaker_key("Sprekers 3"), "sprekers 3");
    EXPECT_EQ(speaker_key("spreker"), "spreker");
    EXPECT_EQ(speaker_key("Spreker 3a"), "spreker 3a");
}

TEST(OwnerFix, CanonicalOwnerNames)
{
    struct Case {
        std::vector<std::string> speakers;
        std::string owner, expected;
        std::vector<OwnerCorrection> corrections;
    };
    // An owner is split at " en " and each part is looked up by itself, so the first row yields
    // two corrections for one field. "Jan" and "jan" share a key, which makes that key ambiguous:
    // the owner then stays as written. An owner without a match keeps even its outer spaces.
    const std::vector<Case> cases = {
        {{"Jan de Vries", "Spreker 2"},
         "jan  de vries en spreker2",
         "Jan de Vries en Spreker 2",
         {{"action_items[0].owner", "jan  de vries", "Jan de Vries"}, {"action_items[0].owner", "spreker2", "Spreker 2"}}},
        {{"Jan", "jan"}, "JAN", "JAN", {}},
        {{"Jan", "jan"}, "Jan", "Jan", {}},
        {{"Jan"}, "Piet", "Piet", {}},
        {{"Jan"}, "  Piet ", "  Piet ", {}},
        {{}, "spreker 1", "spreker 1", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.owner);
        MeetingSummary minutes = with_items({{"Iets", c.owner, std::nullopt, std::nullopt}});
        // The call changes the minutes in place and returns the corrections, whose old text keeps
        // the double space of the input.
        EXPECT_EQ(canonicalize_action_item_owners(build_speaker_name_set(c.speakers), minutes), c.corrections);
        EXPECT_EQ(minutes.action_items[0].owner, c.expected);
    }
}

TEST(OwnerFix, OwnersFromSubjectAndMentionedName)
{
    struct Case {
        std::string name;
        std::vector<std::string> speakers;
        RawActionItem item;
        std::optional<std::string> owner;
        // In order: owners taken from the subject, owners taken from the mentioned name, and items
        // where the two disagree and the owner is left alone.
        OwnerFixCounts counts;
    };
    // Lower case on purpose: the row that takes this name expects "Piet", the spelling of the
    // speaker list.
    const OwnerAttribution piet{{"Jan"}, "piet"};
    // A subject is a speaker name at the start of the text followed by a space and a lower-case
    // word. "Jan de Vries stuurt" therefore fits "Jan" too, and the longer name has to win; in
    // "Jan Peters belt" the capital P already rules "Jan" out.
    const std::vector<Case> cases = {
        {"subject", {"Jan"}, {"Jan stuurt de offerte", "Piet", std::nullopt, std::nullopt}, "Jan", {1, 0, 0}},
        {"a longer name wins over a continued one", {"Jan", "Jan de Vries"},
         {"Jan de Vries stuurt het", std::nullopt, std::nullopt, std::nullopt}, "Jan de Vries", {1, 0, 0}},
        {"no space after the name", {"Jan"}, {"Jan: stuurt de offerte", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, {}},
        {"a capital next word", {"Jan"}, {"Jan Stuurt de offerte", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, {}},
        {"the name alone", {"Jan"}, {"Jan", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, {}},
        {"labels ignore case", {"spreker 2"}, {"Spreker 2 belt de klant", std::nullopt, std::nullopt, std::nullopt}, "spreker 2", {1, 0, 0}},
        {"a capitalised surname", {"Jan", "Jan Peters"}, {"Jan Peters belt terug", std::nullopt, std::nullopt, std::nullopt}, "Jan Peters", {1, 0, 0}},
        {"subject and another mentioned name", {"Jan", "Piet"}, {"Jan belt", "Kees", std::nullopt, piet}, "Kees", {0, 0, 1}},
        {"mentioned name only", {"Jan", "Piet"}, {"Offerte sturen", std::nullopt, std::nullopt, piet}, "Piet", {0, 1, 0}},
        {"mentioned name that is also a nameable speaker entry", {"Piet"},
         {"Offerte sturen", std::nullopt, std::nullopt, OwnerAttribution{{"Piet"}, "Piet"}}, std::nullopt, {}},
        {"only labels among the speakers mentioned", {"Piet"},
         {"Offerte sturen", std::nullopt, std::nullopt, OwnerAttribution{{"Spreker 1"}, "Piet"}}, std::nullopt, {}},
        {"already the owner", {"Jan"}, {"Jan stuurt het", "Jan", std::nullopt, std::nullopt}, "Jan", {}},
        {"nobody named is never a subject", {"niemand genoemd"}, {"niemand genoemd belt", std::nullopt, std::nullopt, std::nullopt}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MeetingSummary minutes = with_items({c.item});
        EXPECT_EQ(fix_action_item_owners(minutes, c.speakers), c.counts);
        EXPECT_EQ(minutes.action_items[0].owner, c.owner);
    }
}

TEST(OwnerFix, NameableOwners)
{
    EXPECT_TRUE(is_nameable_owner("Jan"));
    // An empty name, a numbered speaker label and the "nobody named" phrase in any case do not
    // count as a person.
    EXPECT_FALSE(is_nameable_owner(""));
    EXPECT_FALSE(is_nameable_owner("Spreker 4"));
    EXPECT_FALSE(is_nameable_owner("NIEMAND GENOEMD"));
}

} // namespace
} // namespace scribolant::summarization
