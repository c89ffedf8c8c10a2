#pragma once
// The start-up sweeps of the temporary folder and the WAV export's part of
// shutdown.

#include <chrono>
#include <cstddef>
#include <filesystem>

namespace scribolant::wav_export {

struct WavExportState;

// Deletes every plain file below `root` last modified more than an hour
// before `now`, then every folder left empty (never `root` itself); prints
// "[WP-1] Stale temp cleanup: removed {n} file(s) older than 1 hour", also
// for 0. A `root` that is a symbolic link or no folder is refused with a
// line on standard error. Links below `root` are neither followed nor
// removed. Returns n.
std::size_t cleanup_stale_temp_files(const std::filesystem::path& root,
                                     std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

// Deletes the plain files "scribolant_*.wav" directly in `folder`; prints
// "[TEMP-WAV] Legacy temp WAV cleanup: removed {n} file(s)", also for 0.
// Returns n.
std::size_t cleanup_legacy_temp_wavs(const std::filesystem::path& folder);

// Drops a running export (its part file goes with it) and prints
// "[WavExport] Lopende export afgebroken bij afsluiten"; nothing when no
// export runs.
void abort_wav_export_on_exit(WavExportState& state);

} // namespace scribolant::wav_export
