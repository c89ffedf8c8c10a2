/*
 * Pins down how the integrity cache is written to and read from its JSON file, using a small
 * two-model catalogue and a cache that matches it. Saving goes through a staging file that is
 * renamed over the real one, so the tests break each step in turn and look at what is left on
 * disk. Loading takes the current catalogue as well, because the stored file entries count only
 * while the manifest fingerprint in the file equals that catalogue's. Tests that touch the disk
 * work in temporary folders, so they can run in any order.
 */
#include "model_integrity/integrity_cache.h"

#include "common/crypto.h"
#include "model_manifest/model_manifest.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace mi = scribolant::model_integrity;
namespace mm = scribolant::model_manifest;
namespace st = scribolant::testing;

namespace {

// The digest of "lm" starts with upper-case "AB" on purpose: the fingerprint test and
// sample_cache() both expect "ab", which shows that digests are compared and hashed in lower case.
mm::ModelManifest test_catalogue()
{
    mm::ModelManifest m;
    mm::ModelEntry lm;
    lm.filename = "lm.gguf";
    lm.expected_size = 10;
    lm.sha256 = "AB" + std::string(62, '0');
    lm.category = "llm";
    m.models["lm"] = lm;
    mm::ModelEntry speech;
    speech.filename = "speech.bin";
    speech.expected_size = 20;
    speech.sha256 = std::string(64, 'c');
    speech.category = "whisper";
    m.models["speech"] = speech;
    return m;
}

// Must stay in step with the golden file, which is this cache as text. The manifest is the real
// fingerprint of test_catalogue(), since with any other value a load would drop the file entries
// and the round-trip comparisons would fail.
mi::HashCache sample_cache()
{
    mi::HashCache cache;
    cache.manifest = mi::manifest_fingerprint(test_catalogue());
    cache.last_ok_version = "1.0.0";
    // The speech model stands first although "lm.gguf" sorts before it, so a writer or reader that
    // reordered this list would not match the golden text or the comparison.
    cache.last_ok_files = {"speech.bin:" + std::string(64, 'c'), "lm.gguf:ab" + std::string(62, '0')};
    // The numbers are chosen to be hard on a JSON reader: nanosecond times near 1.7e18 lie above
    // 2^53, where a double can no longer hold each integer. The next entry adds the largest
    // unsigned 64-bit file index and a change time of -1, so unsigned and signed fields must both
    // keep their full range.
    cache.files["/models/speech.bin"] = {20, 1700000000123456789u, {2049, 131077, 1700000000987654321}, std::string(64, 'c')};
    cache.files["/models/lm.gguf"] = {10, 1600000000000000000u, {2049, 18446744073709551615u, -1}, "ab" + std::string(62, '0')};
    return cache;
}

fs::path golden_path()
{
    return st::source_dir() / "tests/fixtures/model_integrity/integrity_cache.golden.json";
}

// Rebuilds the hashed text by hand as "filename:size:digest" lines, so a change in format or order
// shows up here. Such a change would make the fingerprint in existing cache files stop matching.
TEST(ManifestFingerprint, HashesTheSortedCatalogueLines)
{
    // Upper-case letters sort before lower-case ones: 1.7B, 4B, then the speech model.
    const mm::ModelManifest& builtin = mm::load_builtin_manifest();
    std::string lines;
    for (const char* id : {"qwen3-1.7b-instruct", "qwen3-4b-instruct", "whisper-large-v3"}) {
        const auto& e = builtin.models.at(id);
        // The newline goes between lines only; a trailing one would change the digest.
        if (!lines.empty())
            lines += '\n';
        lines += e.filename + ":" + std::to_string(e.expected_size) + ":" + e.sha256;
    }
    EXPECT_EQ(mi::manifest_fingerprint(builtin), scribolant::crypto::to_hex(scribolant::crypto::sha256(lines)));
    // The catalogue digest is taken in lower case.
    EXPECT_EQ(mi::manifest_fingerprint(test_catalogue()),
              scribolant::crypto::to_hex(scribolant::crypto::sha256(
                  "lm.gguf:10:ab" + std::string(62, '0') + "\nspeech.bin:20:" + std::string(64, 'c'))));
}

TEST(IntegrityCacheFile, MatchesTheGoldenTextAndReadsBack)
{
    // The "models" subfolder does not exist yet, so the save has to create it before it can write.
    fs::path dir = st::make_temp_dir("cache") / "models";
    ASSERT_TRUE(mi::integrity_cache_save(sample_cache(), dir));
    std::string written = st::read_file(dir / ".integrity_cache.json");
    EXPECT_EQ(written, st::read_file(golden_path()));
    EXPECT_FALSE(fs::exists(dir / ".integrity_cache.json.tmp"));
    EXPECT_EQ(mi::integrity_cache_load(dir, test_catalogue()), sample_cache());
}

// A version that was never set is written as null, not as an empty string, and the text ends at
// the closing brace without a newline.
TEST(IntegrityCacheFile, WritesAnEmptyCacheWithNullVersion)
{
    mi::HashCache empty;
    EXPECT_EQ(mi::integrity_cache_text(empty),
              "{\n  \"manifest\": \"\",\n  \"last_ok_version\": null,\n  \"last_ok_files\": [],\n  \"files\": {}\n}");
}

struct LoadCase {
    std::string name;
    std::optional<std::string> text;  // none: no file
    bool expect_as_written;           // else the empty cache
};

// A damaged cache costs only a new hash of the files, so loading reports no error: it returns an
// empty cache that already carries the current fingerprint.
TEST(IntegrityCacheLoad, TreatsEveryDamagedFileAsAbsent)
{
    const std::string golden = st::read_file(golden_path());
    ASSERT_FALSE(golden.empty());
    // Replaces the first occurrence only. A missing search text fails the test, because otherwise
    // the case would quietly run on the undamaged golden text.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string text = golden;
        auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? text : text.replace(at, from.size(), to);
    };
    // Strictness differs by kind of damage. A wrong type counts as damage, and so does 10.0 for a
    // whole number or a repeated top-level key, while unknown keys are ignored so that the known
    // ones still load. The search text "files" includes its opening quote and therefore cannot
    // match inside "last_ok_files".
    const std::vector<LoadCase> cases = {
        {"no file", std::nullopt, false},
        {"the golden text", golden, true},
        {"torn in the middle", golden.substr(0, golden.size() / 2), false},
        {"torn before the last brace", golden.substr(0, golden.size() - 1), false},
        {"empty file", "", false},
        {"only {}", "{}", false},
        {"not UTF-8", with("1.0.0", "1.0.\xff"), false},
        {"entry without identity", with("\"identity\": {\n        \"volume_serial\": 2049,\n        \"file_index\": 18446744073709551615,\n        \"change_time\": -1\n      },", ""), false},
        {"size as text", with("\"size\": 10,", "\"size\": \"10\","), false},
        {"size with a fraction", with("\"size\": 10,", "\"size\": 10.0,"), false},
        {"repeated top-level key", with("\"last_ok_files\"", "\"manifest\": \"x\",\n  \"last_ok_files\""), false},
        {"unknown keys", with("\"files\"", "\"later\": [1, 2],\n  \"files\""), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = st::make_temp_dir("load");
        if (c.text)
            st::write_file(dir / ".integrity_cache.json", *c.text);
        mi::HashCache loaded = mi::integrity_cache_load(dir, test_catalogue());
        if (c.expect_as_written) {
            EXPECT_EQ(loaded, sample_cache());
        } else {
            mi::HashCache empty;
            // The expected cache is not quite a default one: the loader fills in the fingerprint.
            empty.manifest = mi::manifest_fingerprint(test_catalogue());
            EXPECT_EQ(loaded, empty);
        }
        // Loading never rewrites the file.
        if (c.text) {
            EXPECT_EQ(st::read_file(dir / ".integrity_cache.json"), *c.text);
        }
    }
}

// Inside "files" a repeated path is accepted and the later entry wins, here size 9 over size 1,
// unlike a repeated key at the top level. The text also leaves out "last_ok_files", which loads as
// an empty list.
TEST(IntegrityCacheLoad, KeepsTheLastOfARepeatedPathAndTreatsNullVersionAsAbsent)
{
    mi::HashCache cache = sample_cache();
    // The real fingerprint is spliced in, as the entries under test would be dropped for a foreign
    // one.
    std::string text = R"({"manifest": ")" + cache.manifest + R"(", "last_ok_version": null, "files": {
      "/m/a": {"size": 1, "mtime_ns": 2, "identity": {"volume_serial": 3, "file_index": 4, "change_time": 5}, "sha256": "x"},
      "/m/a": {"size": 9, "mtime_ns": 2, "identity": {"volume_serial": 3, "file_index": 4, "change_time": 5}, "sha256": "y"}}})";
    fs::path dir = st::make_temp_dir("repeat");
    st::write_file(dir / ".integrity_cache.json", text);
    mi::HashCache loaded = mi::integrity_cache_load(dir, test_catalogue());
    EXPECT_FALSE(loaded.last_ok_version);
    EXPECT_TRUE(loaded.last_ok_files.empty());
    ASSERT_EQ(loaded.files.size(), 1u);
    EXPECT_EQ(loaded.files.at("/m/a").size, 9u);
    EXPECT_EQ(loaded.files.at("/m/a").sha256, "y");
}

// File entries are tied to the catalogue they were checked against, but the last good version and
// its file list are kept across a catalogue change.
TEST(IntegrityCacheLoad, DropsFilesOfAnotherCatalogueButKeepsTheVersionMemory)
{
    fs::path dir = st::make_temp_dir("other");
    mi::HashCache cache = sample_cache();
    cache.manifest = "0123";
    ASSERT_TRUE(mi::integrity_cache_save(cache, dir));
    mi::HashCache loaded = mi::integrity_cache_load(dir, test_catalogue());
    EXPECT_TRUE(loaded.files.empty());
    EXPECT_EQ(loaded.manifest, mi::manifest_fingerprint(test_catalogue()));
    EXPECT_EQ(loaded.last_ok_version, cache.last_ok_version);
    EXPECT_EQ(loaded.last_ok_files, cache.last_ok_files);
}

// A save interrupted before its rename leaves the previous cache whole; the
// next save overwrites the leftover staging file.
TEST(IntegrityCacheSave, SurvivesATornWrite)
{
    fs::path dir = st::make_temp_dir("torn");
    ASSERT_TRUE(mi::integrity_cache_save(sample_cache(), dir));
    std::string full = mi::integrity_cache_text(sample_cache());
    // Plays the part of a save that stopped after a third of its bytes. The loader reads only the
    // final name, so this remnant has no effect.
    st::write_file(dir / ".integrity_cache.json.tmp", full.substr(0, full.size() / 3));
    EXPECT_EQ(mi::integrity_cache_load(dir, test_catalogue()), sample_cache());

    mi::HashCache next = sample_cache();
    // One entry fewer makes the new cache differ from the old, so the last comparison can pass
    // only if the second save really replaced the file.
    next.files.erase("/models/lm.gguf");
    ASSERT_TRUE(mi::integrity_cache_save(next, dir));
    EXPECT_FALSE(fs::exists(dir / ".integrity_cache.json.tmp"));
    EXPECT_EQ(mi::integrity_cache_load(dir, test_catalogue()), next);
}

// The three steps are making the folder, writing the staging file and renaming it. The error text
// starts with the name of the step that failed.
TEST(IntegrityCacheSave, ReportsEachFailingStep)
{
    // The cache's place is taken by a folder that is not empty: the rename fails.
    fs::path dir = st::make_temp_dir("rename");
    fs::create_directories(dir / ".integrity_cache.json" / "inside");
    auto renamed = mi::integrity_cache_save(sample_cache(), dir);
    ASSERT_FALSE(renamed);
    // rfind with start position 0 can match only at the front, so this is a prefix test. The next
    // check requires some detail after the prefix.
    EXPECT_EQ(renamed.error().rfind("cache rename: ", 0), 0u) << renamed.error();
    EXPECT_GT(renamed.error().size(), std::string("cache rename: ").size());
    // After a failed rename the complete staging file stays behind; a later save may overwrite it.
    EXPECT_EQ(st::read_file(dir / ".integrity_cache.json.tmp"), mi::integrity_cache_text(sample_cache()));

    // The models folder cannot be made: a file stands where a parent should be.
    fs::path blocked = st::make_temp_dir("dir");
    st::write_file(blocked / "file", "x");
    auto made = mi::integrity_cache_save(sample_cache(), blocked / "file" / "models");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().rfind("cache dir: ", 0), 0u) << made.error();

    // The staging name is taken by a folder: the write fails, the old cache stays.
    fs::path staging = st::make_temp_dir("write");
    ASSERT_TRUE(mi::integrity_cache_save(sample_cache(), staging));
    fs::create_directories(staging / ".integrity_cache.json.tmp" / "inside");
    // An empty cache is saved here so that reading back the sample afterwards proves the old file
    // was not touched.
    auto written = mi::integrity_cache_save(mi::HashCache{}, staging);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().rfind("cache write: ", 0), 0u) << written.error();
    EXPECT_EQ(mi::integrity_cache_load(staging, test_catalogue()), sample_cache());
}

// Marker files whose names begin with ".integrity_v" go once the cache itself holds a good
// version. With a null version they stay, since they may still be the only record of one.
TEST(IntegrityCacheSave, RemovesLegacyMarkersOnlyWithAGoodVersion)
{
    struct MarkerCase {
        std::string name;
        bool with_version;
        std::vector<std::string> left;
    };
    // ".integrity" lacks the "_v" and "notes.txt" is unrelated, so both must survive either way.
    const std::vector<std::string> markers = {".integrity_v1.0.0", ".integrity_v", ".integrity", "notes.txt"};
    const std::vector<MarkerCase> cases = {
        {"version set", true, {".integrity", "notes.txt"}},
        {"version null", false, markers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path dir = st::make_temp_dir("markers");
        for (const auto& m : markers)
            st::write_file(dir / m, "x");
        mi::HashCache cache = sample_cache();
        if (!c.with_version)
            cache.last_ok_version.reset();
        ASSERT_TRUE(mi::integrity_cache_save(cache, dir));
        for (const auto& m : markers) {
            bool kept = std::find(c.left.begin(), c.left.end(), m) != c.left.end();
            EXPECT_EQ(fs::exists(dir / m), kept) << m;
        }
    }
}

// Keys end up in a JSON file that must be UTF-8, so the byte 0xFF, which is never valid there,
// becomes U+FFFD, the three bytes EF BF BD.
TEST(PathCacheKey, IsThePathTextWithInvalidBytesReplaced)
{
    EXPECT_EQ(mi::path_cache_key("/data/models/lm.gguf"), "/data/models/lm.gguf");
    EXPECT_EQ(mi::path_cache_key(fs::path("/data/m\xff.gguf")), "/data/m\xEF\xBF\xBD.gguf");
}

} // namespace
