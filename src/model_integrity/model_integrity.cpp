/*
 * Decides whether a model file on disk matches its catalogue entry, going from cheap tests to the
 * costly one. check_model_file is the core: file type, size, then the cached facts, and only when
 * these do not settle it a full hash through sha256_file. The model_ready functions wrap it with a
 * cache that is read and never saved, while integrity_check_task also stores a newly confirmed
 * entry. The rest finds the models folder and clears out files the catalogue no longer names.
 */
#include "model_integrity/model_integrity.h"

#include "common/crypto.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/ids.h"
#include "platform/system_info.h"

#include <chrono>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;
namespace mm = scribolant::model_manifest;

namespace scribolant::model_integrity {

namespace {

// Upper limit of one chunk handed to a callback; FileReader promises callers no more than this.
constexpr std::size_t k_read_chunk = 64 * 1024;
constexpr std::string_view k_legacy_marker_prefix = ".integrity_v";

// Holds no state, so the single instance behind system_file_reader can serve all callers.
class SystemFileReader final : public FileReader {
public:
    // Chunks may already have been delivered when a later read fails, so a caller must discard
    // what it gathered if this returns false. An empty file gives true without a call to `chunk`.
    bool read_chunks(const fs::path& path,
                     const std::function<void(const char*, std::size_t)>& chunk) const override
    {
        auto file = platform::File::open_read(path);
        if (!file)
            return false;
        std::vector<char> buffer(k_read_chunk);
        for (;;) {
            auto got = file->read_some(buffer.data(), buffer.size());
            if (!got)
                return false;
            if (*got == 0)
                return true;
            chunk(buffer.data(), *got);
        }
    }
};

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Accepts either letter case, since the comparisons lower the expected digest first.
bool is_hex_digest(std::string_view digest)
{
    if (digest.size() != 64)
        return false;
    for (char c : digest) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

// Only a regular file can be a model file: a folder, a dangling link, a pipe
// or a device under a model's name counts as no file at all (reading a pipe
// could block a check forever).
bool is_regular_file_followed(const fs::path& path)
{
    std::error_code ec;
    // status follows links, so a link to a regular file passes. The error code turns a failed
    // lookup into false instead of an exception.
    fs::file_status status = fs::status(path, ec);
    return !ec && status.type() == fs::file_type::regular;
}

std::optional<FileIdentity> identity_of(const fs::path& path)
{
    auto id = platform::file_identity(path);
    if (!id)
        return std::nullopt;
    return FileIdentity{id->volume_serial, id->file_index, id->change_time};
}

std::optional<std::uint64_t> mtime_ns_of(const fs::path& path)
{
    std::error_code ec;
    fs::file_time_type written = fs::last_write_time(path, ec);
    if (ec)
        return std::nullopt;
    // The epoch of file_clock depends on the implementation; converting to the system clock gives
    // the nanoseconds since 1970 that the cache stores.
    auto since_epoch = std::chrono::file_clock::to_sys(written).time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A negative count would wrap in the unsigned result: -1 would become 18446744073709551615.
    if (ns < 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(ns);
}

// Leaves the digest out, so callers must compare it themselves. The change time does count here,
// unlike in cache_entry_if_unchanged.
bool same_facts(const CacheEntry& a, const CacheEntry& b)
{
    return a.size == b.size && a.mtime_ns == b.mtime_ns && a.identity == b.identity;
}


bool ends_with(std::string_view text, std::string_view tail)
{
    // The size test comes first because the subtraction would wrap for a text shorter than the
    // tail.
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

} // namespace

std::string_view to_text(ModelFileCheckStatus status)
{
    switch (status) {
    case ModelFileCheckStatus::Ok:
        return "ok";
    case ModelFileCheckStatus::Missing:
        return "missing";
    case ModelFileCheckStatus::SizeMismatch:
        return "size_mismatch";
    case ModelFileCheckStatus::HashMismatch:
        return "hash_mismatch";
    }
    // Reached only by a value outside the enumerators, which is then reported as missing.
    return "missing";
}

const FileReader& system_file_reader()
{
    // Built on the first call and kept for the rest of the process, so the reference may be held
    // and used as a default argument.
    static const SystemFileReader reader;
    return reader;
}

Result<fs::path, std::string> models_dir_path()
{
    fs::path data = platform::data_dir();
    if (data.empty())
        return Err_text("Failed to resolve local data directory");
    return data / "models";
}

Result<fs::path, std::string> ensure_models_dir()
{
    // A folder that cannot be resolved returns its own error unchanged, without the prefix used
    // below.
    fs::path dir = TRY(models_dir_path());
    if (auto made = platform::ensure_dir(dir); !made)
        return Err_text("Failed to create models directory: " + platform::user_folder_error_text(made.error()));
    return dir;
}

std::optional<fs::path> model_file_path(const mm::ResolvedModel& model)
{
    auto dir = models_dir_path();
    if (!dir)
        return std::nullopt;
    fs::path path = *dir / model.filename;
    if (!is_regular_file_followed(path))
        return std::nullopt;
    // An absolute path is returned as built, with links unresolved. Only a relative data folder
    // leads to the canonical form, and if that fails the relative path is still returned.
    if (path.is_absolute())
        return path;
    auto canonical = platform::canonicalize_without_verbatim_prefix(path);
    return canonical ? *canonical : path;
}

bool model_file_present(std::string_view name, const mm::ModelManifest& manifest)
{
    auto model = mm::manifest_lookup_owned(manifest, name);
    if (!model)
        return false;
    auto path = model_file_path(*model);
    if (!path)
        return false;
    std::error_code ec;
    std::uintmax_t size = fs::file_size(*path, ec);
    return !ec && size == model->expected_size;
}

bool model_file_present(std::string_view name)
{
    return model_file_present(name, mm::load_builtin_manifest());
}

// Records the digest it is given without reading the file's contents. The result is therefore a
// claim, and belongs in the cache only after a hash has confirmed that digest.
std::optional<CacheEntry> file_fingerprint(const fs::path& path, std::string_view expected_sha256)
{
    std::error_code ec;
    std::uintmax_t size = fs::file_size(path, ec);
    if (ec)
        return std::nullopt;
    auto mtime = mtime_ns_of(path);
    if (!mtime)
        return std::nullopt;
    auto identity = identity_of(path);
    if (!identity)
        return std::nullopt;
    return CacheEntry{static_cast<std::uint64_t>(size), *mtime, *identity, lower_ascii(expected_sha256)};
}

// The digest in `earlier` is not compared, so the caller must pass the one that entry was verified
// with. For example, if a rename moves the change time from 100 to 105 and the other facts stay
// equal, the new entry carries 105. Storing the earlier entry instead would make same_facts fail
// at the next check and force a hash.
std::optional<CacheEntry> cache_entry_if_unchanged(const std::optional<CacheEntry>& earlier, const fs::path& path,
                                                   std::string_view expected_sha256)
{
    if (!earlier)
        return std::nullopt;
    auto now = file_fingerprint(path, expected_sha256);
    if (!now)
        return std::nullopt;
    // A rename changes the change time on this platform, and this is the
    // check made right after moving a verified file into place.
    bool unchanged = now->size == earlier->size && now->mtime_ns == earlier->mtime_ns &&
                     now->identity.volume_serial == earlier->identity.volume_serial &&
                     now->identity.file_index == earlier->identity.file_index;
    if (!unchanged)
        return std::nullopt;
    return now;
}

HashCheckOutcome sha256_file(const fs::path& path, std::string_view expected_sha256, const FileReader& reader)
{
    const HashCheckOutcome not_verified{HashCheckOutcome::Kind::NotVerified, std::nullopt};
    // Taken before the first byte is read, so that a write during hashing shows up as a difference
    // from the facts taken afterwards.
    auto before = file_fingerprint(path, expected_sha256);

    crypto::Sha256 hasher;
    bool read = reader.read_chunks(path, [&](const char* data, std::size_t size) { hasher.update(data, size); });
    if (!read)
        return not_verified;
    if (crypto::to_hex(hasher.finish()) != lower_ascii(expected_sha256))
        return not_verified;

    auto after = file_fingerprint(path, expected_sha256);
    // If the facts can be taken neither before nor after, the matching digest is still accepted,
    // but there is nothing to cache. If only one side is available, the file's state changed
    // around the read and the result does not count.
    if (!before && !after)
        return {HashCheckOutcome::Kind::VerifiedNoFingerprint, std::nullopt};
    if (!before || !after)
        return not_verified;
    // The file changed while it was read: what was hashed may be neither the
    // old nor the new content.
    if (!(*before == *after))
        return not_verified;
    return {HashCheckOutcome::Kind::Verified, std::move(before)};
}

// Each step returns as soon as it settles the answer, so the contents are read only for a regular
// file of the right size with a well-formed digest and no matching cache entry.
FileCheck check_model_file(const fs::path& path, const mm::ResolvedModel& model, const HashCache* cache,
                           const FileReader& reader)
{
    if (!is_regular_file_followed(path))
        return {ModelFileCheckStatus::Missing, std::nullopt};
    std::error_code ec;
    std::uintmax_t size = fs::file_size(path, ec);
    if (ec)
        return {ModelFileCheckStatus::Missing, std::nullopt};
    if (size != model.expected_size)
        return {ModelFileCheckStatus::SizeMismatch, std::nullopt};
    // A digest that is not 64 hex digits can never equal a computed one, so the file is not read
    // at all.
    if (!is_hex_digest(model.sha256))
        return {ModelFileCheckStatus::HashMismatch, std::nullopt};

    if (cache) {
        auto stored = cache->files.find(path_cache_key(path));
        if (stored != cache->files.end()) {
            auto now = file_fingerprint(path, model.sha256);
            // The stored digest must also equal the catalogue's, so an entry confirmed against
            // another digest does not count. A hit returns no new entry because the cache already
            // holds it; a stale entry falls through to hashing.
            if (now && same_facts(*now, stored->second) && stored->second.sha256 == lower_ascii(model.sha256))
                return {ModelFileCheckStatus::Ok, std::nullopt};
        }
    }

    HashCheckOutcome outcome = sha256_file(path, model.sha256, reader);
    switch (outcome.kind) {
    case HashCheckOutcome::Kind::Verified:
        return {ModelFileCheckStatus::Ok, std::move(outcome.entry)};
    // Without an entry nothing can be cached, so such a file is hashed again at each check.
    case HashCheckOutcome::Kind::VerifiedNoFingerprint:
        return {ModelFileCheckStatus::Ok, std::nullopt};
    // A file that cannot be read, or that changed during the read, ends here too and is reported
    // as a hash mismatch.
    case HashCheckOutcome::Kind::NotVerified:
        break;
    }
    return {ModelFileCheckStatus::HashMismatch, std::nullopt};
}

// A new entry from the check is dropped, so a file missing from the cache is hashed on each call
// until integrity_check_task has saved its entry. The path is returned for a size or hash mismatch
// too; callers must look at the status.
ModelReadiness model_ready(const mm::ResolvedModel& model, const mm::ModelManifest& manifest, const FileReader& reader)
{
    std::optional<HashCache> cache;
    if (auto dir = models_dir_path())
        cache = integrity_cache_load(*dir, manifest);
    auto path = model_file_path(model);
    if (!path)
        return {std::nullopt, ModelFileCheckStatus::Missing};
    FileCheck check = check_model_file(*path, model, cache ? &*cache : nullptr, reader);
    return {std::move(path), check.status};
}

ModelReadiness model_ready(const mm::ResolvedModel& model)
{
    return model_ready(model, mm::load_builtin_manifest());
}

ModelReadiness model_ready_by_id(std::string_view name, const mm::ModelManifest& manifest, const FileReader& reader)
{
    auto model = mm::manifest_lookup_owned(manifest, name);
    if (!model)
        return {std::nullopt, ModelFileCheckStatus::Missing};
    ModelReadiness ready = model_ready(*model, manifest, reader);
    // Callers that go by name may take a set path as proof of a good file, so it is cleared for
    // any other status.
    if (ready.status != ModelFileCheckStatus::Ok)
        ready.path.reset();
    return ready;
}

ModelReadiness model_ready_by_id(std::string_view name)
{
    return model_ready_by_id(name, mm::load_builtin_manifest());
}

bool integrity_check_task(const fs::path& models_dir, const fs::path& model_path, const mm::ResolvedModel& model,
                          const mm::ModelManifest& manifest, const FileReader& reader)
{
    HashCache cache = integrity_cache_load(models_dir, manifest);
    FileCheck check = check_model_file(model_path, model, &cache, reader);
    // Set only after a fresh hash, so a cache hit or a failed check writes nothing. An older entry
    // under the same key is replaced.
    if (check.new_entry) {
        cache.files.insert_or_assign(path_cache_key(model_path), std::move(*check.new_entry));
        (void)integrity_cache_save(cache, models_dir);  // an accelerator: a lost save costs a re-hash
    }
    return check.status == ModelFileCheckStatus::Ok;
}

bool integrity_check_task(const fs::path& models_dir, const fs::path& model_path, const mm::ResolvedModel& model)
{
    return integrity_check_task(models_dir, model_path, model, mm::load_builtin_manifest());
}

std::vector<std::string> list_model_dir_files(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec)
        return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code entry_ec;
        // symlink_status looks at the entry itself, not at a link's target. Links are thus left
        // out of the list, and delete_obsolete_model_files does not remove them.
        fs::file_status own = it->symlink_status(entry_ec);
        if (!entry_ec && own.type() != fs::file_type::directory && own.type() != fs::file_type::symlink)
            names.push_back(utf8::decode_lossy(it->path().filename().native()));
        if (ec)
            break;
    }
    return names;
}

// With "a.bin" expected, the names ".integrity_cache.json", "a.bin", "b.bin.download" and
// "old.bin" give only "old.bin". An empty expected list makes every name obsolete that the hidden
// and download rules do not spare, so callers must pass the full list.
std::vector<std::string> filter_obsolete_names(const std::vector<std::string>& names,
                                               const std::vector<std::string>& expected_filenames)
{
    std::vector<std::string> obsolete;
    for (const auto& name : names) {
        // rfind with position 0 tests only the start of the name. The leading dot spares the
        // cache, its staging file and the older version markers.
        if (name.rfind('.', 0) == 0 || ends_with(name, ".download") || ends_with(name, ".download.meta.json"))
            continue;
        bool expected = false;
        for (const auto& keep : expected_filenames)
            expected = expected || keep == name;
        if (!expected)
            obsolete.push_back(name);
    }
    return obsolete;
}

std::uint32_t delete_obsolete_model_files(const fs::path& models_dir, const std::vector<std::string>& expected_filenames)
{
    std::uint32_t deleted = 0;
    for (const auto& name : filter_obsolete_names(list_model_dir_files(models_dir), expected_filenames)) {
        // An empty name would address the folder itself, and separators or ".." could lead out of
        // it, so these names are skipped before the path is built.
        if (name.empty() || name.find("..") != std::string::npos || name.find('/') != std::string::npos ||
            name.find('\\') != std::string::npos)
            continue;
        std::error_code ec;
        // remove returns false for a file that is already gone, so only files this call deleted
        // are counted.
        if (fs::remove(models_dir / name, ec) && !ec)
            ++deleted;
    }
    return deleted;
}

// Reads the markers that integrity_cache_save removes once the cache holds a good version. If
// several exist, the one enumerated first wins, and that order is unspecified.
std::optional<std::string> legacy_integrity_version(const fs::path& models_dir)
{
    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec)
        return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = utf8::decode_lossy(it->path().filename().native());
        // The number 12 is the length of the prefix. ".integrity_v1.2.0" gives "1.2.0", and a bare
        // ".integrity_v" gives an empty text, which is not the same as none.
        if (name.size() >= 12 && name.rfind(k_legacy_marker_prefix, 0) == 0)
            return name.substr(k_legacy_marker_prefix.size());
        if (ec)
            break;
    }
    return std::nullopt;
}

} // namespace scribolant::model_integrity
