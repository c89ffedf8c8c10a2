/*
 * Removes left-over files from a temporary folder in two separate sweeps, one by age and one by
 * file name, and works out the default export folder. The age sweep deletes old files first and
 * then walks the tree again for empty folders, since the first walk is what empties them. Both
 * sweeps read the disk through list_folder and own_status, which turn errors into skipped entries,
 * so one unreadable entry does not end a sweep.
 */
#include "wav_export/temp_cleanup.h"

#include "common/diag.h"
#include "common/utf8.h"
#include "platform/folders.h"

#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace scribolant::wav_export {

namespace {

// With now at 12:00:00, a file written at 11:00:00 stays and one written at 10:59:59 goes.
constexpr auto stale_age = std::chrono::seconds(3600);

// The entry's own status: a link is reported as a link, not as its target.
std::optional<fs::file_status> own_status(const fs::path& path)
{
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status))
        return std::nullopt;
    return status;
}

// Entries of a folder; unreadable ones and a folder that cannot be listed
// give fewer or none.
std::vector<fs::path> list_folder(const fs::path& folder)
{
    // The names are collected before the callers delete anything, so deletions do not disturb a
    // running directory iterator.
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    for (fs::directory_iterator end; !ec && it != end; it.increment(ec))
        entries.push_back(it->path());
    return entries;
}

// The strict size test asks for at least one character between the two ends, so "scribolant_.wav"
// does not match. Letter case counts.
bool is_legacy_wav_name(const std::string& name)
{
    constexpr std::string_view prefix = "scribolant_";
    constexpr std::string_view suffix = ".wav";
    return name.size() > prefix.size() + suffix.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 && utf8::is_valid(name);
}

} // namespace

std::size_t cleanup_stale_temp_files(const fs::path& root, Clock::time_point now)
{
    const auto status = own_status(root);
    if (!status)
        return 0;
    // own_status does not follow links, so a link to a folder also fails this test and its target
    // is not swept.
    if (!fs::is_directory(*status)) {
        diag::err("[WP-1] Refusing cleanup: " + root.string() + " is not a plain directory (symlink/reparse point?)");
        return 0;
    }
    std::size_t removed = 0;
    remove_old_files_recursive(root, now - stale_age, removed);
    remove_empty_dirs_recursive(root);
    diag::out("[WP-1] Stale temp cleanup: removed " + std::to_string(removed) + " file(s) older than 1 hour");
    return removed;
}

void remove_old_files_recursive(const fs::path& folder, Clock::time_point cutoff, std::size_t& removed)
{
    for (const fs::path& entry : list_folder(folder)) {
        const auto status = own_status(entry);
        if (!status || fs::is_symlink(*status))
            continue;
        if (fs::is_directory(*status)) {
            remove_old_files_recursive(entry, cutoff, removed);
            continue;
        }
        std::error_code ec;
        const fs::file_time_type written = fs::last_write_time(entry, ec);
        // File times use their own clock and are converted before the comparison. A file whose
        // time cannot be read is kept.
        if (ec || std::chrono::file_clock::to_sys(written) >= cutoff)
            continue;
        // remove answers false without an error when the file is already gone, so such a file is
        // not counted.
        if (fs::remove(entry, ec) && !ec)
            ++removed;
    }
}

// Age plays no part here: an empty folder made a moment ago is removed too.
void remove_empty_dirs_recursive(const fs::path& folder)
{
    for (const fs::path& entry : list_folder(folder)) {
        const auto status = own_status(entry);
        if (!status || !fs::is_directory(*status))
            continue;
        // Children go first, so a chain of nested empty folders disappears in one pass.
        remove_empty_dirs_recursive(entry);
        std::error_code ec;
        fs::remove(entry, ec);  // fails, as wanted, while anything is left inside
    }
}

std::size_t cleanup_legacy_temp_wavs(const fs::path& folder)
{
    std::size_t removed = 0;
    for (const fs::path& entry : list_folder(folder)) {
        // The name alone selects a file; there is no age test, so a matching file written just now
        // is deleted as well.
        if (!is_legacy_wav_name(entry.filename().string()))
            continue;
        const auto status = own_status(entry);
        if (!status || fs::is_directory(*status) || fs::is_symlink(*status))
            continue;
        std::error_code ec;
        if (fs::remove(entry, ec) && !ec)
            ++removed;
    }
    diag::out("[TEMP-WAV] Legacy temp WAV cleanup: removed " + std::to_string(removed) + " file(s)");
    return removed;
}

Result<std::string, std::string> default_export_dir()
{
    const auto documents = platform::documents_dir();
    if (!documents)
        return Err(std::string("Failed to resolve Documents directory"));
    const fs::path folder = *documents / "Scribolant" / "Exports";
    std::error_code ec;
    fs::create_directories(folder, ec);
    return utf8::decode_lossy(folder.string());
}

} // namespace scribolant::wav_export
