#pragma once
// Whether the maker announced a newer version: a GET of <base>/version.json
// (the feedback client's base), no redirects, a body of at most 16 KiB, 3 s
// for the start-up check and 10 s for a manual one. It only reports; every
// network or format problem is "failed" with one warning line.

#include "common/json/json.h"
#include "common/result.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::version {

using Version = std::array<std::uint32_t, 3>;

enum class UpdateTrigger { Startup, StartupDisabled, Manual };

struct UpdateCheckResult {
    std::string status;  // "update-available", "up-to-date", "failed", "skipped"
    std::string announced;
    std::optional<std::string> text;
};

std::optional<Version> parse_version(std::string_view text);
std::optional<std::string> sanitize_announcement_text(const json::Node* value);

// The trigger record: {"kind":"startup","enabled":bool} or {"kind":"manual"}.
json::Read<UpdateTrigger> read_update_trigger(const json::Node& node);

// After the sign-in gate.
UpdateCheckResult check_for_update(UpdateTrigger trigger);
json::Value update_check_value(const UpdateCheckResult& result);

} // namespace scribolant::version
