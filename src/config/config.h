#pragma once
// config.json in the configuration folder: the summarization settings chosen
// in the setup wizard and whether the setup was completed. Plain JSON,
// replaced whole through the atomic writer so that an interrupted save
// leaves the previous file readable.

#include "common/json/json.h"
#include "common/result.h"
#include "summarization/settings/settings.h"

#include <filesystem>
#include <optional>
#include <string>

namespace scribolant::config {

inline constexpr std::string_view config_file_name = "config.json";

struct AppConfig {
    std::optional<summarization::SummarizationConfig> summarization;  // `summarization`
    bool setup_completed = false;                                     // `setupCompleted`

    bool operator==(const AppConfig&) const = default;
};

// An object ("setupCompleted" required, unknown keys skipped, repeats
// refused) or the array [summarization, setupCompleted].
json::Read<AppConfig> read_app_config(const json::Node& node);
// Pretty, "summarization" (an object or null) then "setupCompleted".
std::string write_app_config(const AppConfig& config);

// "<config folder>/config.json", or "Failed to resolve config directory".
// Creates nothing.
Result<std::filesystem::path, std::string> app_config_path();

// The defaults when the file does not exist; "Failed to read config: ..." or
// "Failed to parse config: ..." otherwise.
Result<AppConfig, std::string> load_app_config();

// Stores the settings and marks the setup completed. Fails, touching
// nothing, when the current file cannot be loaded.
Status<std::string> save_summarization_settings(const summarization::SummarizationConfig& settings);

// Trims the text (Unicode white space), creates that folder and its parents,
// and gives it back when it is a folder afterwards.
std::optional<std::filesystem::path> ensure_parent_dir(const std::optional<std::string>& directory);

} // namespace scribolant::config
