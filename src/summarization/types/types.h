#pragma once
// The minutes record of one meeting and its JSON forms.
//
// Written once, compactly, with camelCase keys in a fixed order. Read only
// from language-model answers, which use the compact Dutch keys the prompt
// asks for; those are accepted as aliases of the written keys, and a field
// given under two of its keys is refused. Every record may also come as a
// JSON array of its fields in declaration order.

#include "common/json/json.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::summarization {

struct Metadata {
    std::string vergadering;
    std::string datum;
    std::vector<std::string> aanwezigen;

    bool operator==(const Metadata&) const = default;
};

// The speaker data of an answer that named no owner, kept for the owner
// attribution pass. Never written.
struct OwnerAttribution {
    std::vector<std::string> wie_sprekers;
    std::optional<std::string> wie_naam;

    bool operator==(const OwnerAttribution&) const = default;
};

struct RawActionItem {
    std::string item;
    std::optional<std::string> owner;
    std::optional<std::string> deadline;
    std::optional<OwnerAttribution> attribution;

    bool operator==(const RawActionItem&) const = default;
};

struct Thema {
    std::string titel;
    std::string inhoud;

    bool operator==(const Thema&) const = default;
};

struct CasuistiekItem {
    std::string dossier;
    std::string kernvraag;
    std::string strategie;
    // Free values, kept as read; objects hold their members in ascending
    // byte order of their keys at every depth (also how they are written).
    std::vector<json::Value> actiepunten;

    bool operator==(const CasuistiekItem&) const = default;
};

struct MeetingSummary {
    Metadata metadata;
    std::string summary;
    std::vector<std::string> decisions;
    std::vector<RawActionItem> action_items;
    std::vector<Thema> themas;
    std::vector<CasuistiekItem> casuistiek;
    std::vector<std::string> attention_points;
    std::vector<std::string> open_questions;
    std::int64_t generated_at = 0;  // seconds since 1970-01-01 00:00 UTC; 0 when not stamped

    bool operator==(const MeetingSummary&) const = default;
};

// An action item as the model gives it, before normalisation
// (normalize_action_item). null and an absent key are the same: nullopt.
struct ActionItemReading {
    std::string item;
    std::optional<std::string> owner;
    std::optional<std::string> deadline;
    std::optional<json::Value> wie_sprekers;  // any JSON value but null
    std::optional<json::Value> wie_naam;      // any JSON value but null

    bool operator==(const ActionItemReading&) const = default;
};

// ---- reading ------------------------------------------------------------

// The whole answer text as one record; white space may follow the value,
// nothing else. The error names the field and the position in the text.
json::Read<MeetingSummary> parse_meeting_summary(std::string_view text);
json::Read<MeetingSummary> read_meeting_summary(const json::Node& node);

// One action item in its reading form, normalised at once.
json::Read<RawActionItem> read_action_item(const json::Node& node);
json::Read<ActionItemReading> read_action_item_form(const json::Node& node);

// ---- writing (cannot fail) ----------------------------------------------

json::Value meeting_summary_value(const MeetingSummary& summary);
std::string write_meeting_summary(const MeetingSummary& summary);  // compact

// `item`, then `owner` and `deadline` only when present; never null, and
// the attribution is never written.
json::Value action_item_value(const RawActionItem& item);
json::Value action_items_value(const std::vector<RawActionItem>& items);
std::string write_action_items(const std::vector<RawActionItem>& items);  // compact

// A copy with the members of every object, at every depth, in ascending
// byte order of their keys.
json::Value sort_keys(const json::Value& value);

} // namespace scribolant::summarization
