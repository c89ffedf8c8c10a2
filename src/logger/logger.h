#pragma once
// The diagnostic log. It is closed for the whole run: log_line() accepts the
// detailed lines of diarization, clustering and the language-model runtime
// and drops them. What the application shows of its diagnostics goes through
// diag:: to standard output and standard error instead, and per-meeting logs
// are written by the session logs.
//
// At start-up cleanup_legacy_debug_log() removes debug.log files of the legacy
// kind (those that carry "--- SESSION START: " in their first 64 bytes) from
// the executable's folder and the working folder.

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace scribolant::logger {

// Returns promptly, takes only the log's own lock, has no visible effect.
// Safe from any thread.
void log_line(std::string_view message);

// A diagnostic that is both shown and kept: standard output first
// (diag::out), then log_line with the same text.
void print_and_log(std::string_view message);

// Empties the log slot. Called once at start-up, after the clean-up.
void logger_close();

// Examines <exe_dir>/debug.log and <cwd>/debug.log (once when both are the
// same file name), deletes those of the legacy kind, prints
// "[Logger] Legacy debug.log cleanup: removed {n}" and returns n. An empty
// folder is skipped. Never fails: a candidate it cannot examine is not counted.
std::size_t cleanup_legacy_debug_log(const std::filesystem::path& exe_dir,
                                     const std::filesystem::path& cwd);

// The same for the running executable's folder and the current working folder.
std::size_t cleanup_legacy_debug_log();

} // namespace scribolant::logger
