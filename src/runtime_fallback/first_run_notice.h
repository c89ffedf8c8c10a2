#pragma once
// The first-run notice (the first processing takes longer) is shown once,
// and again whenever the graphics driver changes; the marker
// "first_run_notice.json" in the roaming folder records the driver version
// for which it was last shown. The CPU-fallback event goes to the page at
// most once per process.

#include "common/result.h"
#include "runtime_fallback/runtime_fallback_state.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::runtime_fallback {

struct FirstRunMarker {
    std::string driver_version;
};

// Trimmed; "none" when nothing remains.
std::string normalize_driver_version(std::string_view text);

Result<std::filesystem::path, std::string> first_run_notice_path();
// None when the path, the file or its content is missing or invalid.
std::optional<FirstRunMarker> read_first_run_marker();
std::optional<FirstRunMarker> parse_first_run_marker(std::string_view text);
// Errors: "config-dir onbekend", "mkdir faalde: ...", "write faalde: ...".
Status<std::string> write_first_run_marker(std::string_view driver_version);

// True (and the marker rewritten) when no valid marker holds this driver
// version.
bool first_run_notice_due(std::string_view raw_driver_version);

inline constexpr std::string_view cpu_fallback_event = "pipeline:cpu-fallback";

// Emits {"session_id": id} through `emit` the first time a fell-back run
// reports in this process; later calls and calls with `fell_back` false do
// nothing.
void emit_cpu_fallback_event(RuntimeFallbackState& state, bool fell_back, std::string_view session_id,
                             const std::function<void(std::string_view event, std::string_view session_id)>& emit);

} // namespace scribolant::runtime_fallback
