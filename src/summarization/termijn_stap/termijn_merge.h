#pragma once
// Bringing the deadline answers into the minutes: the item texts put before
// the model, the answer written into a single-call record, and the chunk
// answers merged after the map phase's de-duplication. Pure functions.

#include "common/json/json.h"
#include "summarization/types/types.h"

#include <optional>
#include <string>
#include <vector>

namespace scribolant::summarization {

// One deadline text per action item, in item order.
using Termijnen = std::vector<std::string>;

// The "wat" text of one action-item element; empty when it is no string.
std::string action_item_wat_texts(const json::Node& element);

// One text per element of the answer's "actiepunten" array, in order; empty
// when that member is missing or not an array.
std::vector<std::string> chunk_action_item_texts(const json::Node& answer);

// Writes the answer's deadlines into the action items, in order, and returns
// true; with no answer, or one of another length, changes nothing.
bool apply_termijnen(MeetingSummary& summary, const std::optional<Termijnen>& termijnen);

// The chunks' action items, de-duplicated, where an item first reported by a
// chunk whose deadlines were asked takes only the asked deadlines of its
// duplicates. `answers` holds each chunk's parsed answer (null when it was no
// JSON); `termijnen` each chunk's deadline answer, both in chunk order. When
// the grouping does not line up with the plain de-duplication, that
// de-duplication is returned unchanged.
std::vector<RawActionItem> merge_chunk_action_items(const std::vector<json::Node>& answers,
                                                    const std::vector<std::optional<Termijnen>>& termijnen);

} // namespace scribolant::summarization
