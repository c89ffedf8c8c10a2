/*
 * Names, lists and writes per-session log files, and decides whether a running task may still
 * write. Each decision goes through the parent session id: its hash is checked against the on-disk
 * registry of deletions, and the task's remembered generation against the registry's current one.
 * A task is expected to call begin_session_log_task before its first write_session_log_file,
 * because only the former records that generation. Without that record only the hash check
 * applies. Reading names back is the exact reverse of building them, so both must change together.
 */
#include "session_logs/session_logs.h"

#include "common/crypto.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/ids.h"
#include "session_logs/deletion_registry.h"

namespace fs = std::filesystem;

namespace scribolant::session_logs {

namespace {

// Order matters because the first matching prefix wins: "diagnostics_dev_a_1.json" also starts
// with "diagnostics_", and trying that one first would give the session id "dev_a" instead of "a".
constexpr SessionLogKind kinds_in_reading_order[] = {diarization_diagnostics_json, diagnostics_dev_json,
                                                     diagnostics_json, pipeline_log, error_log};

constexpr std::string_view block_marker = "-bl6-chunk";

// Checks the characters only, not the shape of a date, so "-" passes. Empty text fails, which
// rejects names that end in "_" before the extension.
bool is_timestamp_text(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || c == '-' || c == '.' || c == 'T'))
            return false;
    return true;
}

} // namespace

Result<fs::path, std::string> session_log_dir()
{
    const fs::path data = platform::data_dir();
    if (data.empty())
        return Err_text("Cannot resolve app data directory");
    const fs::path folder = data / "logs";
    if (auto made = platform::ensure_dir(folder); !made)
        return Err("Failed to create log directory: " + made.error());
    return folder;
}

std::string session_log_file_name(const SessionLogKind& kind, std::string_view session_id, std::string_view timestamp)
{
    std::string name;
    name.append(kind.prefix).append(session_id).append("_").append(timestamp).append(".").append(kind.extension);
    return name;
}

std::optional<SessionLogFile> parse_session_log_file_name(const fs::path& entry)
{
    const std::string name = entry.filename().string();
    if (!utf8::is_valid(name))
        return std::nullopt;
    const SessionLogKind* kind = nullptr;
    for (const SessionLogKind& candidate : kinds_in_reading_order) {
        if (name.size() >= candidate.prefix.size() && std::string_view(name).starts_with(candidate.prefix)) {
            kind = &candidate;
            break;
        }
    }
    if (!kind)
        return std::nullopt;
    std::string_view rest = std::string_view(name).substr(kind->prefix.size());
    const std::string suffix = "." + std::string(kind->extension);
    // Requires at least one character before the suffix, so the subtraction below leaves a stem
    // that is not empty.
    if (rest.size() <= suffix.size() || !rest.ends_with(suffix))
        return std::nullopt;
    const std::string_view stem = rest.substr(0, rest.size() - suffix.size());
    // Splits at the last underscore because a timestamp holds none while an id may:
    // "pipeline_a_b_2024-01-02.log" leaves the stem "a_b_2024-01-02", hence id "a_b". A split at 0
    // would mean an empty id.
    const std::size_t split = stem.rfind('_');
    if (split == std::string_view::npos || split == 0 || !is_timestamp_text(stem.substr(split + 1)))
        return std::nullopt;
    return SessionLogFile{entry, std::string(stem.substr(0, split))};
}

// Goes by file name alone and keeps the directory's own unspecified order. A folder that cannot be
// opened gives an empty list, and an error midway gives the files found so far.
std::vector<SessionLogFile> list_session_log_files(const fs::path& folder)
{
    std::vector<SessionLogFile> files;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return files;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        if (auto file = parse_session_log_file_name(it->path()))
            files.push_back(std::move(*file));
    }
    return files;
}

std::string parent_session_id(std::string_view sanitized_id)
{
    // Without the marker, find gives npos and substr keeps the whole id; "m1-bl6-chunk3" becomes
    // "m1".
    return std::string(sanitized_id.substr(0, sanitized_id.find(block_marker)));
}

std::string sha256_hex(std::string_view bytes) { return crypto::to_hex(crypto::sha256(bytes)); }

std::string session_log_hash(std::string_view session_id)
{
    return sha256_hex(parent_session_id(platform::sanitize_id(session_id)));
}

// Takes the id as it stands in the file name, which was sanitized when the file was written, so it
// yields the same hash as session_log_hash for that session.
std::string log_entry_session_hash(const SessionLogFile& file) { return sha256_hex(parent_session_id(file.session_id)); }

bool is_session_hash(std::string_view text)
{
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

void begin_session_log_task(std::string_view session_id)
{
    auto folder = session_log_dir();
    if (!folder) {
        detail::task_registry_set(session_id, false, 0);
        return;
    }
    const std::string key = parent_session_id(platform::sanitize_id(session_id));
    auto existing = detail::task_registry_lookup(key);
    // The first verdict stays for the life of the process. Refreshing it would give an old task
    // the newer generation and let it write after a delete-all.
    if (existing && existing->has_value())
        return;
    auto lock = detail::lock_deletion_registry(*folder, platform::LockMode::Shared);
    if (!lock) {
        detail::task_registry_set(session_id, false, 0);
        return;
    }
    auto registry = detail::read_deletion_registry(*folder);
    // An unreadable line may have recorded a deletion, so a damaged registry denies the task
    // rather than risk bringing deleted logs back.
    if (!registry || registry->invalid_lines != 0)
        detail::task_registry_set(session_id, false, 0);
    else
        detail::task_registry_set(session_id, true, registry->generation);
}

Result<std::optional<fs::path>, std::string> write_session_log_file(std::string_view session_id,
                                                                    const SessionLogKind& kind,
                                                                    std::string_view timestamp, std::string_view data)
{
    const fs::path folder = TRY(session_log_dir());
    const std::string sanitized = platform::sanitize_id(session_id);
    if (sanitized.empty())
        return Err_text("invalid session id");
    const std::string parent = parent_session_id(sanitized);
    // Taken before the registry is read and kept until the function returns, so no deletion can
    // slip in between the checks and the finished file.
    auto lock = TRY(detail::lock_deletion_registry(folder, platform::LockMode::Shared));
    const detail::DeletionRegistry registry = TRY(detail::read_deletion_registry(folder));
    if (registry.invalid_lines != 0)
        return Err_text("registry corrupt");
    if (registry.hashes.count(sha256_hex(parent)))
        return std::optional<fs::path>{};
    const std::optional<detail::TaskRegistryEntry> task = TRY(detail::task_registry_lookup(parent));
    // A task that began at generation 3 is skipped once a delete-all has raised the registry to 4;
    // one that began at 4 may write.
    if (task && (!task->allowed || task->generation < registry.generation))
        return std::optional<fs::path>{};

    // The name keeps the full sanitized id, block part included, while the checks above use the
    // parent, so deleting a meeting also covers its blocks.
    const fs::path path = folder / session_log_file_name(kind, sanitized, timestamp);
    auto file = platform::File::create_truncate(path);
    if (!file || !file->write_all(data) || !file->close())
        return Err_text("write failed");
    return std::optional<fs::path>(path);
}

} // namespace scribolant::session_logs
