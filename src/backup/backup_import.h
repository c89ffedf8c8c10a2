#pragma once
// Restoring a backup step by step: a file is picked, opened with the password
// into a temporary archive in the restore folder, its audio read one chunk at
// a time, and the archive removed when the page is done. Local data is never
// replaced: word lists are restored only where no store exists.

#include "backup/backup_state.h"
#include "common/json/json.h"
#include "common/result.h"
#include "platform/file.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::backup {

inline constexpr std::uint64_t kBackupFileLimit = 8'589'934'592;

enum class ImportPhase { Idle, Picking, Picked, Ready };

struct BackupImport {
    ImportPhase phase = ImportPhase::Idle;
    std::uint64_t operation = 0;
    std::filesystem::path path;  // Picked: the chosen file
    // Ready: the decrypted archive. It has no name in the restore folder, so
    // it is gone once this handle closes, however the process ends.
    std::shared_ptr<platform::File> archive;
};

// Puts the archive's word lists back; true when they were written, false
// when a store already existed (and was kept).
using WordListsRestorer = std::function<Result<bool, std::string>(std::string_view json)>;

struct ImportEnvironment {
    std::filesystem::path restore_folder;
    WordListsRestorer restore_word_lists;
};

// First half of picking: a new operation id, or the busy text.
Result<std::uint64_t, std::string> import_pick_begin(BackupImportState& state);
// Second half, after the dialog: the id when a file was chosen and the
// operation still stands, else nothing.
std::optional<std::uint64_t> import_pick_complete(BackupImportState& state, std::uint64_t operation,
                                                  const std::optional<std::filesystem::path>& chosen);

// Decrypts and checks the picked file; the import result as JSON. On failure
// the operation stays picked, so another password may be tried.
Result<json::Value, std::string> import_start(BackupImportState& state, const ImportEnvironment& env,
                                              std::uint64_t operation, std::string_view password);

Result<std::string, std::string> import_read_audio(BackupImportState& state, std::uint64_t operation,
                                                   std::string_view chunk_id);

void import_finish(BackupImportState& state, std::uint64_t operation);
void import_cancel(BackupImportState& state, std::uint64_t operation);
void import_abandon(BackupImportState& state);

// Start-up: files in the restore folder last modified more than an hour
// before `now` (future times are kept), and decrypted archives of processes
// that are gone, whatever their age.
void cleanup_stale_restore_files(const std::filesystem::path& folder, std::chrono::system_clock::time_point now);
// Exit: this process's own decrypted archives.
void cleanup_own_restore_files(const std::filesystem::path& folder);

} // namespace scribolant::backup
