/*
 * Decides whether the notice is due by comparing the trimmed driver version with the one stored in
 * a small JSON marker, and hands out the fallback event. The due check trims, reads and, on a
 * mismatch, rewrites the marker. Reading folds every failure into "no marker", while writing
 * reports which step failed. The event shares nothing with the marker; its only state is the
 * atomic flag the caller passes in.
 */
#include "runtime_fallback/first_run_notice.h"

#include "common/diag.h"
#include "common/json/json.h"
#include "platform/file.h"
#include "platform/folders.h"

#include <fstream>
#include <sstream>
#include <system_error>

namespace scribolant::runtime_fallback {

namespace fs = std::filesystem;

std::string normalize_driver_version(std::string_view text)
{
    // A fixed set of characters, so the result does not depend on the locale: " 551.61\r\n" and
    // "551.61" compare equal.
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && space(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && space(text.back()))
        text.remove_suffix(1);
    return text.empty() ? std::string("none") : std::string(text);
}

Result<fs::path, std::string> first_run_notice_path()
{
    const fs::path dir = platform::config_dir();
    if (dir.empty())
        return Err_text("config-dir onbekend");
    return dir / "first_run_notice.json";
}

std::optional<FirstRunMarker> parse_first_run_marker(std::string_view text)
{
    auto node = json::parse(text);
    if (!node)
        return std::nullopt;
    auto record = json::Record::open(*node, "struct FirstRunMarker", {"driver_version"});
    if (!record)
        return std::nullopt;
    auto field = record->required("driver_version");
    if (!field)
        return std::nullopt;
    auto version = json::read_string(**field);
    if (!version)
        return std::nullopt;
    return FirstRunMarker{std::move(version).value()};
}

std::optional<FirstRunMarker> read_first_run_marker()
{
    auto path = first_run_notice_path();
    if (!path)
        return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::stringstream text;
    // An empty file sets the fail bit on `text`, not on `in`, so it reaches the parser as an empty
    // string.
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return parse_first_run_marker(text.str());
}

Status<std::string> write_first_run_marker(std::string_view driver_version)
{
    const fs::path path = TRY(first_run_notice_path());
    if (auto made = platform::ensure_dir(path.parent_path()); !made)
        return Err("mkdir faalde: " + made.error());
    json::Value marker = json::Value::object({{"driver_version", std::string(driver_version)}});
    const std::string bytes = json::write(marker, json::Style::Compact);
    // The old marker is emptied before the new bytes go in. One cut short is not valid JSON, so it
    // later reads as no marker.
    auto file = platform::File::create_truncate(path);
    if (!file)
        return Err("write faalde: " + platform::system_error_text(file.error()));
    if (auto written = file->write_all(bytes); !written)
        return Err("write faalde: " + platform::system_error_text(written.error()));
    // Closing is checked too, because a write error may surface only then.
    if (auto closed = file->close(); !closed)
        return Err("write faalde: " + platform::system_error_text(closed.error()));
    return Ok{};
}

bool first_run_notice_due(std::string_view raw_driver_version)
{
    const std::string driver = normalize_driver_version(raw_driver_version);
    const auto marker = read_first_run_marker();
    if (marker && marker->driver_version == driver)
        return false;
    (void)write_first_run_marker(driver);
    return true;
}

void emit_cpu_fallback_event(RuntimeFallbackState& state, bool fell_back, std::string_view session_id,
                             const std::function<void(std::string_view, std::string_view)>& emit)
{
    if (!fell_back)
        return;
    // exchange() sets the flag and returns its old value in one step, so of several threads
    // arriving together just one goes on. The flag is set even when `emit` is empty.
    if (state.cpu_fallback.exchange(true))
        return;
    diag::out("[WP-CF] CPU-fallback-melding (eenmalig) geëmit");
    if (emit)
        emit(cpu_fallback_event, session_id);
}

} // namespace scribolant::runtime_fallback
