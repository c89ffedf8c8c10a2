#pragma once
// The deletion registry file ".log_deletions" (one JSON object per line:
// {"h":<hash>,"k":"s"} or {"k":"g","n":<generation>}), its lock file and the
// in-memory task registry. Internal to session_logs.

#include "common/result.h"
#include "platform/file.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::session_logs::detail {

inline constexpr std::string_view registry_file = ".log_deletions";
inline constexpr std::string_view registry_lock_file = ".log_deletions.lock";
inline constexpr std::string_view registry_staging_file = ".log_deletions.tmp";

struct DeletionRegistry {
    std::set<std::string> hashes;
    std::uint64_t generation = 0;
    std::uint64_t invalid_lines = 0;
};

// "registry unreadable" when the file exists but cannot be read as UTF-8.
Result<DeletionRegistry, std::string> read_deletion_registry(const std::filesystem::path& folder);
std::string registry_hash_line(std::string_view hash);
std::string registry_generation_line(std::uint64_t generation);
// "registry not writable"; a torn last line gets its line break first.
Status<std::string> append_registry_lines(const std::filesystem::path& folder, const std::vector<std::string>& lines);
Status<std::string> write_registry_lines(platform::File& file, const std::vector<std::string>& lines);

// "logs dir unavailable" or "registry lock unavailable".
Result<platform::FileLock, std::string> lock_deletion_registry(const std::filesystem::path& folder,
                                                               platform::LockMode mode);

struct TaskRegistryEntry {
    bool allowed = false;
    std::uint64_t generation = 0;
};

void task_registry_set(std::string_view session_id, bool allowed, std::uint64_t generation);
// "task registry unavailable" when the registry is broken.
Result<std::optional<TaskRegistryEntry>, std::string> task_registry_lookup(const std::string& parent_id);
std::vector<std::string> task_registry_keys();
// Tests only: forget every entry, or break the registry.
void task_registry_reset_for_tests();
void task_registry_break_for_tests();

} // namespace scribolant::session_logs::detail
