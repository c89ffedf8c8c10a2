#pragma once
// Merging decisions and action items that several transcript chunks report
// in slightly different words. Pure functions; no state.

#include "summarization/types/types.h"

#include <string>
#include <string_view>
#include <vector>

namespace scribolant::summarization {

// Inclusive lower bounds of text_similarity for a merge.
inline constexpr double text_merge_threshold = 0.75;
inline constexpr double action_item_merge_threshold = 0.70;

// One merge. For action items both texts read "[<owner>] <item>".
struct DedupMerge {
    std::string kept;
    std::string dropped;
    double similarity = 0.0;

    bool operator==(const DedupMerge&) const = default;
};

// The comparison form of a text, never stored: lower-cased, a leading
// number ("3.") and the phrase "wel een besluit:" dropped, punctuation
// turned into spaces, words joined by single spaces.
std::string dedup_normalize_text(std::string_view text);

// Jaccard index of the two texts' word sets after normalisation; 1.0 when
// both have no words.
double text_similarity(std::string_view a, std::string_view b);

// Whether a deadline text means there is none ("onbekend", "n.v.t.", ...).
bool is_empty_deadline(std::string_view deadline);

struct TextDedup {
    std::vector<std::string> kept;  // survivors in first-seen order
    std::vector<DedupMerge> merges;
};

struct ActionItemDedup {
    std::vector<RawActionItem> kept;  // survivors in first-seen order
    std::vector<DedupMerge> merges;
};

// Each new text merges into the first kept text it resembles enough.
TextDedup dedup_text_items(std::vector<std::string> texts);

// Like dedup_text_items, but only between items of the same owner (compared
// lower-cased); items without an owner are always kept. A merge may give the
// kept item the dropped item's deadline when the kept one has none.
ActionItemDedup dedup_action_items(std::vector<RawActionItem> items);

} // namespace scribolant::summarization
