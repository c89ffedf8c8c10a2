#pragma once
// Making a backup: the page streams meetings and audio into a temporary ZIP
// archive (manifest, sessions, chunk metadata, audio), the word lists are
// added last and the archive is written encrypted to the chosen file.
//
//   TRY(backup_start(state, folder, manifest, sessions, metadata));
//   TRY(backup_add_audio(state, header, body));            // once per chunk
//   auto archive = TRY(backup_finish_archive(state, password, word_lists));
//   TRY(write_encrypted_backup(archive.path, target, password));  // then remove archive
//   backup_finish_done(state);

#include "backup/backup_state.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::backup {

// Limits the import enforces; the export refuses what would exceed them, so a
// file reported saved can always be restored.
inline constexpr std::uint64_t kTextMemberLimit = 52'428'800;
inline constexpr std::uint64_t kWordListsLimit = 10'485'760;
inline constexpr std::uint64_t kAudioMemberLimit = 33'554'432;
inline constexpr std::uint64_t kTotalExtractLimit = 2'147'483'648;

inline constexpr const char* kTooLargeToRestore =
    "Deze back-up wordt te groot om te herstellen. Maak een back-up zonder audio-opnames.";

// "backup-<pid>.zip.tmp" in `folder`.
std::filesystem::path backup_archive_path(const std::filesystem::path& folder);

// Opens the archive in `folder` (created when missing) and writes the
// manifest, the sessions and the chunk metadata, all under the state's lock.
Status<std::string> backup_start(BackupState& state, const std::filesystem::path& folder,
                                 std::string_view manifest_json, const std::vector<std::string>& sessions_json,
                                 const std::optional<std::string>& chunks_metadata_json);

// One audio chunk, stored uncompressed under its sanitised id; `body` is
// null when the request carried JSON instead of bytes. A failure keeps the
// export open; the page cancels it.
Status<std::string> backup_add_audio(BackupState& state, const std::optional<std::string>& chunk_id_header,
                                     const std::string* body);

// Drops the open export and its temporary archive, ignoring every error.
void backup_cancel(BackupState& state);

// Rule for the backup password; the message when it is not met.
Status<std::string> validate_backup_password(std::string_view password);

// "scribolant-backup-YYYY-MM-DD.sbbackup" with the local date.
std::string default_backup_file_name();

// The closed archive, ready to be encrypted; the caller removes it.
struct FinishedArchive {
    std::filesystem::path path;
    std::uint64_t size = 0;
};

// Checks the password, takes the export out of the state, adds the word
// lists (when given) and closes the archive. Once the password passes, the
// state is empty whatever follows; a failure here removes the archive.
Result<FinishedArchive, std::string> backup_finish_archive(BackupState& state, std::string_view password,
                                                           const std::optional<std::string>& word_lists_json);

// Ends a finish once its archive is saved or given up and removed; until
// then a new export is refused.
void backup_finish_done(BackupState& state);

// Encrypts `archive` into `target` through a staging file; the target is
// replaced only when everything was written.
Status<std::string> write_encrypted_backup(const std::filesystem::path& archive, const std::filesystem::path& target,
                                           std::string_view password);

} // namespace scribolant::backup
