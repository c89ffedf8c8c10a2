#pragma once
// Where the model files live and whether a file on disk is the one the
// catalogue describes: a regular file of the entry's exact size whose SHA-256
// equals the entry's digest. A check given the integrity cache skips the
// hashing when the cache's facts (size, last-write time, identity, digest
// text) still match the file.
//
// Everything here is blocking file work without locks; run it on the
// blocking pool. No operation throws or crashes on a file that changes or
// vanishes between steps: it reports missing, a mismatch or "not verified".

#include "model_integrity/integrity_cache.h"
#include "model_manifest/model_manifest.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::model_integrity {

enum class ModelFileCheckStatus { Ok, Missing, SizeMismatch, HashMismatch };

// "ok", "missing", "size_mismatch", "hash_mismatch"
std::string_view to_text(ModelFileCheckStatus status);

struct HashCheckOutcome {
    enum class Kind { Verified, VerifiedNoFingerprint, NotVerified };
    Kind kind = Kind::NotVerified;
    std::optional<CacheEntry> entry;  // Verified: the facts taken before hashing
};

// How a check reads file contents. Tests substitute a reader that counts.
class FileReader {
public:
    virtual ~FileReader() = default;
    // Hands the file's bytes to `chunk`, in order, at most 64 KiB at a time,
    // until the end. False when the file cannot be opened or a read fails.
    virtual bool read_chunks(const std::filesystem::path& path,
                             const std::function<void(const char* data, std::size_t size)>& chunk) const = 0;
};

// Reads through one reused 64 KiB buffer.
const FileReader& system_file_reader();

// <local data folder>/models; built anew on every call, nothing created.
// Error: "Failed to resolve local data directory".
Result<std::filesystem::path, std::string> models_dir_path();
// The same folder, created with its parents when missing. Error adds
// "Failed to create models directory: " and a Dutch sentence on what to do
// (the system's own text goes to the log).
Result<std::filesystem::path, std::string> ensure_models_dir();

// The model file's path when it exists as a regular file (links followed).
std::optional<std::filesystem::path> model_file_path(const model_manifest::ResolvedModel& model);

// Whether the named model's file exists with the expected size; not hashed.
bool model_file_present(std::string_view name, const model_manifest::ModelManifest& manifest);
bool model_file_present(std::string_view name);

// The file's facts now, with `expected_sha256` in lower case as its digest;
// none when any fact cannot be taken (or the time lies before 1970).
std::optional<CacheEntry> file_fingerprint(const std::filesystem::path& path, std::string_view expected_sha256);

// A fresh entry for a file that was moved into place after being verified:
// size, last-write time, volume and file index must equal the earlier
// entry's; the change time is taken afresh, not compared.
std::optional<CacheEntry> cache_entry_if_unchanged(const std::optional<CacheEntry>& earlier,
                                                   const std::filesystem::path& path,
                                                   std::string_view expected_sha256);

// Hashes the whole file and compares with `expected_sha256` (case ignored).
// Verified only when the file's facts are the same before and after.
HashCheckOutcome sha256_file(const std::filesystem::path& path, std::string_view expected_sha256,
                             const FileReader& reader = system_file_reader());

struct FileCheck {
    ModelFileCheckStatus status = ModelFileCheckStatus::Missing;
    std::optional<CacheEntry> new_entry;  // set after a fresh successful hash
};

// The full check of one file. `cache` may be null. The cache is never
// written here; a caller that keeps `new_entry` stores it under
// path_cache_key(path).
FileCheck check_model_file(const std::filesystem::path& path, const model_manifest::ResolvedModel& model,
                           const HashCache* cache, const FileReader& reader = system_file_reader());

struct ModelReadiness {
    std::optional<std::filesystem::path> path;
    ModelFileCheckStatus status = ModelFileCheckStatus::Missing;
};

// Checks the model's file in the models folder with the cache as it is on
// disk (read, never saved). `manifest` is the catalogue the cache belongs to.
ModelReadiness model_ready(const model_manifest::ResolvedModel& model, const model_manifest::ModelManifest& manifest,
                           const FileReader& reader = system_file_reader());
ModelReadiness model_ready(const model_manifest::ResolvedModel& model);

// As model_ready for a name (id or alias); `path` is set only when the status
// is ok. A name outside the catalogue is missing.
ModelReadiness model_ready_by_id(std::string_view name, const model_manifest::ModelManifest& manifest,
                                 const FileReader& reader = system_file_reader());
ModelReadiness model_ready_by_id(std::string_view name);

// The check the download runs for a file already in place: also stores a
// freshly confirmed entry in the cache (a failed save is ignored).
bool integrity_check_task(const std::filesystem::path& models_dir, const std::filesystem::path& model_path,
                          const model_manifest::ResolvedModel& model, const model_manifest::ModelManifest& manifest,
                          const FileReader& reader = system_file_reader());
bool integrity_check_task(const std::filesystem::path& models_dir, const std::filesystem::path& model_path,
                          const model_manifest::ResolvedModel& model);

// Names of the folder's entries that are neither folders nor links, in
// enumeration order; empty when the folder cannot be opened.
std::vector<std::string> list_model_dir_files(const std::filesystem::path& folder);

// The names that are not hidden, not partial downloads or their state files,
// and not one of `expected_filenames` (exact comparison).
std::vector<std::string> filter_obsolete_names(const std::vector<std::string>& names,
                                               const std::vector<std::string>& expected_filenames);

// Deletes the obsolete files of the folder (never a name holding "..", "/" or
// "\"); returns how many deletions succeeded.
std::uint32_t delete_obsolete_model_files(const std::filesystem::path& models_dir,
                                          const std::vector<std::string>& expected_filenames);

// The version text of the first ".integrity_v<version>" marker in the folder.
std::optional<std::string> legacy_integrity_version(const std::filesystem::path& models_dir);

} // namespace scribolant::model_integrity
