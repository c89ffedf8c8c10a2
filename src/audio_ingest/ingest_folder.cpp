/*
 * Manages the temporary "ingest" folder and its upload folders, and checks the extensions of
 * uploads. Functions without a path ask ingest_root_dir for the root, and the variants ending in
 * _in or _at work on the root they are given. Aborting sets a process-wide flag, which a decode
 * without its own check polls between packets, and then deletes the root. Failed removals are not
 * reported to the caller.
 */
#include "audio_ingest/ingest_folder.h"

#include "platform/folders.h"

#include <array>
#include <optional>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace scribolant::audio_ingest {

namespace {

constexpr auto stale_age = std::chrono::seconds(3600);

bool is_ascii_alnum(char c)
{
    // Plain ASCII ranges, so the answer does not depend on the locale and bytes of accented
    // letters are refused.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// File times as wall-clock time, so they compare with the sweep's "now".
std::chrono::system_clock::time_point wall_time(fs::file_time_type time)
{
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(time));
}

std::optional<std::chrono::system_clock::time_point> last_write(const fs::path& path)
{
    std::error_code ec;
    const fs::file_time_type time = fs::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    return wall_time(time);
}

void sleep_for(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

// The root itself, not what a link in its place leads to: a sweep of a
// linked root would remove folders of someone else's.
bool is_plain_folder(const fs::path& path)
{
    std::error_code ec;
    // A missing path is no directory either, so callers need no separate check for it.
    return fs::is_directory(fs::symlink_status(path, ec)) && !ec;
}

} // namespace

Result<fs::path, std::string> ingest_root_dir()
{
    auto temp = TRY(platform::temp_dir());
    return temp / "ingest";
}

std::string normalize_ingest_ext(std::string_view ext)
{
    std::string out;
    for (char c : ext) {
        // Counts kept characters, so ".MP3" gives "mp3". Five is one more than the longest
        // accepted extension, so cutting cannot turn a longer one into an accepted one:
        // "flac-audio" gives "flaca".
        if (out.size() == 5)
            break;
        if (!is_ascii_alnum(c))
            continue;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}

// Compares exactly, so the text must have gone through normalize_ingest_ext: "MP3" or ".mp3" is
// refused.
bool is_accepted_ingest_ext(std::string_view normalized)
{
    static constexpr std::array<std::string_view, 9> accepted = {"mp3", "wav", "wave", "m4a", "mp4",
                                                                 "aac", "ogg", "oga",  "flac"};
    for (std::string_view ext : accepted) {
        if (ext == normalized)
            return true;
    }
    return false;
}

std::string unreadable_audio_text(std::string_view detail)
{
    std::string text = "Dit audiobestand kon niet worden gelezen of heeft een niet-ondersteund formaat.";
    if (!detail.empty())
        text += " (" + std::string(detail) + ")";
    return text;
}

void remove_ingest_dir(std::string_view id)
{
    // Joining an empty id gives the root itself, and the removal would take every upload with it.
    if (id.empty())
        return;
    auto root = ingest_root_dir();
    if (!root)
        return;
    std::error_code ec;
    fs::remove_all(*root / std::string(id), ec);
}

std::atomic<bool>& ingest_abort_flag()
{
    // Nothing here sets it back to false, so once raised it also stops later decodes that rely on
    // it.
    static std::atomic<bool> flag{false};
    return flag;
}

void cleanup_stale_ingest_dirs(std::chrono::system_clock::time_point now)
{
    auto root = ingest_root_dir();
    if (root)
        cleanup_stale_ingest_dirs_in(*root, now);
}

void cleanup_stale_ingest_dirs_in(const fs::path& root, std::chrono::system_clock::time_point now)
{
    if (!is_plain_folder(root))
        return;
    std::error_code ec;
    fs::directory_iterator entries(root, ec);
    if (ec)
        return;
    for (fs::directory_iterator end; entries != end; entries.increment(ec)) {
        if (ec)
            break;
        std::error_code entry_ec;
        if (!entries->is_directory(entry_ec) || entry_ec)
            continue;
        const fs::path folder = entries->path();
        // Starts from the folder's own time, which changes as entries come and go; the loop adds
        // the times of its direct entries, as writing into an existing file does not touch the
        // folder.
        std::optional<std::chrono::system_clock::time_point> newest = last_write(folder);
        std::error_code list_ec;
        fs::directory_iterator inside(folder, list_ec);
        for (fs::directory_iterator inner_end; !list_ec && inside != inner_end; inside.increment(list_ec)) {
            // A link inside is passed over: its target's time says nothing
            // about this upload.
            std::error_code link_ec;
            if (inside->is_symlink(link_ec) || link_ec)
                continue;
            const auto time = last_write(inside->path());
            if (time && (!newest || *time > *newest))
                newest = time;
        }
        // A folder stays when its time is unknown, lies in the future, or is at most an hour back.
        // At 12:00 one last written at 11:00 stays and one from 10:59 goes.
        if (!newest || *newest > now || now - *newest <= stale_age)
            continue;
        std::error_code remove_ec;
        fs::remove_all(folder, remove_ec);
    }
}

void abort_ingests_and_remove_root()
{
    auto root = ingest_root_dir();
    if (root)
        abort_ingests_and_remove_root_at(*root, sleep_for);
    else
        ingest_abort_flag().store(true, std::memory_order_relaxed);
}

// Takes no account of age, so no import may be using the root. The root itself and loose files in
// it stay.
void remove_abandoned_ingest_dirs_in(const fs::path& root)
{
    if (!is_plain_folder(root))
        return;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code entry_ec;
        // Only real folders: a link could lead the removal out of our root.
        if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec))
            fs::remove_all(it->path(), entry_ec);
    }
}

void abort_ingests_and_remove_root_at(const fs::path& root, void (*pause)(std::chrono::milliseconds))
{
    // Raised before the first removal so that decodes start to stop; nothing waits for them, which
    // is why the removal is retried.
    ingest_abort_flag().store(true, std::memory_order_relaxed);
    for (int attempt = 1; attempt <= 6; ++attempt) {
        std::error_code ec;
        // Looks at the root without following a link, so a dangling link still counts as present.
        if (!fs::exists(fs::symlink_status(root, ec)))
            return;
        fs::remove_all(root, ec);
        if (!ec)
            return;
        // The pauses grow from 150 to 900 ms, 3150 ms in all when every attempt fails.
        pause(std::chrono::milliseconds(150 * attempt));
    }
    std::error_code ec;
    // A seventh and last try after the final pause; its result is ignored.
    fs::remove_all(root, ec);
}

} // namespace scribolant::audio_ingest
