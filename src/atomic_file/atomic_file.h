#pragma once
// Replacing a file so that a reader finds either the complete old contents or
// the complete new ones, also after a crash: the new contents go into a fresh
// staging file beside the target ("<name>.tmp-<pid>-<counter>"), which is
// written, flushed, closed and renamed over the target. A staging file that a
// failure leaves is deleted at once; one that a crash leaves is removed by
// cleanup_stale_staging_files at the next start.
//
// Any thread may call the writers; they take no lock. Errors are English
// texts beginning "atomic_file: " followed by the system's error text.

#include "common/result.h"
#include "platform/file.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace scribolant::atomic_file {

using platform::StagingGuard;

struct StagingFile {
    std::filesystem::path path;
    platform::File file;  // open for writing
};

// Writes `bytes` (possibly none) as the new contents of `target`; creates the
// target's missing folders.
Status<std::string> atomic_write(const std::filesystem::path& target, std::string_view bytes);

// The filler writes straight into the open staging file; its error text is
// returned as it stands, without a prefix.
using Filler = std::function<Status<std::string>(platform::File& staging)>;
Status<std::string> atomic_write_streamed(const std::filesystem::path& target, const Filler& filler);

// A new staging file for `target` (create-new, at most 64 names tried, one
// process-wide counter shared by every caller).
Result<StagingFile, std::string> create_staging_file(const std::filesystem::path& target);

// Deletes, in `folder` only (no subfolders), the files whose names have the
// staging form and whose writer (the pid in the name) is no longer running,
// or whose last write lies at least `min_age` back. Reports nothing; every
// error is swallowed.
void cleanup_stale_staging_files(const std::filesystem::path& folder, std::chrono::nanoseconds min_age);

// Deletes, in `folder` only (no subfolders), the staging files whose writer
// is no longer running; a living writer's file stays, however old it is.
void cleanup_abandoned_staging_files(const std::filesystem::path& folder);

// Whether a file name has the staging form: the last ".tmp-" with something
// before it, then exactly two non-empty runs of ASCII digits joined by "-".
bool is_staging_file_name(std::string_view name);

} // namespace scribolant::atomic_file
