/*
 * Reads and appends the deletion registry, and keeps a process-wide map of tasks beside it. The
 * file is a log of lines: reading folds them into a set of hashes, the highest generation and a
 * count of lines it could not use, so repeated lines do no harm. The functions that read and
 * append take no lock themselves; a caller that reads and then changes the file holds
 * lock_deletion_registry() across both steps. The task map has its own mutex and never touches the
 * disk.
 */
#include "session_logs/deletion_registry.h"

#include "common/json/json.h"
#include "common/utf8.h"
#include "platform/folders.h"
#include "platform/ids.h"
#include "session_logs/session_logs.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

namespace fs = std::filesystem;

namespace scribolant::session_logs::detail {

namespace {

// One line of the registry, counted into `registry`.
void read_registry_line(std::string_view line, DeletionRegistry& registry)
{
    auto node = json::parse(line);
    if (!node || !node->is_object()) {
        ++registry.invalid_lines;
        return;
    }
    const json::Node* kind = node->find_last("k");
    // A missing key is turned into a failed read, so absent and wrongly typed values take the same
    // path to the invalid count.
    auto kind_text = kind ? json::read_string(*kind) : json::Read<std::string>(Err(json::Error{}));
    if (kind_text && *kind_text == "g") {
        const json::Node* n = node->find_last("n");
        auto value = n ? json::read_u64(*n) : json::Read<std::uint64_t>(Err(json::Error{}));
        if (!value) {
            ++registry.invalid_lines;
            return;
        }
        // The highest value wins whatever the order: lines with 3, 5 and 4 give 5, so the
        // generation never falls while reading.
        registry.generation = std::max(registry.generation, *value);
        return;
    }
    if (kind_text && *kind_text == "s") {
        const json::Node* h = node->find_last("h");
        auto hash = h ? json::read_string(*h) : json::Read<std::string>(Err(json::Error{}));
        if (!hash || !is_session_hash(*hash)) {
            ++registry.invalid_lines;
            return;
        }
        registry.hashes.insert(*hash);
        return;
    }
    ++registry.invalid_lines;
}

// The mutex guards both other fields. While `broken` is set, lookups fail, sets are ignored and
// the key list is empty.
struct TaskRegistry {
    std::mutex mutex;
    bool broken = false;
    std::map<std::string, TaskRegistryEntry> entries;
};

TaskRegistry& task_registry()
{
    // A function-local static is built on first use, and the language makes that safe when several
    // threads arrive together.
    static TaskRegistry registry;
    return registry;
}

} // namespace

Result<DeletionRegistry, std::string> read_deletion_registry(const fs::path& folder)
{
    DeletionRegistry registry;
    auto bytes = platform::read_whole_file(folder / registry_file);
    if (!bytes) {
        // No file yet means nothing was deleted, which is an empty registry and not an error.
        if (bytes.error() == std::errc::no_such_file_or_directory)
            return registry;
        return Err_text("registry unreadable");
    }
    // Checked over the whole file, so one bad byte makes the read fail instead of counting as one
    // invalid line.
    if (!utf8::is_valid(*bytes))
        return Err_text("registry unreadable");
    std::string_view text = *bytes;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        // Without a line break this was the last line, and the empty view ends the loop. Otherwise
        // end + 1 is at most the size, which substr() accepts.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (utf8::trim(line).empty())
            continue;
        read_registry_line(line, registry);
    }
    return registry;
}

// Doubled braces are fmt's escape for single ones. The hash is inserted without JSON escaping, so
// it must already have the form is_session_hash() accepts.
std::string registry_hash_line(std::string_view hash) { return fmt::format(R"({{"h":"{}","k":"s"}})", hash); }

std::string registry_generation_line(std::uint64_t generation) { return fmt::format(R"({{"k":"g","n":{}}})", generation); }

// Joins the lines into one write and syncs before reporting success, so callers can delete files
// knowing that the record was flushed first.
Status<std::string> write_registry_lines(platform::File& file, const std::vector<std::string>& lines)
{
    std::string block;
    for (const std::string& line : lines)
        block += line + "\n";
    if (!file.write_all(block) || !file.sync())
        return Err_text("registry not writable");
    return Ok{};
}

Status<std::string> append_registry_lines(const fs::path& folder, const std::vector<std::string>& lines)
{
    if (lines.empty())
        return Ok{};
    const fs::path path = folder / registry_file;
    auto current = platform::read_whole_file(path);
    // An append that was cut short leaves a last line without its break. Adding the break first
    // keeps the new line from being glued to the remnant, which would make both unreadable; the
    // remnant alone then counts as invalid.
    const bool torn = current && !current->empty() && current->back() != '\n';
    auto file = platform::File::open_append(path);
    if (!file)
        return Err_text("registry not writable");
    if (torn && !file->write_all("\n"))
        return Err_text("registry not writable");
    return write_registry_lines(*file, lines);
}

// The lock sits on a file of its own because compaction replaces the registry by a rename, and a
// lock on the registry would stay with the replaced file. The folder is made first, since the lock
// file lives in it.
Result<platform::FileLock, std::string> lock_deletion_registry(const fs::path& folder, platform::LockMode mode)
{
    if (!platform::ensure_dir(folder))
        return Err_text("logs dir unavailable");
    auto lock = platform::FileLock::acquire(folder / registry_lock_file, mode);
    if (!lock)
        return Err_text("registry lock unavailable");
    return std::move(lock).value();
}

void task_registry_set(std::string_view session_id, bool allowed, std::uint64_t generation)
{
    const std::string key = parent_session_id(platform::sanitize_id(session_id));
    TaskRegistry& registry = task_registry();
    std::lock_guard lock(registry.mutex);
    if (registry.broken)
        return;
    // try_emplace() keeps the first entry: setting (true, 4) and then (false, 5) for the same
    // parent leaves (true, 4). The key is the sanitized parent id, and task_registry_lookup()
    // expects it in that form, as it does no reduction itself.
    registry.entries.try_emplace(key, TaskRegistryEntry{allowed, generation});
}

Result<std::optional<TaskRegistryEntry>, std::string> task_registry_lookup(const std::string& parent_id)
{
    TaskRegistry& registry = task_registry();
    std::lock_guard lock(registry.mutex);
    if (registry.broken)
        return Err_text("task registry unavailable");
    auto found = registry.entries.find(parent_id);
    if (found == registry.entries.end())
        return std::optional<TaskRegistryEntry>{};
    return std::optional<TaskRegistryEntry>(found->second);
}

std::vector<std::string> task_registry_keys()
{
    TaskRegistry& registry = task_registry();
    std::lock_guard lock(registry.mutex);
    std::vector<std::string> keys;
    // A broken registry gives the same empty list as one without tasks; only the lookup tells them
    // apart.
    if (registry.broken)
        return keys;
    for (const auto& [key, entry] : registry.entries)
        keys.push_back(key);
    return keys;
}

void task_registry_reset_for_tests()
{
    TaskRegistry& registry = task_registry();
    std::lock_guard lock(registry.mutex);
    registry.entries.clear();
    registry.broken = false;
}

void task_registry_break_for_tests()
{
    TaskRegistry& registry = task_registry();
    std::lock_guard lock(registry.mutex);
    // The entries stay in the map but are out of reach until the reset clears both.
    registry.broken = true;
}

} // namespace scribolant::session_logs::detail
