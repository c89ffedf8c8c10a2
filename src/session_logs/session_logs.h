#pragma once
// Per-session log files (pipeline logs, error logs, diagnostics reports) in
// one folder, and the rules that make a deletion win over tasks still
// running: a deletion registry on disk (session hashes and a delete-all
// generation) and a task registry in memory.
//
// Writers hold the registry's shared file lock, deletions its exclusive one;
// both are locks on ".log_deletions.lock", so threads and processes are
// ordered alike. The task registry's lock is never held across file work.

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::session_logs {

struct SessionLogKind {
    std::string_view prefix;
    std::string_view extension;
};

// Longest prefix first: the order names are read back in.
inline constexpr SessionLogKind diarization_diagnostics_json{"diarization_diagnostics_", "json"};
inline constexpr SessionLogKind diagnostics_dev_json{"diagnostics_dev_", "json"};
inline constexpr SessionLogKind diagnostics_json{"diagnostics_", "json"};
inline constexpr SessionLogKind pipeline_log{"pipeline_", "log"};
inline constexpr SessionLogKind error_log{"error_", "log"};

struct SessionLogFile {
    std::filesystem::path path;
    std::string session_id;
};

// data_dir()/"logs", created when missing. "Cannot resolve app data
// directory" or "Failed to create log directory: <why>".
Result<std::filesystem::path, std::string> session_log_dir();

std::string session_log_file_name(const SessionLogKind& kind, std::string_view session_id, std::string_view timestamp);
std::optional<SessionLogFile> parse_session_log_file_name(const std::filesystem::path& entry);
std::vector<SessionLogFile> list_session_log_files(const std::filesystem::path& folder);

// The id before its first "-bl6-chunk": block ids belong to their meeting.
std::string parent_session_id(std::string_view sanitized_id);
// sha256 of the parent of the sanitized id, 64 lower-case hex digits.
std::string session_log_hash(std::string_view session_id);
std::string log_entry_session_hash(const SessionLogFile& file);
std::string sha256_hex(std::string_view bytes);
bool is_session_hash(std::string_view text);

// ---- writing --------------------------------------------------------------

// Notes, once per parent session and process, whether the task may write
// logs and which delete-all generation it saw. Never fails visibly.
void begin_session_log_task(std::string_view session_id);

// The path written, nothing for a skip (the session's logs were deleted, or
// the task began before a later delete-all), or an error text.
Result<std::optional<std::filesystem::path>, std::string> write_session_log_file(std::string_view session_id,
                                                                                 const SessionLogKind& kind,
                                                                                 std::string_view timestamp,
                                                                                 std::string_view data);

// ---- deletions ------------------------------------------------------------

struct LogDeletionResult {
    std::uint64_t deleted = 0;
    std::uint64_t failed = 0;
    bool operator==(const LogDeletionResult&) const = default;
};

Result<LogDeletionResult, std::string> delete_logs_for_hash(const std::filesystem::path& folder, std::string_view hash);
Result<LogDeletionResult, std::string> delete_all_session_log_files(const std::filesystem::path& folder);
Result<LogDeletionResult, std::string> delete_expired_session_logs(const std::filesystem::path& folder,
                                                                   std::filesystem::file_time_type cutoff);

// ---- start-up -------------------------------------------------------------

// Once per installation: removes diagnostics reports older versions left.
void legacy_diagnostics_cleanup();
// Finishes deletions that did not complete and compacts the registry.
void session_logs_startup_pass();

} // namespace scribolant::session_logs
