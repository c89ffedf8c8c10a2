#pragma once
// The start-up sweeps of the temporary folder, and the default export
// folder.
//
// The sweeps only log; they never stop start-up. Links below the root are
// neither followed nor deleted.

#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>

namespace scribolant::wav_export {

using Clock = std::chrono::system_clock;

// Deletes every file below `root` last written more than an hour before
// `now`, then every folder left empty (never `root` itself), and prints
// "[WP-1] Stale temp cleanup: removed {n} file(s) older than 1 hour", also
// for 0. A missing root is passed over in silence; a root that is a link or
// not a folder is refused with a line on standard error. Answers n.
std::size_t cleanup_stale_temp_files(const std::filesystem::path& root, Clock::time_point now = Clock::now());

// The pieces of that sweep: files older than `cutoff` deleted (counted in
// `removed`), and empty folders removed deepest first.
void remove_old_files_recursive(const std::filesystem::path& folder, Clock::time_point cutoff, std::size_t& removed);
void remove_empty_dirs_recursive(const std::filesystem::path& folder);

// Deletes the files "scribolant_<something>.wav" directly in `folder`
// (never folders or links) and prints "[TEMP-WAV] Legacy temp WAV cleanup:
// removed {n} file(s)", also for 0. Answers n.
std::size_t cleanup_legacy_temp_wavs(const std::filesystem::path& folder);

// <documents>/Scribolant/Exports, created when missing (a failure to create
// it is passed over). The error is "Failed to resolve Documents directory".
Result<std::string, std::string> default_export_dir();

} // namespace scribolant::wav_export
