/*
 * Turns the integrity cache into JSON text and back, and ties its file entries to one state of the
 * model catalogue. Loading parses the file, reads it through read_cache and compares the stored
 * fingerprint with that of the catalogue passed in, dropping the entries when they differ. Saving
 * builds the whole text first, writes it to a staging file and renames that over the cache. The
 * reading helpers and entry_value must agree on key names, because an entry without a required key
 * makes the next load start from an empty cache.
 */
#include "model_integrity/integrity_cache.h"

#include "common/crypto.h"
#include "common/json/json.h"
#include "common/utf8.h"
#include "model_manifest/model_manifest.h"
#include "platform/file.h"
#include "platform/folders.h"

#include <algorithm>
#include <exception>
#include <system_error>

namespace fs = std::filesystem;

namespace scribolant::model_integrity {

namespace {

using json::Node;
using json::Read;
using json::Record;

// Twelve characters long, the number that remove_legacy_markers compares the name size with; the
// two must change together.
constexpr std::string_view k_legacy_marker_prefix = ".integrity_v";

Read<FileIdentity> read_identity(const Node& node)
{
    auto rec = TRY(Record::open(node, "struct FileIdentity", {"volume_serial", "file_index", "change_time"}));
    FileIdentity id;
    id.volume_serial = TRY(json::read_u64(*TRY(rec.required("volume_serial"))));
    id.file_index = TRY(json::read_u64(*TRY(rec.required("file_index"))));
    id.change_time = TRY(json::read_i64(*TRY(rec.required("change_time"))));
    return id;
}

// All four keys are required. One entry that lacks a key or holds a wrong type fails read_cache as
// a whole, so a single damaged entry also costs the other entries and the remembered version.
Read<CacheEntry> read_entry(const Node& node)
{
    auto rec = TRY(Record::open(node, "struct CacheEntry", {"size", "mtime_ns", "identity", "sha256"}));
    CacheEntry entry;
    entry.size = TRY(json::read_u64(*TRY(rec.required("size"))));
    entry.mtime_ns = TRY(json::read_u64(*TRY(rec.required("mtime_ns"))));
    entry.identity = TRY(read_identity(*TRY(rec.required("identity"))));
    entry.sha256 = TRY(json::read_string(*TRY(rec.required("sha256"))));
    return entry;
}

// Every key may be absent and then takes its empty default; a key given twice
// fails the record, a path repeated inside "files" keeps its last entry.
Read<HashCache> read_cache(const Node& node)
{
    auto rec = TRY(Record::open(node, "struct HashCache", {"manifest", "last_ok_version", "last_ok_files", "files"}));
    HashCache cache;
    if (const Node* manifest = rec.optional("manifest"))
        cache.manifest = TRY(json::read_string(*manifest));
    // integrity_cache_text writes null when no version is remembered, so null has to read as
    // absent here, not as a type error.
    if (const Node* version = rec.optional_non_null("last_ok_version"))
        cache.last_ok_version = TRY(json::read_string(*version));
    if (const Node* files = rec.optional("last_ok_files")) {
        if (!files->is_array())
            return Err(json::invalid_type(*files, "a sequence"));
        for (const Node& line : files->items())
            cache.last_ok_files.push_back(TRY(json::read_string(line)));
    }
    if (const Node* files = rec.optional("files")) {
        if (!files->is_object())
            return Err(json::invalid_type(*files, "a map"));
        for (std::size_t i = 0; i < files->size(); ++i)
            cache.files.insert_or_assign(std::string(files->key(i)), TRY(read_entry(files->items()[i])));
    }
    return cache;
}

// Changes only A to Z, whatever the locale; other bytes, including those of UTF-8 sequences, pass
// through.
std::string lower_ascii(std::string text)
{
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// Writes the keys that read_entry and read_identity require; a key renamed on one side only makes
// saved entries unreadable.
json::Value entry_value(const CacheEntry& entry)
{
    json::Value identity = json::Value::object();
    identity["volume_serial"] = entry.identity.volume_serial;
    identity["file_index"] = entry.identity.file_index;
    identity["change_time"] = entry.identity.change_time;
    json::Value value = json::Value::object();
    value["size"] = entry.size;
    value["mtime_ns"] = entry.mtime_ns;
    value["identity"] = std::move(identity);
    value["sha256"] = entry.sha256;
    return value;
}

// Best effort: a folder that cannot be opened or a marker that cannot be removed is passed over,
// since the cache is already in place when this runs.
void remove_legacy_markers(const fs::path& models_dir)
{
    std::error_code ec;
    fs::directory_iterator it(models_dir, ec);
    if (ec)
        return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = utf8::decode_lossy(it->path().filename().native());
        if (name.size() >= 12 && name.rfind(k_legacy_marker_prefix, 0) == 0) {
            std::error_code ignored;
            fs::remove(it->path(), ignored);
        }
        if (ec)
            break;
    }
}

} // namespace

std::string manifest_fingerprint(const model_manifest::ModelManifest& manifest)
{
    std::vector<std::string> lines;
    lines.reserve(manifest.models.size());
    for (const auto& item : manifest.models) {
        const auto& entry = item.second;
        // The key under which the catalogue holds the entry is left out: renaming only that key
        // keeps the fingerprint, while a new file name, size or digest changes it.
        lines.push_back(entry.filename + ":" + std::to_string(entry.expected_size) + ":" + lower_ascii(entry.sha256));
    }
    // Sorting makes the fingerprint depend on the set of entries, not on the order in which the
    // catalogue lists them.
    std::sort(lines.begin(), lines.end());
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0)
            joined += '\n';
        joined += lines[i];
    }
    return crypto::to_hex(crypto::sha256(joined));
}

HashCache integrity_cache_load(const fs::path& models_dir, const model_manifest::ModelManifest& manifest)
{
    HashCache cache;
    if (auto text = platform::read_whole_file(models_dir / k_integrity_cache_file)) {
        if (auto node = json::parse(*text)) {
            if (auto read = read_cache(*node))
                cache = std::move(read).value();
        }
    }
    std::string fingerprint = manifest_fingerprint(manifest);
    // When nothing could be read the stored fingerprint is empty and differs from the 64-digit
    // one, so this branch also stamps a fresh cache. The returned cache thus carries the
    // fingerprint of `manifest` and can be changed and saved as it is.
    if (cache.manifest != fingerprint) {
        cache.files.clear();
        cache.manifest = std::move(fingerprint);
    }
    return cache;
}

HashCache integrity_cache_load(const fs::path& models_dir)
{
    return integrity_cache_load(models_dir, model_manifest::load_builtin_manifest());
}

std::string integrity_cache_text(const HashCache& cache)
{
    json::Value root = json::Value::object();
    root["manifest"] = cache.manifest;
    root["last_ok_version"] = cache.last_ok_version ? json::Value(*cache.last_ok_version) : json::Value(nullptr);
    json::Value lines = json::Value::array();
    for (const auto& line : cache.last_ok_files)
        lines.push_back(line);
    root["last_ok_files"] = std::move(lines);
    json::Value files = json::Value::object();
    for (const auto& [key, entry] : cache.files)  // std::map: ascending byte order
        files[key] = entry_value(entry);
    root["files"] = std::move(files);
    return json::write(root, json::Style::Pretty);
}

Status<std::string> integrity_cache_save(const HashCache& cache, const fs::path& models_dir)
{
    if (auto made = platform::ensure_dir(models_dir); !made)
        return Err_text("cache dir: " + made.error());

    // The text is complete before the staging file is touched, so a failure to build it leaves the
    // files in the folder as they were.
    std::string text;
    try {
        text = integrity_cache_text(cache);
    } catch (const std::exception& e) {
        return Err_text(std::string("cache json: ") + e.what());
    }

    // The staging file is recreated rather than truncated in place: a new
    // file never follows a link planted under the staging name.
    const fs::path staging = models_dir / k_integrity_cache_staging_file;
    // Clears what an earlier failed save may have left. The error code keeps remove from throwing
    // and is not examined, as an absent staging file is the normal case.
    std::error_code ec;
    fs::remove(staging, ec);
    auto file = platform::File::create_new(staging);
    if (!file)
        return Err_text("cache write: " + file.error().message());
    if (auto written = file->write_all(text); !written)
        return Err_text("cache write: " + written.error().message());
    // Flushed before the rename, so a crash right after it cannot leave an
    // empty cache in place of the old one.
    if (auto synced = file->sync(); !synced)
        return Err_text("cache write: " + synced.error().message());
    if (auto closed = file->close(); !closed)
        return Err_text("cache write: " + closed.error().message());

    if (auto renamed = platform::rename_replace(staging, models_dir / k_integrity_cache_file); !renamed)
        return Err_text("cache rename: " + renamed.error().message());

    // Only after the rename does the cache on disk hold the version. Removing the markers sooner
    // could lose it in both places if a later step failed.
    if (cache.last_ok_version)
        remove_legacy_markers(models_dir);
    return Ok{};
}

// Paths are not normalised, so an entry must be looked up with the same spelling it was stored
// under. Names that differ only in invalid bytes can share a key; check_model_file compares the
// file's facts as well as the key.
std::string path_cache_key(const fs::path& path)
{
    return utf8::decode_lossy(path.native());
}

} // namespace scribolant::model_integrity
