#include "wav_export/temp_cleanup.h"

#include "common/diag.h"
#include "wav_export/wav_export_state.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace scribolant::wav_export {

namespace {
constexpr auto stale_age = std::chrono::seconds(3600);
}

std::size_t cleanup_stale_temp_files(const fs::path& root, fs::file_time_type now)
{
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(root, ec))) {
        diag::err("[WP-1] Refusing cleanup: " + root.string() +
                  " is not a plain directory (symlink/reparse point?)");
        return 0;
    }
    std::size_t removed = 0;
    std::vector<fs::path> folders;
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        const fs::file_status status = it->symlink_status(entry_ec);
        if (entry_ec)
            continue;
        if (fs::is_directory(status)) {
            folders.push_back(it->path());
            continue;
        }
        if (!fs::is_regular_file(status))
            continue;
        const auto modified = fs::last_write_time(it->path(), entry_ec);
        if (entry_ec || now - modified <= stale_age)
            continue;
        if (fs::remove(it->path(), entry_ec) && !entry_ec)
            ++removed;
    }
    // Deepest first, so a parent emptied by its children goes too.
    std::sort(folders.begin(), folders.end(),
              [](const fs::path& a, const fs::path& b) { return a.native().size() > b.native().size(); });
    for (const fs::path& folder : folders) {
        std::error_code remove_ec;
        if (fs::is_empty(folder, remove_ec) && !remove_ec)
            fs::remove(folder, remove_ec);
    }
    diag::out("[WP-1] Stale temp cleanup: removed " + std::to_string(removed) + " file(s) older than 1 hour");
    return removed;
}

std::size_t cleanup_legacy_temp_wavs(const fs::path& folder)
{
    std::size_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("scribolant_", 0) != 0 || name.size() < 15 || name.compare(name.size() - 4, 4, ".wav") != 0)
            continue;
        std::error_code entry_ec;
        if (!fs::is_regular_file(it->symlink_status(entry_ec)) || entry_ec)
            continue;
        if (fs::remove(it->path(), entry_ec) && !entry_ec)
            ++removed;
    }
    diag::out("[TEMP-WAV] Legacy temp WAV cleanup: removed " + std::to_string(removed) + " file(s)");
    return removed;
}

void abort_wav_export_on_exit(WavExportState& state)
{
    std::unique_ptr<RunningWavExport> running;
    {
        std::lock_guard lock(state.slot->mutex);
        running = std::move(state.slot->running);
    }
    if (!running)
        return;
    running.reset();
    diag::out("[WavExport] Lopende export afgebroken bij afsluiten");
}

} // namespace scribolant::wav_export
