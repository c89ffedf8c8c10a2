#pragma once
// Making a backup: the page streams meetings and audio into a temporary ZIP
// archive (manifest, sessions, chunk metadata, audio), the word lists are
// added last and the archive is written encrypted to the chosen file.
//
//   TRY(backup_start(state, folder, manifest, sessions, metadata));
//   TRY(backup_add_audio(state, header, body));            // once per chunk
//   auto archive = TRY(backup_finish_archive(state, password, word_lists));
//   TRY(write_encrypted_backup(archive, target, password));
//   archive.discard();
//   backup_finish_done(state);
//
// The archive never lies on disk in the clear: its temporary file holds it
// sealed under a key that dies with the process (detail/sealed_spool.h).

#include "backup/backup_state.h"
#include "backup_crypto/backup_crypto.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <memory>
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

// The folders of an export: its temporary archive lies in
// <temporary root>/backup, the records of its targets in <data folder>/backup-exports.
inline constexpr std::string_view kArchiveFolderName = "backup";
inline constexpr std::string_view kExportRecordsFolderName = "backup-exports";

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

namespace detail {
class SealedSpool;
}

// The closed archive, sealed in its temporary file, ready to be encrypted
// for the user; dropping it (or discard()) removes the file.
class FinishedArchive {
public:
    explicit FinishedArchive(std::unique_ptr<detail::SealedSpool> spool);
    ~FinishedArchive();
    FinishedArchive(FinishedArchive&&) noexcept;
    FinishedArchive& operator=(FinishedArchive&&) = delete;

    void discard();
    std::filesystem::path path() const;
    std::uint64_t size() const;  // the archive's bytes, as written

private:
    friend Status<std::string> write_encrypted_backup(const FinishedArchive&, const std::filesystem::path&,
                                                      std::string_view, const std::filesystem::path&);
    std::unique_ptr<detail::SealedSpool> m_spool;
};

// Checks the password, takes the export out of the state, adds the word
// lists (when given) and closes the archive. Once the password passes, the
// state is empty whatever follows; a failure here removes the archive.
Result<FinishedArchive, std::string> backup_finish_archive(BackupState& state, std::string_view password,
                                                           const std::optional<std::string>& word_lists_json);

// Ends a finish once its archive is saved or given up and removed; until
// then a new export is refused.
void backup_finish_done(BackupState& state);

// Encrypts `archive` with the password into `target` through a staging
// file beside it; the target is replaced only when everything was written.
// While it writes, a record in the folder `records` names the target, so
// that cleanup_abandoned_exports can find a killed export's staging file.
Status<std::string> write_encrypted_backup(const FinishedArchive& archive, const std::filesystem::path& target,
                                           std::string_view password, const std::filesystem::path& records);
// The same for an archive read from `archive` (its plaintext, in order).
Status<std::string> write_encrypted_backup(const backup_crypto::ByteReader& archive,
                                           const std::filesystem::path& target, std::string_view password);

// Start-up: removes what exports of processes that are no longer running
// left behind: their temporary archives in `temp_folder`
// ("backup-<pid>.zip.tmp") and, through their records in `records`, the
// staging files beside their targets ("<name>.tmp-<pid>-<n>"). A running
// process's files stay. Reports nothing; every error is passed over.
void cleanup_abandoned_exports(const std::filesystem::path& temp_folder, const std::filesystem::path& records);

} // namespace scribolant::backup
