#pragma once
// RFC 3339 time texts in UTC as the stored records write them:
// "2026-01-14T09:30:00.5+00:00" — the zero offset as "+00:00", a fraction
// only when it is not zero (3, 6 or 9 digits, the fewest that hold it).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant {

std::string rfc3339_utc(std::chrono::system_clock::time_point when);
// Any offset ("Z", "+02:00") and fraction; nothing when the text is no
// RFC 3339 date-time.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

} // namespace scribolant
