#pragma once
// The integrity cache (".integrity_cache.json" in the models folder): which
// model files were hashed and found correct, with the facts that show a file
// is unchanged since, and the application version and file set of the last
// complete model check that found everything correct.
//
// It is only an accelerator and a memory of the last good state: a missing,
// damaged or stale file loads as an empty cache and merely costs a re-hash.
// There is no lock: each caller loads its own copy, changes it and saves it
// whole, and the last save wins.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::model_manifest {
struct ModelManifest;
}

namespace scribolant::model_integrity {

// Which file on which volume, as platform::file_identity reports it: on this
// platform the device number, the inode number and the status-change time in
// 100-ns ticks since 1601-01-01 UTC.
struct FileIdentity {
    std::uint64_t volume_serial = 0;
    std::uint64_t file_index = 0;
    std::int64_t change_time = 0;

    bool operator==(const FileIdentity&) const = default;
};

// The facts of one file at the moment its digest was confirmed.
struct CacheEntry {
    std::uint64_t size = 0;      // bytes
    std::uint64_t mtime_ns = 0;  // last write, nanoseconds since 1970-01-01 UTC
    FileIdentity identity;
    std::string sha256;  // 64 lower-case hex digits

    bool operator==(const CacheEntry&) const = default;
};

struct HashCache {
    std::string manifest;  // manifest_fingerprint of the catalogue `files` belongs to
    std::optional<std::string> last_ok_version;
    std::vector<std::string> last_ok_files;  // "<filename>:<sha256>", in check order
    std::map<std::string, CacheEntry> files;  // by path_cache_key

    bool operator==(const HashCache&) const = default;
};

inline constexpr const char* k_integrity_cache_file = ".integrity_cache.json";
inline constexpr const char* k_integrity_cache_staging_file = ".integrity_cache.json.tmp";

// SHA-256 (lower-case hex) over the sorted lines
// "<filename>:<expected_size>:<sha256 lower-case>" of every catalogue entry,
// joined by "\n".
std::string manifest_fingerprint(const model_manifest::ModelManifest& manifest);

// Never fails: an absent or damaged file gives the empty cache. When the
// stored fingerprint is not that of `manifest`, `files` is dropped (the
// version memory is kept). Nothing is written.
HashCache integrity_cache_load(const std::filesystem::path& models_dir,
                               const model_manifest::ModelManifest& manifest);
HashCache integrity_cache_load(const std::filesystem::path& models_dir);  // built-in catalogue

// The file's exact text: two-space indentation, keys in declaration order,
// `files` in ascending byte order, no line end after the closing brace.
std::string integrity_cache_text(const HashCache& cache);

// Writes the staging file, then renames it over the cache, so a reader sees
// the old text or the new one, never a mixture. Errors: "cache dir: ",
// "cache write: " or "cache rename: " followed by the error's description
// (a failed rename leaves the staging file). After a save that records a
// good version, markers of the older integrity scheme (".integrity_v...")
// are removed.
Status<std::string> integrity_cache_save(const HashCache& cache, const std::filesystem::path& models_dir);

// The key of a file in `files`: its path as text, with bytes that are not
// UTF-8 replaced by U+FFFD.
std::string path_cache_key(const std::filesystem::path& path);

} // namespace scribolant::model_integrity
