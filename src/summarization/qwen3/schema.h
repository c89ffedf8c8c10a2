#pragma once
// The structured-output schema of the minutes that the language-model
// server enforces on an answer: an object with the Dutch keys of the asked
// sections, where the persons of an action item can only be the
// transcript's speakers (or "niemand genoemd"). Compact JSON text, members
// in a fixed order; built anew per request.

#include "common/json/json.h"
#include "summarization/qwen3/prompt_blocks.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scribolant::summarization {

using SchemaProperties = std::vector<std::pair<std::string, std::string>>;  // name, node text

std::string schema_array(const std::string& item_node);
std::string schema_object(const SchemaProperties& properties);

enum class SchemaMetadata { Without, With };
enum class SchemaLists { Without, With };  // aandachtspunten, openstaande_vragen

SchemaProperties minutes_json_schema(const SectionFlags& flags, SchemaMetadata metadata, SchemaLists lists,
                                     const std::vector<std::string>& speaker_labels);

// A JSON string value holding the schema text (the server inserts its
// content unquoted). Single call: with metadata and the two lists; chunk
// call: without either.
json::Value minutes_schema_for_single(const std::optional<SectionMap>& sections,
                                      const std::vector<std::string>& speaker_labels);
json::Value minutes_schema_for_sections(const std::optional<SectionMap>& sections,
                                        const std::vector<std::string>& speaker_labels);

} // namespace scribolant::summarization
