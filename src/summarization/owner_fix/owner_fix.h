#pragma once
// Brings the owners of the action items in line with the meeting's speakers:
// owner names written in another form ("spreker3", "jan  de vries") become
// the exact speaker name, and an item that begins with a speaker's name and
// a verb ("Jan stuurt de offerte") gets that speaker as owner.
//
// Runs in the caller's task, which owns the minutes; no locks.

#include "summarization/types/types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace scribolant::summarization {

// 'Spreker3', 'SPREKER   3' → "spreker 3"; 'Jan  de Vries' → "jan de vries".
std::string speaker_key(std::string_view text);

struct SpeakerNameIndex {
    std::unordered_set<std::string> exact;                  // trimmed names
    std::unordered_map<std::string, std::string> by_key;    // key → trimmed name, or ambiguous_key
    static constexpr std::string_view ambiguous = "ambiguous";
};

struct OwnerCorrection {
    std::string place;    // "action_items[<i>].owner"
    std::string written;  // the owner part as the model wrote it (trimmed)
    std::string speaker;  // the speaker name put in its place
    bool operator==(const OwnerCorrection&) const = default;
};

struct OwnerFixCounts {
    std::uint64_t onderwerp = 0;      // owners set from the item's subject
    std::uint64_t genoemde_naam = 0;  // owners set from the mentioned name
    std::uint64_t conflict = 0;       // items left alone: the two rules disagree
    bool operator==(const OwnerFixCounts&) const = default;
};

SpeakerNameIndex build_speaker_name_set(const std::vector<std::string>& speaker_names);
std::vector<OwnerCorrection> canonicalize_action_item_owners(const SpeakerNameIndex& index, MeetingSummary& minutes);
OwnerFixCounts fix_action_item_owners(MeetingSummary& minutes, const std::vector<std::string>& speaker_names);
// Not empty, not a speaker label, not "niemand genoemd".
bool is_nameable_owner(std::string_view text);

} // namespace scribolant::summarization
