#pragma once
// Corrects the words the language model keeps misspelling ("coordinatie",
// "geinteresseerd", "31 juni") in every free text of the finished minutes,
// drops decisions that say there was none and unwraps "wel een besluit:".
//
// Runs in the caller's task, which owns the minutes; no locks.

#include "summarization/types/types.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scribolant::summarization {

// Wrong form (lower case) → right form, in table order.
using SpellingTable = std::vector<std::pair<std::string, std::string>>;

SpellingTable build_spelling_table();
// Summary, decisions, action items, themes, case files (every JSON string
// of their action points, at any depth), attention points, open questions;
// never the metadata.
void apply_spelling_table(const SpellingTable& table, MeetingSummary& minutes);
// A wrong form counts only at the start of a word; the first letter keeps
// the case it had.
std::string correct_spelling(const SpellingTable& table, std::string_view text);
// Nothing when the decision is to be dropped ("Geen besluit: …").
std::optional<std::string> clean_decision(std::string_view decision);

} // namespace scribolant::summarization
