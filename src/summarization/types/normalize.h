#pragma once
// Turning an action item as the model answers it into the stored item: one
// owner text from up to three sources, speaker labels in one form, and a
// mentioned name only when it looks like a person's name.
//
// Pure functions, safe on any thread; the only shared state is the counter
// of rejected names.

#include "summarization/types/types.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::summarization {

// Written when no source names an owner.
inline constexpr std::string_view fallback_owner = "niet afgesproken";
// Joins several owners into one text.
inline constexpr std::string_view owner_separator = " en ";

// "Spreker 3", "SPREKER 12", "spreker3"; not "Spreker", "Spreker 3a".
bool is_speaker_label(std::string_view text);

// The add-owner-entry step: trims the text, writes a speaker label as
// "Spreker <digits>", and appends it unless it is empty or already in the
// list (compared lower-cased). The list keeps first-seen forms in order.
void normalize_speaker_label(std::vector<std::string>& entries, std::string_view text);

// Whether one part of a mentioned name looks like a person's name: words
// begin with a capital, apart from name particles ("van", "de", "'t", ...)
// that a capitalised word follows.
bool passes_name_filter(std::string_view part);

// Cannot fail. A mentioned name refused by the name filter adds one to
// rejected_owner_names().
RawActionItem normalize_action_item(const ActionItemReading& reading);

// Mentioned names refused by the name filter in this process so far. Only
// grows; a summarization run reports its growth.
std::uint64_t rejected_owner_names();

} // namespace scribolant::summarization
