#include "atomic_file/atomic_file.h"

#include "platform/folders.h"
#include "platform/process_probe.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace scribolant::atomic_file {

namespace {

constexpr int kMaxStagingAttempts = 64;

std::atomic<std::uint64_t> g_staging_counter{0};

bool has_file_name(const fs::path& target)
{
    auto name = target.filename();
    return !name.empty() && name != "." && name != "..";
}

Status<std::string> create_parent(const fs::path& target)
{
    fs::path parent = target.parent_path();
    if (parent.empty())
        return Ok{};
    if (auto made = platform::ensure_dir(parent); !made)
        return Err("atomic_file: dir create failed: " + made.error());
    return Ok{};
}

bool all_ascii_digits(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Shared by both writers: everything but the filling of the staging file.
Status<std::string> write_through_staging(const fs::path& target, const Filler& fill,
                                          std::string_view write_failed_prefix)
{
    // A path without a file name is refused before any folder is made.
    if (!has_file_name(target))
        return Err(std::string("atomic_file: path has no file name"));
    TRY(create_parent(target));
    auto staging = TRY(create_staging_file(target));
    StagingGuard guard(staging.path);

    auto filled = fill(staging.file);
    if (!filled) {
        (void)staging.file.close();
        if (write_failed_prefix.empty())
            return Err(std::move(filled).error());
        return Err(std::string(write_failed_prefix) + filled.error());
    }
    if (auto synced = staging.file.sync(); !synced) {
        (void)staging.file.close();
        return Err("atomic_file: staging sync failed: " + platform::system_error_text(synced.error()));
    }
    if (auto closed = staging.file.close(); !closed)
        return Err("atomic_file: staging write failed: " + platform::system_error_text(closed.error()));
    if (auto renamed = platform::rename_replace(staging.path, target); !renamed)
        return Err("atomic_file: rename failed: " + platform::system_error_text(renamed.error()));
    guard.disarm();
    return Ok{};
}

} // namespace

Result<StagingFile, std::string> create_staging_file(const fs::path& target)
{
    if (!has_file_name(target))
        return Err(std::string("atomic_file: path has no file name"));
    fs::path folder = target.parent_path();
    if (folder.empty())
        folder = ".";
    const std::string name = target.filename().string();
    const std::string pid = std::to_string(platform::current_pid());

    for (int attempt = 0; attempt < kMaxStagingAttempts; ++attempt) {
        std::uint64_t counter = g_staging_counter.fetch_add(1);
        fs::path path = folder / (name + ".tmp-" + pid + "-" + std::to_string(counter));
        auto file = platform::File::create_new(path);
        if (file)
            return StagingFile{path, std::move(file).value()};
        if (file.error() == std::errc::file_exists)
            continue;
        return Err("atomic_file: staging create failed: " + platform::system_error_text(file.error()));
    }
    return Err(std::string("atomic_file: no unique staging name available"));
}

Status<std::string> atomic_write(const fs::path& target, std::string_view bytes)
{
    return write_through_staging(
        target,
        [bytes](platform::File& file) -> Status<std::string> {
            if (auto written = file.write_all(bytes); !written)
                return Err(platform::system_error_text(written.error()));
            return Ok{};
        },
        "atomic_file: staging write failed: ");
}

Status<std::string> atomic_write_streamed(const fs::path& target, const Filler& filler)
{
    return write_through_staging(target, filler, "");
}

namespace {

// The writer's pid in a staging name (its first digit run); a number beyond
// 32 bits, which no process has, comes out as the largest one.
std::uint32_t staging_writer_pid(std::string_view name)
{
    std::string_view rest = name.substr(name.rfind(".tmp-") + 5);
    std::string_view digits = rest.substr(0, rest.find('-'));
    std::uint64_t pid = 0;
    for (char c : digits) {
        pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
        if (pid > UINT32_MAX)
            return UINT32_MAX;
    }
    return static_cast<std::uint32_t>(pid);
}

} // namespace

bool is_staging_file_name(std::string_view name)
{
    constexpr std::string_view marker = ".tmp-";
    std::size_t at = name.rfind(marker);
    if (at == std::string_view::npos || at == 0)
        return false;
    std::string_view rest = name.substr(at + marker.size());
    std::size_t dash = rest.find('-');
    if (dash == std::string_view::npos)
        return false;
    return all_ascii_digits(rest.substr(0, dash)) && all_ascii_digits(rest.substr(dash + 1));
}

namespace {

// Without `min_age`, only the files of writers that are gone.
void sweep_staging_files(const fs::path& folder, std::optional<std::chrono::nanoseconds> min_age)
{
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return;
    const auto now = fs::file_time_type::clock::now();
    const std::uint32_t own_pid = platform::current_pid();
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec)
            return;
        const fs::directory_entry& entry = *it;
        // Names are bytes here; the form we look for is pure ASCII, so a
        // name that is not valid text can never match.
        if (!is_staging_file_name(entry.path().filename().native()))
            continue;
        std::error_code entry_ec;
        if (!fs::is_regular_file(entry.status(entry_ec)) || entry_ec)
            continue;
        // A writer that is gone will never finish its file, which may hold
        // an old secret: it goes at once. A live writer's file (or one whose
        // pid came to another process) waits for the age rule.
        const std::uint32_t writer = staging_writer_pid(entry.path().filename().native());
        if (writer != 0 && writer != own_pid && !platform::is_process_running(writer)) {
            fs::remove(entry.path(), entry_ec);
            continue;
        }
        if (!min_age)
            continue;
        auto written = fs::last_write_time(entry.path(), entry_ec);
        if (entry_ec || written > now)
            continue;
        if (now - written >= *min_age)
            fs::remove(entry.path(), entry_ec);
    }
}

} // namespace

void cleanup_stale_staging_files(const fs::path& folder, std::chrono::nanoseconds min_age)
{
    sweep_staging_files(folder, min_age);
}

void cleanup_abandoned_staging_files(const fs::path& folder) { sweep_staging_files(folder, std::nullopt); }

} // namespace scribolant::atomic_file
