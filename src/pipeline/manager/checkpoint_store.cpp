/*
 * Keeps one pipeline checkpoint per session on disk and answers the page's questions about them.
 * Load, store and remove go through checkpoint_path, which turns a session id into a file name, so
 * they agree on which file belongs to a session. Records are written as pretty JSON through the
 * protected store and read back by read_checkpoint. The restart scan builds on load and store: it
 * gathers ids from the folder, loads each one except the running session's, and rewrites the
 * stages that were still active as interrupted. The page commands at the end wrap these functions
 * and turn their results into JSON.
 */
#include "pipeline/manager/checkpoint_store.h"

#include "common/diag.h"
#include "common/utf8.h"
#include "common/version.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/ids.h"
#include "platform/protected_store.h"

#include <cstdio>
#include <set>
#include <system_error>

namespace fs = std::filesystem;

namespace scribolant::pipeline {

namespace {

constexpr std::string_view kFileSuffix = ".json";
constexpr std::string_view kRecoverySuffix = ".json.tmp";

// An empty std::function throws when called, so it is tested first and the system clock takes its
// place.
std::chrono::system_clock::time_point now(const UtcClock& clock)
{
    return clock ? clock() : std::chrono::system_clock::now();
}

Result<std::string, std::string> pretty_document(const PipelineCheckpoint& checkpoint)
{
    return checkpoint_write(checkpoint, json::Style::Pretty);
}

} // namespace

// Rounds down rather than towards zero, so times before 1970 also come out right: half a second
// before the epoch becomes second -1, which is day -1 plus 86399 seconds, printed as
// 1969-12-31T23:59:59Z.
std::string utc_timestamp(std::chrono::system_clock::time_point at)
{
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(at);
    // The start of the UTC day; what is left after subtracting it is the time of day, from 0 to
    // 86399 seconds.
    const auto day = floor<days>(seconds);
    const year_month_day date{day};
    const hh_mm_ss time{seconds - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return text;
}

Result<fs::path, std::string> checkpoints_dir()
{
    const fs::path data = platform::data_dir();
    if (data.empty())
        return Err_text("Cannot resolve app data directory");
    const fs::path dir = data / "checkpoints";

    // Whatever already stands there is taken as it is; only a path that
    // cannot be looked at is (re)created.
    std::error_code ec;
    const fs::file_status status = fs::status(dir, ec);
    if (!ec && fs::exists(status))
        return dir;
    if (auto made = platform::ensure_dir(dir); !made)
        return Err("Failed to create checkpoints directory: " + made.error());
    // Only this user needs the folder; a failure here changes nothing else.
    fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
    return dir;
}

// Two raw ids that sanitise to the same text share one file. An id with nothing left after
// sanitising is refused, because it would otherwise name a bare ".json" file that belongs to no
// session.
Result<fs::path, std::string> checkpoint_path(std::string_view session_id)
{
    const fs::path dir = TRY(checkpoints_dir());
    const std::string safe = platform::sanitize_id(session_id);
    if (safe.empty())
        return Err_text("Session ID is empty after sanitization");
    return dir / (safe + std::string(kFileSuffix));
}

// Three outcomes must be kept apart by callers: an error when the path or the record cannot be
// had, an empty optional when there is no record, and otherwise the record itself.
Result<std::optional<PipelineCheckpoint>, std::string> checkpoint_load(std::string_view session_id)
{
    const fs::path path = TRY(checkpoint_path(session_id));
    auto loaded = TRY(platform::dpapi_store_load<PipelineCheckpoint>(path, checkpoint_store_label, read_checkpoint));
    if (!loaded)
        return std::optional<PipelineCheckpoint>{};
    if (loaded->legacy) {
        // The record is already in memory, so a failed rewrite is only logged and the caller still
        // gets its checkpoint. The file is then still legacy at the next load, which tries the
        // rewrite again.
        auto saved = platform::dpapi_store_save(path, checkpoint_store_label, loaded->value, pretty_document);
        if (saved) {
            diag::out("[Pipeline] Migrated checkpoint " + std::string(session_id) + " to DPAPI-encrypted format");
        } else {
            diag::err("[Pipeline] Failed to migrate legacy checkpoint for " + std::string(session_id) + ": " +
                      saved.error());
        }
    }
    return std::optional<PipelineCheckpoint>(std::move(loaded->value));
}

// The file name comes from the record's own session_id, so changing that field before storing
// writes to another file instead of updating the old one.
Status<std::string> checkpoint_store(const PipelineCheckpoint& checkpoint)
{
    const fs::path path = TRY(checkpoint_path(checkpoint.session_id));
    auto saved = platform::dpapi_store_save(path, checkpoint_store_label, checkpoint, pretty_document);
    if (!saved)
        return Err("Failed to save checkpoint: " + saved.error());
    return Ok{};
}

void checkpoint_save(std::string_view session_id, PipelineStage stage, ProcessingPriority priority,
                     const UtcClock& clock)
{
    // Taken once and used for both fields, so a fresh record has identical timestamps even if a
    // second passes in between.
    const std::string stamp = utc_timestamp(now(clock));
    PipelineCheckpoint checkpoint;
    checkpoint.session_id = std::string(session_id);
    checkpoint.stage = std::move(stage);
    checkpoint.priority = priority;
    checkpoint.created_at = stamp;
    checkpoint.updated_at = stamp;
    checkpoint.app_version = app_version;
    auto stored = checkpoint_store(checkpoint);
    if (!stored)
        diag::err("[Pipeline] Failed to save checkpoint: " + stored.error());
}

Status<std::string> checkpoint_remove(std::string_view session_id)
{
    const fs::path path = TRY(checkpoint_path(session_id));
    std::error_code ec;
    // Looks at the entry itself without following a link, so a link whose target is gone is still
    // found and deleted. A missing file is no error: removal can be repeated.
    if (fs::exists(fs::symlink_status(path, ec))) {
        fs::remove(path, ec);
        if (ec)
            return Err("Failed to remove checkpoint file: " + platform::system_error_text(ec));
    }

    // Leftovers of saves that never reached their rename: the recovery file
    // "<name>.tmp" and staging files "<name>.tmp-<pid>-<n>".
    const std::string prefix = path.filename().string() + ".tmp";
    fs::directory_iterator it(path.parent_path(), ec);
    // The checkpoint itself is gone by now, so a folder that cannot be listed merely leaves the
    // leftovers behind and the removal still counts as done.
    if (ec)
        return Ok{};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // For session "abc" the prefix is "abc.json.tmp", which matches "abc.json.tmp" and
        // "abc.json.tmp-12-3" but not "abcd.json". Names that are not valid UTF-8 are passed over.
        if (utf8::is_valid(name) && name.starts_with(prefix)) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
    }
    return Ok{};
}

Result<std::vector<PipelineCheckpoint>, std::string> find_interrupted_checkpoints(
    std::optional<std::string_view> running_session_id, const UtcClock& clock)
{
    const fs::path dir = TRY(checkpoints_dir());

    // A set, because a session can have both its file and a recovery file; "abc.json" and
    // "abc.json.tmp" both give "abc", which is then loaded once. Gathering first also closes the
    // listing before the loop below writes into the same folder.
    std::set<std::string> ids;
    {
        std::error_code ec;
        fs::directory_iterator it(dir, ec);
        if (ec)
            return Err("Failed to read checkpoints directory: " + platform::system_error_text(ec));
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (!utf8::is_valid(name))
                continue;
            std::string id;
            // Staging names such as "abc.json.tmp-12-3" end in neither suffix, so they leave the
            // id empty and are not taken for sessions.
            if (name.ends_with(kRecoverySuffix))
                id = name.substr(0, name.size() - kRecoverySuffix.size());
            else if (name.ends_with(kFileSuffix))
                id = name.substr(0, name.size() - kFileSuffix.size());
            if (!id.empty())
                ids.insert(std::move(id));
        }
        // An entry that cannot be read ends the listing; what was gathered
        // is still scanned.
    }

    // File names hold the sanitised id, so the running session is recognised
    // in that form; comparing the raw id would let a live run's checkpoint be
    // rewritten as interrupted whenever sanitising changes its id.
    std::optional<std::string> running;
    if (running_session_id)
        running = platform::sanitize_id(*running_session_id);

    std::vector<PipelineCheckpoint> found;
    for (const std::string& id : ids) {
        if (running && *running == id)
            continue;
        auto loaded = checkpoint_load(id);
        if (!loaded) {
            diag::err("[Pipeline] Skipping unreadable checkpoint " + id + ": " + loaded.error());
            continue;
        }
        // The file can vanish between the listing and this load; that is no reason to report
        // anything.
        if (!*loaded)
            continue;
        PipelineCheckpoint checkpoint = std::move(**loaded);
        const PipelineStage::Kind kind = checkpoint.stage.kind();
        if (kind == PipelineStage::Kind::Interrupted || kind == PipelineStage::Kind::Failed) {
            found.push_back(std::move(checkpoint));
            continue;
        }
        if (!stage_is_active(kind))
            continue;
        // The old stage is moved into the new one before the assignment, so the record still tells
        // where the run was cut off.
        checkpoint.stage = stage::Interrupted(std::move(checkpoint.stage));
        checkpoint.updated_at = utc_timestamp(now(clock));
        auto stored = checkpoint_store(checkpoint);
        // A failed write does not hide the run: the caller gets it as interrupted, while the file
        // keeps the active stage and is picked up again by the next scan.
        if (!stored) {
            diag::err("[Pipeline] Failed to update interrupted checkpoint " + checkpoint.session_id + ": " +
                      stored.error());
        }
        found.push_back(std::move(checkpoint));
    }
    return found;
}

Result<json::Value, std::string> get_pipeline_status(std::string_view session_id)
{
    auto checkpoint = TRY(checkpoint_load(session_id));
    if (!checkpoint)
        return json::Value(nullptr);
    return checkpoint_value(*checkpoint);
}

Result<json::Value, std::string> clear_pipeline_checkpoint(std::string_view session_id)
{
    TRY(checkpoint_remove(session_id));
    return json::Value(nullptr);
}

Result<json::Value, std::string> find_interrupted_pipelines(std::optional<std::string> running_session_id,
                                                            const UtcClock& clock)
{
    std::optional<std::string_view> running;
    // A view into the parameter, which lives until this function returns and so outlasts the scan.
    if (running_session_id)
        running = *running_session_id;
    auto checkpoints = TRY(find_interrupted_checkpoints(running, clock));
    json::Value list = json::Value::array();
    for (const PipelineCheckpoint& checkpoint : checkpoints)
        list.push_back(checkpoint_value(checkpoint));
    return list;
}

} // namespace scribolant::pipeline
