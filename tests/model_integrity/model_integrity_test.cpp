/*
 * Checks how a model file on disk is judged against its catalogue entry, and when its content has
 * to be read to do so. The cheap facts come first: what stands at the path, its size, the form of
 * the expected digest and a matching cache entry; only then is the file hashed. Readers passed in
 * by the tests count opens and chunks or change the file during a check, which makes the hashing
 * visible. The later tests cover the models folder under the data directory, the clean-up of
 * obsolete files and the version kept in old marker names.
 */
#include "model_integrity/model_integrity.h"

#include "common/crypto.h"
#include "platform/folders.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace mi = scribolant::model_integrity;
namespace mm = scribolant::model_manifest;
namespace st = scribolant::testing;
using Status = mi::ModelFileCheckStatus;

namespace {

std::string hex_sha256(const std::string& bytes)
{
    return scribolant::crypto::to_hex(scribolant::crypto::sha256(bytes));
}

// Reads through the real reader and counts the chunks it hands on.
class CountingReader final : public mi::FileReader {
public:
    // Both the return value and the bytes pass through unchanged, so a check behaves as it would
    // with the system reader.
    bool read_chunks(const fs::path& path,
                     const std::function<void(const char*, std::size_t)>& chunk) const override
    {
        // Counted before the read, so an attempt that fails counts as well.
        ++opens;
        return mi::system_file_reader().read_chunks(path, [&](const char* data, std::size_t size) {
            ++chunks;
            chunk(data, size);
        });
    }
    // Mutable because read_chunks is const in the interface, yet has to count.
    mutable std::atomic<int> opens{0};
    mutable std::atomic<int> chunks{0};
};

const std::string k_content = "model weights, for testing only\n";

// Builds an entry whose size and digest fit the given content exactly. Tests then store other
// bytes at the path, or replace the digest, to produce a mismatch.
mm::ResolvedModel model_for(const std::string& filename, const std::string& content)
{
    return {"lm", "https://example.org/" + filename, filename, hex_sha256(content), content.size()};
}

// The alias lets the tests look the same model up as "small", "SMALL" or "lm".
mm::ModelManifest catalogue_for(const std::string& content)
{
    mm::ModelManifest m;
    mm::ModelEntry lm;
    lm.aliases = {"small"};
    lm.filename = "lm.gguf";
    lm.expected_size = content.size();
    lm.sha256 = hex_sha256(content);
    lm.category = "llm";
    m.models["lm"] = lm;
    return m;
}

// Works the path out independently of model_integrity, so that the folder test can compare the
// two.
fs::path models_dir()
{
    return scribolant::platform::data_dir() / "models";
}

class ModelFiles : public ::testing::Test {
protected:
    // The tests of this fixture share one folder and do not tidy up after themselves. One even
    // leaves a plain file in the folder's place, which would stop the next test from creating the
    // folder.
    void SetUp() override { fs::remove_all(models_dir()); }
};

// ---- one file against one catalogue entry ---------------------------------

struct CheckCase {
    std::string name;
    std::function<void(const fs::path&)> make;  // creates whatever stands at the path
    std::string sha256;                          // empty: the digest of k_content
    Status status;
    bool reads;      // whether the file's content is read
    bool new_entry;  // whether a fresh cache entry comes back
};

// The "reads" column fixes the order of the checks: a wrong size, a missing file or a malformed
// digest must be settled without opening the file. A new cache entry comes back only when the
// content was hashed and found right.
TEST(CheckModelFile, JudgesEachKindOfFile)
{
    // The inner lambda holds its own copy of the bytes, as it runs later, from the table.
    auto file_with = [](std::string bytes) { return [bytes](const fs::path& p) { st::write_file(p, bytes); }; };
    std::string flipped = k_content;
    // Turns the space at index 5 (0x20) into "!" (0x21). The length stays the same, so only
    // hashing can find the difference.
    flipped[5] ^= 0x01;
    std::string upper = hex_sha256(k_content);
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    // Links are followed, so a link to a good file is ok and a dangling one is missing; a folder
    // counts as missing too. Both malformed digests, one too short and one of the right length
    // with a "g" in it, give a mismatch without a read, since no content could ever match them.
    const std::vector<CheckCase> cases = {
        {"exact file", file_with(k_content), "", Status::Ok, true, true},
        {"upper-case catalogue digest", file_with(k_content), upper, Status::Ok, true, true},
        {"one flipped bit", file_with(flipped), "", Status::HashMismatch, true, false},
        {"one byte short", file_with(k_content.substr(1)), "", Status::SizeMismatch, false, false},
        {"one byte more", file_with(k_content + "x"), "", Status::SizeMismatch, false, false},
        {"empty file", file_with(""), "", Status::SizeMismatch, false, false},
        {"nothing there", [](const fs::path&) {}, "", Status::Missing, false, false},
        {"a folder", [](const fs::path& p) { fs::create_directories(p / "x"); }, "", Status::Missing, false, false},
        {"a link to the file",
         [&](const fs::path& p) {
             // The link target is relative and is resolved from the link's own folder, so the real
             // file has to be put beside it.
             st::write_file(p.parent_path() / "real.bin", k_content);
             fs::create_symlink("real.bin", p);
         },
         "", Status::Ok, true, true},
        {"a dangling link", [](const fs::path& p) { fs::create_symlink("gone.bin", p); }, "", Status::Missing, false,
         false},
        {"digest of 63 characters", file_with(k_content), hex_sha256(k_content).substr(1), Status::HashMismatch, false,
         false},
        {"digest with a non-hex character", file_with(k_content), "g" + hex_sha256(k_content).substr(1),
         Status::HashMismatch, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = st::make_temp_dir("check") / "lm.gguf";
        c.make(path);
        mm::ResolvedModel model = model_for("lm.gguf", k_content);
        if (!c.sha256.empty())
            model.sha256 = c.sha256;
        CountingReader reader;
        // Without a cache there is no shortcut, so whether the reader is opened depends on the
        // file and the digest alone.
        mi::FileCheck check = mi::check_model_file(path, model, nullptr, reader);
        EXPECT_EQ(mi::to_text(check.status), mi::to_text(c.status));
        EXPECT_EQ(reader.opens > 0, c.reads);
        ASSERT_EQ(check.new_entry.has_value(), c.new_entry);
        if (check.new_entry) {
            EXPECT_EQ(check.new_entry->size, k_content.size());
            EXPECT_EQ(check.new_entry->sha256, hex_sha256(k_content));  // always lower case
            EXPECT_EQ(check.new_entry, mi::file_fingerprint(path, hex_sha256(k_content)));
        }
    }
}

TEST(CheckModelFile, ReadsInChunksOf64KiB)
{
    // 200 * 1024 + 7 is 204807 bytes: three full chunks of 65536 make 196608, and the remaining
    // 8199 bytes form the fourth.
    std::string content(200 * 1024 + 7, 'q');
    fs::path path = st::make_temp_dir("chunks") / "big.bin";
    st::write_file(path, content);
    CountingReader reader;
    EXPECT_EQ(mi::check_model_file(path, model_for("big.bin", content), nullptr, reader).status, Status::Ok);
    EXPECT_EQ(reader.chunks, 4);
}

// The shortcut must not read a byte: a sparse file of 3 GiB whose content does
// not match the digest is ok purely on the strength of its cache entry.
TEST(CheckModelFile, TrustsAMatchingCacheEntryWithoutReading)
{
    fs::path path = st::make_temp_dir("sparse") / "huge.gguf";
    st::write_file(path, "");
    // 3221225472 bytes, which is also more than a signed 32-bit size can hold.
    const std::uint64_t size = 3ull << 30;
    // Growing the file this way writes no data, so the test stays quick on file systems with
    // sparse files.
    fs::resize_file(path, size);
    mm::ResolvedModel model{"lm", "", "huge.gguf", std::string(64, 'A'), size};

    mi::HashCache cache;
    // The fingerprint records the digest it is given, in lower case, without hashing anything.
    // That is what allows an entry for content that does not match, and why callers must verify
    // first.
    auto entry = mi::file_fingerprint(path, model.sha256);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->sha256, std::string(64, 'a'));
    cache.files[mi::path_cache_key(path)] = *entry;

    CountingReader reader;
    mi::FileCheck check = mi::check_model_file(path, model, &cache, reader);
    EXPECT_EQ(check.status, Status::Ok);
    // No new entry comes back on a cache hit, as the stored one still holds.
    EXPECT_FALSE(check.new_entry);
    EXPECT_EQ(reader.opens, 0);
}

struct StaleCase {
    std::string name;
    std::function<void(mi::CacheEntry&)> change;
};

// Each case changes one stored fact of an otherwise matching entry. The file on disk has the right
// size but wrong content, so trusting the stale entry would give Ok, while HashMismatch together
// with one open proves that it was hashed again.
TEST(CheckModelFile, HashesAgainWhenAnyStoredFactDiffers)
{
    const std::vector<StaleCase> cases = {
        {"other digest text (catalogue changed)", [](mi::CacheEntry& e) { e.sha256 = std::string(64, '0'); }},
        {"other size", [](mi::CacheEntry& e) { e.size += 1; }},
        {"other last-write time", [](mi::CacheEntry& e) { e.mtime_ns -= 1; }},
        {"other volume", [](mi::CacheEntry& e) { e.identity.volume_serial += 1; }},
        {"other file index", [](mi::CacheEntry& e) { e.identity.file_index += 1; }},
        {"other change time", [](mi::CacheEntry& e) { e.identity.change_time += 1; }},
    };
    std::string wrong = k_content;
    wrong[0] = 'M';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = st::make_temp_dir("stale") / "lm.gguf";
        st::write_file(path, wrong);
        mm::ResolvedModel model = model_for("lm.gguf", k_content);
        mi::HashCache cache;
        // Taken with the catalogue's digest although the content is wrong, so that before the
        // change this entry would be accepted.
        auto entry = mi::file_fingerprint(path, model.sha256);
        ASSERT_TRUE(entry);
        c.change(*entry);
        cache.files[mi::path_cache_key(path)] = *entry;
        CountingReader reader;
        EXPECT_EQ(mi::check_model_file(path, model, &cache, reader).status, Status::HashMismatch);
        EXPECT_EQ(reader.opens, 1);
    }
}

// A reader that touches the file once it has read it, as a writer working
// beside the check would.
class TouchingReader final : public mi::FileReader {
public:
    bool read_chunks(const fs::path& path,
                     const std::function<void(const char*, std::size_t)>& chunk) const override
    {
        bool ok = mi::system_file_reader().read_chunks(path, chunk);
        // Five seconds is far more than the resolution of file times, so the change cannot go
        // unnoticed. The bytes stay the same.
        fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(5));
        return ok;
    }
};

// The bytes and the digest agree here, so the refusal rests only on the file's facts having moved
// during the read. A digest of a file that is being written may describe a state that no longer
// exists, and caching it would vouch for the wrong content.
TEST(Sha256File, RefusesAFileThatChangedWhileRead)
{
    fs::path path = st::make_temp_dir("touch") / "lm.gguf";
    st::write_file(path, k_content);
    EXPECT_EQ(mi::sha256_file(path, hex_sha256(k_content), TouchingReader()).kind,
              mi::HashCheckOutcome::Kind::NotVerified);
    EXPECT_EQ(mi::check_model_file(path, model_for("lm.gguf", k_content), nullptr, TouchingReader()).status,
              Status::HashMismatch);

    // The same file passes once nothing touches it, and the entry returned describes it as it
    // stands now.
    auto outcome = mi::sha256_file(path, hex_sha256(k_content));
    EXPECT_EQ(outcome.kind, mi::HashCheckOutcome::Kind::Verified);
    EXPECT_EQ(outcome.entry, mi::file_fingerprint(path, hex_sha256(k_content)));
    EXPECT_EQ(mi::sha256_file(path, hex_sha256("other")).kind, mi::HashCheckOutcome::Kind::NotVerified);
    // The digest of empty content is used so that a file that cannot be opened is not mistaken for
    // an empty one.
    EXPECT_EQ(mi::sha256_file(path.parent_path() / "absent", hex_sha256("")).kind,
              mi::HashCheckOutcome::Kind::NotVerified);
}

// Lets a file that was verified under its download name keep its entry after the rename, without a
// second hash. A rename can alter the change time, so that fact may differ and is taken afresh,
// while size and file index must agree.
TEST(CacheEntryIfUnchanged, FollowsARenameButNotACopy)
{
    fs::path dir = st::make_temp_dir("move");
    st::write_file(dir / "lm.gguf.download", k_content);
    auto before = mi::file_fingerprint(dir / "lm.gguf.download", "ABC");
    ASSERT_TRUE(before);
    EXPECT_EQ(before->sha256, "abc");

    fs::rename(dir / "lm.gguf.download", dir / "lm.gguf");
    auto moved = mi::cache_entry_if_unchanged(before, dir / "lm.gguf", "ABC");
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->size, before->size);
    EXPECT_EQ(moved->identity.file_index, before->identity.file_index);
    EXPECT_EQ(moved, mi::file_fingerprint(dir / "lm.gguf", "abc"));  // fresh change time

    fs::copy_file(dir / "lm.gguf", dir / "copy.gguf");
    // Gives the copy the same write time as the original. With size and content equal too, the
    // copy can be told apart only by its identity.
    fs::last_write_time(dir / "copy.gguf", fs::last_write_time(dir / "lm.gguf"));
    EXPECT_FALSE(mi::cache_entry_if_unchanged(before, dir / "copy.gguf", "abc"));
    EXPECT_FALSE(mi::cache_entry_if_unchanged(std::nullopt, dir / "lm.gguf", "abc"));
    EXPECT_FALSE(mi::cache_entry_if_unchanged(before, dir / "absent", "abc"));
}

// The stored write time is an unsigned count of nanoseconds since 1970, so an earlier time has no
// valid value and gives no fingerprint.
TEST(FileFingerprint, IsNoneForWhatCannotBeDescribed)
{
    fs::path dir = st::make_temp_dir("fp");
    EXPECT_FALSE(mi::file_fingerprint(dir / "absent", "ab"));
    st::write_file(dir / "old", "x");
    using std::chrono::sys_days;
    using ns = std::chrono::nanoseconds;
    // The file clock need not count from 1970, so the date is converted from system time.
    fs::last_write_time(dir / "old", fs::file_time_type::clock::from_sys(
                                         std::chrono::time_point_cast<ns>(sys_days(std::chrono::year(1969) / 12 / 31))));
    EXPECT_FALSE(mi::file_fingerprint(dir / "old", "ab"));
    // 1500 ns is not a whole number of microseconds, so rounding anywhere on the way would show.
    fs::last_write_time(dir / "old", fs::file_time_type::clock::from_sys(
                                         std::chrono::time_point_cast<ns>(sys_days(std::chrono::year(1970) / 1 / 1)) +
                                         ns(1500)));
    auto fp = mi::file_fingerprint(dir / "old", "ab");
    ASSERT_TRUE(fp);
    EXPECT_EQ(fp->mtime_ns, 1500u);
}

// ---- the models folder ----------------------------------------------------

TEST_F(ModelFiles, FolderIsDataDirModelsAndOnlyEnsureCreatesIt)
{
    auto dir = mi::models_dir_path();
    ASSERT_TRUE(dir);
    EXPECT_EQ(*dir, models_dir());
    EXPECT_FALSE(fs::exists(*dir));
    auto made = mi::ensure_models_dir();
    ASSERT_TRUE(made);
    EXPECT_EQ(*made, *dir);
    EXPECT_TRUE(fs::is_directory(*dir));
    EXPECT_TRUE(mi::ensure_models_dir());  // an existing folder is fine

    fs::remove_all(*dir);
    // A plain file in the folder's place makes creation fail regardless of the user's rights.
    st::write_file(*dir, "not a folder");
    auto blocked = mi::ensure_models_dir();
    ASSERT_FALSE(blocked);
    // The system's own English stays in the log.
    EXPECT_EQ(blocked.error(), "Failed to create models directory: de map kan niet worden gemaakt of gebruikt. "
                               "Controleer of er genoeg vrije schijfruimte is en of u toegang hebt tot uw "
                               "gebruikersmap, en probeer het opnieuw.");
}

// Follows one reader through the whole life of a model file, with the open count showing when the
// content is hashed. It goes to 1 at the first lookup and to 2 at the check task, because the
// lookup saved nothing. It then stays at 2, because the task did save.
TEST_F(ModelFiles, ReadyOnlyForAVerifiedFileAndTheCacheSparesTheSecondHash)
{
    mm::ModelManifest catalogue = catalogue_for(k_content);
    CountingReader reader;
    EXPECT_EQ(mi::model_ready_by_id("small", catalogue, reader).status, Status::Missing);
    EXPECT_FALSE(mi::model_file_present("lm", catalogue));

    fs::create_directories(models_dir());
    st::write_file(models_dir() / "lm.gguf", k_content);
    auto ready = mi::model_ready_by_id("SMALL", catalogue, reader);
    EXPECT_EQ(ready.status, Status::Ok);
    EXPECT_EQ(ready.path, models_dir() / "lm.gguf");
    EXPECT_EQ(reader.opens, 1);
    EXPECT_FALSE(fs::exists(models_dir() / ".integrity_cache.json"));  // lookups never save

    auto model = mm::manifest_lookup_owned(catalogue, "lm");
    EXPECT_TRUE(mi::integrity_check_task(models_dir(), models_dir() / "lm.gguf", *model, catalogue, reader));
    EXPECT_EQ(reader.opens, 2);
    EXPECT_TRUE(fs::exists(models_dir() / ".integrity_cache.json"));
    EXPECT_EQ(mi::model_ready_by_id("lm", catalogue, reader).status, Status::Ok);
    EXPECT_EQ(reader.opens, 2);

    // Same size, other content: present, but not ready; the path is withheld.
    std::string wrong = k_content;
    // Turns the "o" at index 1 into "O", which keeps the size.
    wrong[1] ^= 0x20;
    st::write_file(models_dir() / "lm.gguf", wrong);
    // Moves the write time on by three seconds, so the saved entry cannot match even where file
    // times are coarse.
    fs::last_write_time(models_dir() / "lm.gguf", fs::last_write_time(models_dir() / "lm.gguf") + std::chrono::seconds(3));
    EXPECT_TRUE(mi::model_file_present("lm", catalogue));
    auto broken = mi::model_ready_by_id("lm", catalogue, reader);
    EXPECT_EQ(broken.status, Status::HashMismatch);
    EXPECT_FALSE(broken.path);
    // Looking up by resolved model still gives the path of a broken file, whereas looking up by id
    // withholds it. Callers of this form must look at the status before they use the path.
    EXPECT_EQ(mi::model_ready(*model, catalogue, reader).path, models_dir() / "lm.gguf");
    EXPECT_FALSE(mi::integrity_check_task(models_dir(), models_dir() / "lm.gguf", *model, catalogue, reader));

    // Presence looks at the size as well as the name, so five bytes do not count as a present
    // model.
    st::write_file(models_dir() / "lm.gguf", "short");
    EXPECT_FALSE(mi::model_file_present("lm", catalogue));
    EXPECT_EQ(mi::model_ready_by_id("lm", catalogue, reader).status, Status::SizeMismatch);
    EXPECT_FALSE(mi::model_file_present("unknown", catalogue));
    EXPECT_EQ(mi::model_ready_by_id("unknown", catalogue, reader).status, Status::Missing);

    fs::remove(models_dir() / "lm.gguf");
    // A folder with the model's name is treated as if nothing were there.
    fs::create_directories(models_dir() / "lm.gguf");
    EXPECT_FALSE(mi::model_file_path(*model));
    EXPECT_FALSE(mi::model_file_present("lm", catalogue));
    EXPECT_EQ(mi::model_ready_by_id("lm", catalogue, reader).status, Status::Missing);
}

// Clean-up runs in three stages: list the plain files, filter out the names that belong, delete
// the rest. Subfolders and links never enter the list. Partial downloads and their metadata are
// kept while the model they belong to is expected, and so is the integrity cache.
TEST(ObsoleteFiles, ListFilterAndDeleteKeepWhatBelongs)
{
    fs::path dir = st::make_temp_dir("obsolete");
    for (const char* name : {"Qwen3-1.7B-Q5_K_M.gguf", "lm.gguf.download", "lm.gguf.download.meta.json",
                             ".integrity_cache.json", "notes.txt", "old..gguf", "Old-Model.GGUF"})
        st::write_file(dir / name, "x");
    fs::create_directories(dir / "sub");
    fs::create_symlink("notes.txt", dir / "link.txt");
    // "old-model.gguf" differs from the file on disk only in case. The comparison is exact, so
    // "Old-Model.GGUF" is still obsolete.
    const std::vector<std::string> expected = {"Qwen3-1.7B-Q5_K_M.gguf", "lm.gguf", "old-model.gguf"};

    auto listed = mi::list_model_dir_files(dir);
    EXPECT_EQ(listed.size(), 7u);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "sub"), 0);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), "link.txt"), 0);

    auto obsolete = mi::filter_obsolete_names(listed, expected);
    // Directory order is unspecified, so the names are sorted by byte value, which puts the
    // capital "O" first.
    std::sort(obsolete.begin(), obsolete.end());
    EXPECT_EQ(obsolete, (std::vector<std::string>{"Old-Model.GGUF", "notes.txt", "old..gguf"}));

    // Two, not three: the filter also names "old..gguf", but deletion leaves a name with two dots
    // in a row alone.
    EXPECT_EQ(mi::delete_obsolete_model_files(dir, expected), 2u);
    EXPECT_FALSE(fs::exists(dir / "notes.txt"));
    EXPECT_FALSE(fs::exists(dir / "Old-Model.GGUF"));
    EXPECT_TRUE(fs::exists(dir / "old..gguf"));
    EXPECT_TRUE(fs::exists(dir / "Qwen3-1.7B-Q5_K_M.gguf"));
    EXPECT_TRUE(fs::exists(dir / "lm.gguf.download"));
    EXPECT_TRUE(fs::is_directory(dir / "sub"));
    EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));

    // An absent folder is no error: it has nothing to list or delete and no version.
    fs::path absent = dir / "absent";
    EXPECT_TRUE(mi::list_model_dir_files(absent).empty());
    EXPECT_EQ(mi::delete_obsolete_model_files(absent, expected), 0u);
    EXPECT_FALSE(mi::legacy_integrity_version(absent));
}

// The version is whatever follows ".integrity_v" in the name, and the content is not needed. A
// bare marker therefore gives an empty string, which differs from no marker at all.
TEST(LegacyIntegrityVersion, ReadsTheMarkerName)
{
    struct MarkerCase {
        std::string name;
        std::vector<std::string> files;
        std::optional<std::string> version;
    };
    const std::vector<MarkerCase> cases = {
        {"no marker", {"lm.gguf", ".integrity"}, std::nullopt},
        {"versioned marker", {"lm.gguf", ".integrity_v0.9.2"}, "0.9.2"},
        {"bare marker", {".integrity_v"}, ""},
        {"marker that is a folder", {}, "1.2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = st::make_temp_dir("legacy");
        for (const auto& f : c.files)
            st::write_file(dir / f, "");
        // An empty file list stands for the folder case: the marker is then made as a directory,
        // and its name counts all the same.
        if (c.files.empty())
            fs::create_directories(dir / ".integrity_v1.2");
        EXPECT_EQ(mi::legacy_integrity_version(dir), c.version);
    }
}

} // namespace
