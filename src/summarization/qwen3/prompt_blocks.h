#pragma once
// The Dutch building blocks of the minutes prompts: which sections of the
// minutes are asked for, the JSON key lists, the rules per section, the
// recording-date block with its date references, the word-list block and the
// user's own instructions. Every text is fixed; the section flags decide
// which lines are present. Pure functions.

#include "summarization/date_references/date_references.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::summarization {

// `summarySections` as the page sends it: section name -> wanted.
using SectionMap = std::map<std::string, bool>;

struct SectionFlags {
    bool summary = true;
    bool themas = true;
    bool decisions = true;
    bool action_items = true;
    bool casuistiek = false;
    bool attention_points = false;
    bool open_questions = false;

    bool operator==(const SectionFlags&) const = default;
};

// No map, or an empty one: the defaults. Otherwise each known key (exact
// case) sets its flag; missing keys keep their default, others are ignored.
SectionFlags selected_sections(const std::optional<SectionMap>& sections);

std::string json_keys_single(const SectionFlags& flags);
std::string json_keys_chunk(const SectionFlags& flags);  // also the batch reduce
std::string json_keys_final(const SectionFlags& flags);

std::string single_section_rules(const SectionFlags& flags, const std::optional<std::string>& recording_date,
                                 const std::vector<DateReference>& references);
std::string chunk_section_rules(const SectionFlags& flags, const std::optional<std::string>& recording_date,
                                const std::vector<DateReference>& references);
std::string reduce_section_rules(const SectionFlags& flags);
std::string batch_reduce_rules(const SectionFlags& flags);

// Empty without a (non-blank) recording date.
std::string recording_date_block(const std::optional<std::string>& recording_date,
                                 const std::vector<DateReference>& references);
// Empty without terms; the terms are inserted as given.
std::string glossary_block(const std::optional<std::vector<std::string>>& terms);
// Empty when the instructions are absent or blank; otherwise trimmed.
std::string extra_instructions_block(const std::optional<std::string>& instructions);

extern const char* const kSpeakerLineLong;
extern const char* const kSpeakerLineShort;
// Empty unless action items are asked for.
std::string completeness_block(const SectionFlags& flags);

} // namespace scribolant::summarization
