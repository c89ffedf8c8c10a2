/*
 * Converts AppConfig to JSON and back, and moves it between memory and the configuration folder.
 * Loading goes from path to status, bytes, UTF-8 check, JSON tree and record, and stops with a
 * message at the first step that fails. Saving loads first, replaces the fields, then writes the
 * whole text, so nothing is cached here between calls. A separate helper prepares a folder named
 * by the caller.
 */
#include "config/config.h"

#include "atomic_file/atomic_file.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "platform/folders.h"

#include <exception>
#include <system_error>

namespace fs = std::filesystem;

namespace scribolant::config {

json::Read<AppConfig> read_app_config(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "struct AppConfig", {"summarization", "setupCompleted"}));
    AppConfig config;
    if (const json::Node* settings = record.optional("summarization"))
        config.summarization = TRY(summarization::summarization_entry_from_node(*settings));
    config.setup_completed = TRY(json::read_bool(*TRY(record.required("setupCompleted"))));
    return config;
}

std::string write_app_config(const AppConfig& config)
{
    json::Value value = json::Value::object();
    value["summarization"] = summarization::summarization_entry_value(config.summarization);
    value["setupCompleted"] = config.setup_completed;
    return json::write(value, json::Style::Pretty);
}

Result<fs::path, std::string> app_config_path()
{
    // Joining the name to an empty folder would give the relative path config.json, which resolves
    // against the working directory.
    const fs::path folder = platform::config_dir();
    if (folder.empty())
        return Err_text("Failed to resolve config directory");
    return folder / config_file_name;
}

Result<AppConfig, std::string> load_app_config()
{
    const fs::path path = TRY(app_config_path());
    // An absent file gives defaults instead of an error, which also lets
    // save_summarization_settings create the first file, as it loads before it writes.
    std::error_code error;
    const auto status = fs::status(path, error);
    if (error || !fs::exists(status))
        return AppConfig{};

    auto text = platform::read_whole_file(path);
    if (!text)
        return Err("Failed to read config: " + platform::system_error_text(text.error()));
    if (!utf8::is_valid(*text))
        return Err_text("Failed to read config: stream did not contain valid UTF-8");

    auto node = json::parse(*text);
    if (!node)
        return Err("Failed to parse config: " + node.error().text());
    auto config = read_app_config(*node);
    if (!config)
        return Err("Failed to parse config: " + config.error().text());
    return std::move(config).value();
}

Status<std::string> save_summarization_settings(const summarization::SummarizationConfig& settings)
{
    // Both present fields are overwritten below, so the load matters for its failure: a file that
    // cannot be read or parsed stops the save here instead of being replaced. A field added to
    // AppConfig would be carried over by it.
    AppConfig config = TRY(load_app_config());
    config.summarization = settings;
    config.setup_completed = true;

    const fs::path path = TRY(app_config_path());
    auto made = platform::ensure_dir(path.parent_path());
    if (!made)
        return Err("Failed to create config directory: " + made.error());

    std::string text;
    try {
        text = write_app_config(config);
    } catch (const std::exception& failure) {
        return Err(std::string("Failed to serialize config: ") + failure.what());
    }

    // Through a staging file and a rename: a save cut short by a crash must
    // not leave a half file that every later load and save refuses.
    auto written = atomic_file::atomic_write(path, text);
    if (!written)
        return Err("Failed to write config: " + written.error());
    return Ok{};
}

std::optional<fs::path> ensure_parent_dir(const std::optional<std::string>& directory)
{
    if (!directory)
        return std::nullopt;
    const std::string_view trimmed = utf8::trim(*directory);
    if (trimmed.empty())
        return std::nullopt;
    const fs::path path{std::string(trimmed)};
    // A failed creation is not judged here: is_directory below decides, so an existing folder
    // passes and a path taken by a plain file gives nullopt.
    std::error_code ignored;
    fs::create_directories(path, ignored);
    std::error_code error;
    if (fs::is_directory(path, error) && !error)
        return path;
    return std::nullopt;
}

} // namespace scribolant::config
