/*
 * Deletes session log files by hash, all at once or by age, and keeps the deletion registry in
 * step with them. The first two record the hashes before removing files, so that a deletion
 * interrupted halfway is finished by the startup pass, which removes files whose hash is
 * registered and then compacts the registry. These passes hold the exclusive registry lock while
 * they work. The legacy clean-up stands apart: it takes no lock and runs once per folder, guarded
 * by a marker file.
 */
#include "common/diag.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "session_logs/deletion_registry.h"
#include "session_logs/session_logs.h"

#include <fmt/format.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace scribolant::session_logs {

namespace {

using detail::DeletionRegistry;

constexpr std::string_view legacy_marker = ".sanitized_v1";
constexpr std::string_view legacy_marker_text = "wp-2a cleanup complete\n";

void remove_log_file_counted(const fs::path& path, LogDeletionResult& counts)
{
    std::error_code ec;
    // fs::remove() returns false without an error when the file is already gone, so that case
    // counts as failed as well.
    if (fs::remove(path, ec) && !ec)
        ++counts.deleted;
    else
        ++counts.failed;
}

// Splits at the last dot and ignores case in the extension only: "diagnostics_12.JSON" matches,
// "Diagnostics_12.json" does not. The "diagnostics_dev_" test comes first because such names also
// start with "diagnostics_".
bool is_legacy_report(const fs::path& entry)
{
    const std::string name = entry.filename().string();
    if (!utf8::is_valid(name))
        return false;
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return false;
    const std::string_view stem = std::string_view(name).substr(0, dot);
    const std::string extension = utf8::to_lower(std::string_view(name).substr(dot + 1));
    if (extension != "json" || stem.starts_with("diagnostics_dev_"))
        return false;
    return stem.starts_with("diagnostics_") || stem.starts_with("diarization_diagnostics_");
}

// The compacted registry: every hash in ascending order, then the
// generation when it is above 0.
std::vector<std::string> compacted_lines(const DeletionRegistry& registry)
{
    std::vector<std::string> lines;
    for (const std::string& hash : registry.hashes)  // a std::set: ascending
        lines.push_back(detail::registry_hash_line(hash));
    if (registry.generation > 0)
        lines.push_back(detail::registry_generation_line(registry.generation));
    return lines;
}

// Writes and syncs a staging file, then renames it over the registry. A failure before the rename
// leaves the old registry as it was, so no recorded hash is lost. Call it with the exclusive lock
// held, as the staging name is fixed.
Status<std::string> rewrite_registry(const fs::path& folder, const std::vector<std::string>& lines)
{
    const fs::path staging = folder / detail::registry_staging_file;
    auto file = platform::File::create_truncate(staging);
    if (!file)
        return Err_text("registry not writable");
    TRY(detail::write_registry_lines(*file, lines));
    if (!file->close() || !platform::rename_replace(staging, folder / detail::registry_file))
        return Err_text("registry not writable");
    return Ok{};
}

} // namespace

Result<LogDeletionResult, std::string> delete_logs_for_hash(const fs::path& folder, std::string_view hash)
{
    // Checked before the lock, so a malformed hash creates neither folder nor lock file and never
    // reaches the registry's unescaped JSON.
    if (!is_session_hash(hash))
        return Err_text("invalid session hash");
    auto lock = TRY(detail::lock_deletion_registry(folder, platform::LockMode::Exclusive));
    // A registry failure is kept for later instead of returned here: the files are still removed,
    // and the caller then gets the error in place of the counts.
    Status<std::string> registry_status = Ok{};
    auto registry = detail::read_deletion_registry(folder);
    if (!registry)
        registry_status = Err(registry.error());
    else if (!registry->hashes.count(std::string(hash)))
        registry_status = detail::append_registry_lines(folder, {detail::registry_hash_line(hash)});

    LogDeletionResult counts;
    for (const SessionLogFile& file : list_session_log_files(folder))
        if (log_entry_session_hash(file) == hash)
            remove_log_file_counted(file.path, counts);
    if (!registry_status)
        return Err(registry_status.error());
    return counts;
}

Result<LogDeletionResult, std::string> delete_all_session_log_files(const fs::path& folder)
{
    auto lock = TRY(detail::lock_deletion_registry(folder, platform::LockMode::Exclusive));
    const std::vector<std::string> task_keys = detail::task_registry_keys();
    // One listing serves both the hashes and the removal, so each file removed below had its hash
    // collected for the registry. A file that appears later is left alone.
    const std::vector<SessionLogFile> files = list_session_log_files(folder);

    Status<std::string> registry_status = Ok{};
    auto registry = detail::read_deletion_registry(folder);
    if (!registry) {
        registry_status = Err(registry.error());
    } else {
        std::set<std::string> hashes;
        for (const SessionLogFile& file : files)
            hashes.insert(log_entry_session_hash(file));
        // Tasks may not have written a log file yet, so their keys are hashed and recorded too.
        // The set merges a task with its files when the hashes agree.
        for (const std::string& key : task_keys)
            hashes.insert(sha256_hex(key));
        std::vector<std::string> lines;
        for (const std::string& hash : hashes)
            if (!registry->hashes.count(hash))
                lines.push_back(detail::registry_hash_line(hash));
        // The generation rises even when no hash is new. With hash A and generation 2 on record,
        // files of A and B and a task hashing to C, the appended lines are B, C and generation 3.
        lines.push_back(detail::registry_generation_line(registry->generation + 1));
        registry_status = detail::append_registry_lines(folder, lines);
    }

    LogDeletionResult counts;
    for (const SessionLogFile& file : files)
        remove_log_file_counted(file.path, counts);
    if (!registry_status)
        return Err(registry_status.error());
    return counts;
}

// Removes by age alone and writes nothing to the registry, so an expired session is not marked as
// deleted. The lock still keeps it from overlapping the other deletions.
Result<LogDeletionResult, std::string> delete_expired_session_logs(const fs::path& folder, fs::file_time_type cutoff)
{
    auto lock = TRY(detail::lock_deletion_registry(folder, platform::LockMode::Exclusive));
    LogDeletionResult counts;
    for (const SessionLogFile& file : list_session_log_files(folder)) {
        // The entry's own time: a link is not followed.
        const auto modified = platform::last_write_time_no_follow(file.path);
        // A file whose time cannot be read is kept and counted neither as deleted nor as failed.
        if (!modified)
            continue;
        // Strictly older: a file stamped exactly at the cutoff stays.
        if (*modified < cutoff)
            remove_log_file_counted(file.path, counts);
    }
    return counts;
}

void legacy_diagnostics_cleanup()
{
    auto folder = session_log_dir();
    if (!folder) {
        diag::err("[WP-2a cleanup] Could not resolve log dir: " + folder.error());
        return;
    }
    std::error_code ec;
    // symlink_status() looks at the entry itself, so even a link that points nowhere counts as the
    // marker.
    if (fs::exists(fs::symlink_status(*folder / legacy_marker, ec)))
        return;
    // Candidates are only gathered here; removal waits until the marker is written, and the folder
    // is not changed while it is being walked.
    std::vector<fs::path> legacy;
    fs::directory_iterator it(*folder, ec);
    if (ec) {
        diag::err("[WP-2a cleanup] Could not read log dir: " + platform::system_error_text(ec));
        return;
    }
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            break;
        if (is_legacy_report(it->path()))
            legacy.push_back(it->path());
    }
    // The marker goes first: reports of the current version match the legacy
    // rule, so a start that could not record the clean-up must delete nothing.
    auto marker = platform::File::create_truncate(*folder / legacy_marker);
    if (!marker || !marker->write_all(legacy_marker_text) || !marker->close()) {
        // When the file opened but writing or closing failed, `marker` holds no error of its own,
        // so a general I/O error is reported.
        const std::error_code why = marker ? std::make_error_code(std::errc::io_error) : marker.error();
        diag::err("[WP-2a cleanup] Failed to write marker file: " + platform::system_error_text(why));
        return;
    }
    LogDeletionResult counts;
    for (const fs::path& path : legacy) {
        std::error_code remove_ec;
        if (fs::remove(path, remove_ec) && !remove_ec) {
            ++counts.deleted;
        } else {
            ++counts.failed;
            // A removal that returned false without an error means the entry had vanished, which
            // is logged as "no such file".
            diag::err("[WP-2a cleanup] Failed to delete a legacy file: " +
                      platform::system_error_text(remove_ec ? remove_ec : std::make_error_code(std::errc::no_such_file_or_directory)));
        }
    }
    diag::out(fmt::format("[WP-2a cleanup] Legacy diagnostics cleanup: deleted={} failed={}", counts.deleted, counts.failed));
}

// Finishes deletions that were recorded but not carried out, then tidies the registry. Any failure
// in between logs a reason and ends the pass; files already removed stay removed.
void session_logs_startup_pass()
{
    const auto skipped = [](const std::string& why) { diag::err("[SessionLogs] Startup pass skipped: " + why); };
    auto folder = session_log_dir();
    if (!folder)
        return skipped(folder.error());
    std::error_code ec;
    LogDeletionResult counts;
    // Without a registry there is nothing to enforce, so neither the lock nor the file listing is
    // needed.
    if (fs::exists(fs::symlink_status(*folder / detail::registry_file, ec))) {
        auto lock = detail::lock_deletion_registry(*folder, platform::LockMode::Exclusive);
        if (!lock)
            return skipped(lock.error());
        auto registry = detail::read_deletion_registry(*folder);
        if (!registry)
            return skipped(registry.error());
        if (!registry->hashes.empty())
            for (const SessionLogFile& file : list_session_log_files(*folder))
                if (registry->hashes.count(log_entry_session_hash(file)))
                    remove_log_file_counted(file.path, counts);

        // The parsed registry no longer shows duplicates, so the raw lines are counted again. If
        // this second read fails, the count is 0 and a non-empty registry is rewritten from what
        // was parsed.
        const std::string text = platform::read_whole_file(*folder / detail::registry_file).value_or(std::string());
        std::size_t lines = 0;
        for (std::size_t start = 0; start < text.size();) {
            std::size_t end = text.find('\n', start);
            // A last line without a break still counts; start then passes the end of the text and
            // the loop stops.
            if (end == std::string::npos)
                end = text.size();
            if (!utf8::trim(std::string_view(text).substr(start, end - start)).empty())
                ++lines;
            start = end + 1;
        }
        // A compact file has one line per hash and one for a generation above 0. Three hashes with
        // generations 4 and 5 make five lines where four are expected, so the file is rewritten
        // with generation 5 alone.
        const std::size_t expected = registry->hashes.size() + (registry->generation > 0 ? 1 : 0);
        if (registry->invalid_lines != 0 || lines != expected) {
            auto rewritten = rewrite_registry(*folder, compacted_lines(*registry));
            if (!rewritten)
                return skipped(rewritten.error());
        }
    }
    diag::out(fmt::format("[SessionLogs] Startup pass: deleted={} failed={}", counts.deleted, counts.failed));
}

} // namespace scribolant::session_logs
