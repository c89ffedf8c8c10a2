#pragma once
// Gathering decisions and action items from the answers of a map phase, one
// answer per transcript chunk. Unlike the strict record reading these never
// fail: an element that does not fit is left out on its own.
//
// Answers come parsed (json::parse); an answer that was not valid JSON is
// passed as a null node. Only the Dutch members `besluiten` and
// `actiepunten` are looked at.

#include "summarization/types/types.h"

#include <string>
#include <string_view>
#include <vector>

namespace scribolant::summarization {

// The string elements of every answer's `besluiten` array, in order,
// unchanged and not de-duplicated.
std::vector<std::string> collect_besluiten(const std::vector<json::Node>& answers);

// Every element of every answer's `actiepunten` array that reads as an
// action item, normalised, in order. May grow rejected_owner_names().
std::vector<RawActionItem> parse_action_items_lenient(const std::vector<json::Node>& answers);

// The answer without its `besluiten` and `actiepunten` members, re-written
// compactly with object members in key order; text that is not valid JSON
// comes back unchanged.
std::string strip_besluiten_actiepunten(std::string_view answer);

} // namespace scribolant::summarization
