/*
 * Passes diagnostics to standard output and to a log slot, and removes old debug.log files at
 * start-up. One mutex guards the slot: log_line writes and logger_close closes under it, so no
 * thread can write to a file that is being closed. The clean-up does not use the slot; it gathers
 * candidate paths, tests each by its content and deletes those that match.
 */
#include "logger/logger.h"

#include "common/diag.h"
#include "common/utf8.h"
#include "platform/folders.h"

#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace scribolant::logger {

namespace {

constexpr std::string_view legacy_marker = "--- SESSION START: ";
constexpr std::size_t legacy_probe_bytes = 64;

// Nothing in this system opens a log file; the slot stays empty and exists so
// that callers on any thread share one lock, as they would with a real file.
std::mutex g_slot_mutex;
std::optional<std::FILE*> g_slot;

bool is_legacy_log(const fs::path& path)
{
    std::error_code ec;
    // symlink_status looks at the entry itself, whereas status would follow a link and hide that
    // it is one.
    fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status))
        return false;
    // A folder, or a link to anything, is never ours to delete.
    if (fs::is_directory(status) || fs::is_symlink(status))
        return false;

    std::string head(legacy_probe_bytes, '\0');
    std::ifstream in(path, std::ios::binary);
    std::size_t got = 0;
    if (in) {
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        got = static_cast<std::size_t>(in.gcount());
    }
    // Cut to the bytes really read, so that a short or unreadable file is not searched with
    // padding. An unreadable file leaves an empty head and is not deleted.
    head.resize(got);
    return utf8::decode_lossy(head).find(legacy_marker) != std::string::npos;
}

} // namespace

void print_and_log(std::string_view message)
{
    diag::out(message);
    log_line(message);
}

void log_line(std::string_view message)
{
    // Held for both writes, so that a message and its line end stay together when threads log at
    // once.
    std::lock_guard lock(g_slot_mutex);
    if (g_slot && *g_slot) {
        std::fwrite(message.data(), 1, message.size(), *g_slot);
        std::fputc('\n', *g_slot);
    }
}

void logger_close()
{
    std::lock_guard lock(g_slot_mutex);
    if (g_slot && *g_slot)
        std::fclose(*g_slot);
    g_slot.reset();
}

std::size_t cleanup_legacy_debug_log(const fs::path& exe_dir, const fs::path& cwd)
{
    std::vector<fs::path> candidates;
    for (const fs::path& dir : {exe_dir, cwd}) {
        if (dir.empty())
            continue;
        // Normalising makes spellings such as "app/./debug.log" and "app/debug.log" compare equal,
        // so the file is examined once. The comparison is on text only and does not resolve links.
        fs::path candidate = (dir / "debug.log").lexically_normal();
        bool seen = false;
        for (const fs::path& c : candidates)
            seen = seen || c == candidate;
        if (!seen)
            candidates.push_back(candidate);
    }

    std::size_t removed = 0;
    for (const fs::path& candidate : candidates) {
        if (!is_legacy_log(candidate))
            continue;
        std::error_code ec;
        // remove returns false without an error when the file is already gone, so only real
        // deletions are counted.
        if (fs::remove(candidate, ec) && !ec)
            ++removed;
    }
    diag::out("[Logger] Legacy debug.log cleanup: removed " + std::to_string(removed));
    return removed;
}

std::size_t cleanup_legacy_debug_log()
{
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    // An empty path makes the other overload skip this folder, so the executable's folder is still
    // cleaned.
    if (ec)
        cwd.clear();
    return cleanup_legacy_debug_log(platform::exe_dir(), cwd);
}

} // namespace scribolant::logger
