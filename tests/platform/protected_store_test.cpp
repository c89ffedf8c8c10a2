/*
 * Exercises the sealing of byte strings under a label, the file store built on it, and the Dutch
 * texts shown when it fails. A small record goes through save(), which serializes and seals it,
 * and comes back through load(), which unseals and parses it; the store tests tamper with the file
 * or its surroundings in between. The sealing key and the marker live in a data folder outside the
 * store file, so they are shared between stores. While a sealing key exists a plain JSON file is
 * refused, so tests of legacy reading must start without one. The key's place follows
 * XDG_DATA_HOME, which a test may change but must put back.
 */
#include "platform/protected_store.h"

#include "common/diag.h"
#include "platform/folders.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;
namespace json = scribolant::json;
using namespace scribolant::platform;
using scribolant::Result;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::write_file;

namespace {

// A blob opens only under the label it was sealed with, so save() and load() default to this same
// one and a test passes another label to provoke a refusal.
constexpr std::string_view kLabel = "quenmarld-pix-ombrelu-v1";

// The defaulted comparison lets the tests compare a whole loaded record with EXPECT_EQ, so a new
// field is covered without further work.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    bool operator==(const Sample&) const = default;
};

// TRY returns the first error to the caller, so {"name": "x"} gets past the name and fails on the
// count. The "missing field `count`" texts expected further down come from this path.
json::Read<Sample> read_sample(const json::Node& node)
{
    auto rec = TRY(json::Record::open(node, "struct Sample", {"name", "count"}));
    Sample s;
    s.name = TRY(json::read_string(*TRY(rec.required("name"))));
    s.count = TRY(json::read_u32(*TRY(rec.required("count"))));
    return s;
}

// The keys must match those read_sample() asks for, or no round trip succeeds.
Result<std::string, std::string> write_sample(const Sample& s)
{
    json::Value v = json::Value::object();
    v["name"] = s.name;
    v["count"] = s.count;
    return json::write(v, json::Style::Pretty);
}

// The name is made of long, distinctive words because a test searches the sealed bytes for them; a
// short name could turn up in ciphertext by chance.
const Sample kSample{"geheime-notulen-marker", 42};


// The result has three outcomes: an error, success without a value when nothing is stored, and
// success with a value plus its legacy flag. Tests therefore check the result first and
// has_value() second, before they reach the record.
auto load(const fs::path& target, std::string_view label = kLabel)
{
    return dpapi_store_load<Sample>(target, label, read_sample);
}

// The target comes first and the rest is defaulted, so a test names only what it varies.
auto save(const fs::path& target, const Sample& value = kSample, std::string_view label = kLabel)
{
    return dpapi_store_save(target, label, value, write_sample);
}

// Lists one level of the folder, names only. A set makes the comparison independent of the order
// in which the directory is iterated, and an exact match also reveals leftover staging files.
std::set<std::string> names_in(const fs::path& dir)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// Runs `body` with the data folder (and so the master key) elsewhere.
template <typename F>
void with_other_user_key(F&& body)
{
    // XDG_DATA_HOME must already be set here, because a std::string cannot be built from the null
    // pointer getenv() gives for an unset variable. The copy is needed as setenv() may invalidate
    // the returned pointer.
    std::string saved = std::getenv("XDG_DATA_HOME");
    fs::path other = make_temp_dir("other-user");
    setenv("XDG_DATA_HOME", other.c_str(), 1);
    // A failed ASSERT inside a lambda body returns from that lambda only, so the variable is still
    // restored below. The calling test then carries on and has to check the outcome itself.
    body();
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

} // namespace

TEST(DataProtection, RoundTripsAndBindsTheLabel)
{
    auto blob = dpapi_protect("secret bytes", "label-a-v1");
    ASSERT_TRUE(blob);
    EXPECT_EQ(blob->find("secret"), std::string::npos);
    auto plain = dpapi_unprotect(*blob, "label-a-v1");
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "secret bytes");

    auto empty = dpapi_protect("", "");
    ASSERT_TRUE(empty);
    // The fallback "x" keeps a failed unprotect from passing as the empty text that is expected.
    EXPECT_EQ(dpapi_unprotect(*empty, "").value_or("x"), "");

    // Two protections of the same bytes differ (fresh nonce).
    EXPECT_NE(*dpapi_protect("same", "l"), *dpapi_protect("same", "l"));

    // The mask drops bits such as setuid and sticky, leaving the ordinary permissions, which must
    // be exactly 0600: no access for group or others.
    EXPECT_EQ(fs::status(data_protection_key_path()).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(DataProtection, RefusesForeignOrDamagedBlobs)
{
    auto blob = dpapi_protect("secret", "label-a-v1");
    ASSERT_TRUE(blob);
    std::string flipped = *blob;
    // Flips the lowest bit of the middle byte and leaves the length alone, so the refusal cannot
    // come from a size check.
    flipped[flipped.size() / 2] ^= 0x01;
    std::string foreign_key_blob;
    // A failure to protect becomes an empty string, which the ASSERT after the call catches.
    // Without that check the case would quietly repeat the "empty" one.
    with_other_user_key([&] { foreign_key_blob = dpapi_protect("secret", "label-a-v1").value_or(""); });
    ASSERT_FALSE(foreign_key_blob.empty());

    struct Case {
        const char* name;
        std::string blob;
        std::string label;
    };
    // Each row is wrong in one respect, yet all must give the same error text, so the caller
    // cannot tell a wrong label from a damaged blob or another user's key.
    const std::vector<Case> cases = {
        {"other label", *blob, "label-b-v1"},
        {"one bit changed", flipped, "label-a-v1"},
        {"cut short", blob->substr(0, blob->size() - 1), "label-a-v1"},
        {"empty", "", "label-a-v1"},
        {"plain text", "{\"a\": 1}", "label-a-v1"},
        {"other user's key", foreign_key_blob, "label-a-v1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto plain = dpapi_unprotect(c.blob, c.label);
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error(), "DPAPI CryptUnprotectData mislukt");
    }
}

TEST(DataProtection, NeverReplacesAKeyFileItCannotUse)
{
    std::string saved = std::getenv("XDG_DATA_HOME");
    fs::path other = make_temp_dir("broken-key");
    setenv("XDG_DATA_HOME", other.c_str(), 1);
    // The key path is asked for after the variable has changed, so the folder and the five-byte
    // key file land in the temporary data folder and the real key stays untouched.
    fs::create_directories(data_protection_key_path().parent_path());
    write_file(data_protection_key_path(), "short");

    auto blob = dpapi_protect("x", "l");
    // Restored before the first ASSERT, since a failed ASSERT leaves the test at once and would
    // leave later tests with the broken key.
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
    ASSERT_FALSE(blob);
    EXPECT_EQ(blob.error(), "DPAPI CryptProtectData mislukt");
    // The path is spelled out because data_protection_key_path() follows the restored variable
    // again. The unchanged bytes show that no new key was written over the old file; that would
    // make everything sealed with it unreadable.
    EXPECT_EQ(read_file(other / "scribolant" / "data_protection.key"), "short");
}

TEST(ProtectedStore, SavedFileHoldsNoJsonAndRoundTrips)
{
    fs::path dir = make_temp_dir();
    // The folder "new" does not exist yet, so this also covers save() creating the parent folder.
    fs::path target = dir / "new" / "auth_store.json";
    ASSERT_TRUE(save(target));

    std::string bytes = read_file(target);
    ASSERT_FALSE(bytes.empty());
    // Fragments of four bytes or more: a shorter one (a lone "{") turns up in
    // random ciphertext by chance.
    for (const char* fragment : {"geheime", "notulen", "marker", "name", "count"})
        EXPECT_EQ(bytes.find(fragment), std::string::npos) << fragment;

    auto loaded = load(target);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->value, kSample);
    EXPECT_FALSE((*loaded)->legacy);
    // Only the target may remain, so the staging file of the save must be gone.
    EXPECT_EQ(names_in(target.parent_path()), std::set<std::string>{"auth_store.json"});
}

// A missing file is a success without a value, not an error, and looking for it must leave no file
// behind.
TEST(ProtectedStore, NothingStoredCreatesNothing)
{
    fs::path dir = make_temp_dir();
    auto loaded = load(dir / "auth_store.json");
    ASSERT_TRUE(loaded);
    EXPECT_FALSE(loaded->has_value());
    EXPECT_TRUE(names_in(dir).empty());
}

TEST(ProtectedStore, LegacyPlainFileIsReadOnceThenSavedProtected)
{
    fs::path target = make_temp_dir() / "word_lists.json";
    const std::string plain = "{\n  \"name\": \"oud\",\n  \"count\": 3\n}";
    write_file(target, plain);

    // Works only while the data folder holds no sealing key; otherwise this plain file would be
    // refused, as it is at the end of the test.
    auto first = load(target);
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->has_value());
    EXPECT_TRUE((*first)->legacy);
    EXPECT_EQ((*first)->value, (Sample{"oud", 3}));
    EXPECT_EQ(read_file(target), plain);  // the store itself never rewrites

    // The owner migrates by saving; from then on the file is protected.
    ASSERT_TRUE(save(target, (*first)->value));
    EXPECT_EQ(read_file(target).find("oud"), std::string::npos);
    auto second = load(target);
    ASSERT_TRUE(second);
    EXPECT_FALSE((*second)->legacy);
    EXPECT_EQ((*second)->value, (Sample{"oud", 3}));

    // Once a store has been sealed, a plain file planted in any store's
    // place is refused and left as it is.
    EXPECT_TRUE(fs::exists(sealed_store_marker_path()));
    // The first path held a sealed store a moment ago, the second never did. Both are refused, so
    // the decision rests on the shared data folder and not on the history of one file.
    for (const fs::path& planted : {target, target.parent_path() / "auth_store.json"}) {
        SCOPED_TRACE(planted.filename().string());
        write_file(planted, plain);
        auto refused = load(planted);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), "DPAPI CryptUnprotectData mislukt");
        EXPECT_EQ(read_file(planted), plain);
    }
}

// The key alone must be enough to refuse a plain file, so removing the marker does not bring
// legacy reading back.
TEST(ProtectedStore, PlainFileIsRefusedWhileASealingKeyExistsWithoutTheMarker)
{
    fs::path dir = make_temp_dir();
    ASSERT_TRUE(save(dir / "word_lists.json"));
    ASSERT_TRUE(fs::exists(data_protection_key_path()));
    // Whoever can plant a store can delete the marker too.
    fs::remove(sealed_store_marker_path());
    const std::string plain = "{\n  \"name\": \"gekozen\",\n  \"count\": 1\n}";
    write_file(dir / "auth_store.json", plain);
    auto refused = load(dir / "auth_store.json");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "DPAPI CryptUnprotectData mislukt");
    EXPECT_EQ(read_file(dir / "auth_store.json"), plain);
}

// The user reads what happened and what to do, without file names or the
// platform's words; an owner's prefix stays; the log keeps the internal text.
// Other texts pass unchanged.
TEST(ProtectedStore, UserTextsNameNoPlatformMachinery)
{
    const fs::path file = "/ergens/auth_store.json";
    struct Case {
        std::string internal;
        std::string user;  // empty: unchanged
    };
    const std::string subject = "Scribolant kan uw accountgegevens";
    const std::string cannot_save = subject + " niet opslaan. Controleer of er genoeg vrije schijfruimte is en of u "
                                              "toegang hebt tot uw gegevensmap, en probeer het opnieuw.";
    // Rows with the "DPAPI" wording are translated by the kind of failure, and the system's detail
    // after the colon is dropped. In the second row "Kan niet laden: " comes before that wording
    // and must survive in front of the translation.
    const std::vector<Case> cases = {
        {"DPAPI CryptUnprotectData mislukt",
         subject + " op dit gebruikersaccount of deze computer niet openen: de gegevens zijn opgeslagen door een ander "
                   "account of op een andere computer, of het bestand is beschadigd. Open Scribolant op het account "
                   "en de computer waar ze zijn opgeslagen, of zet ze terug uit een back-up."},
        {"Kan niet laden: DPAPI CryptProtectData mislukt",
         "Kan niet laden: " + subject + " niet beveiligd opslaan, omdat de beveiligingssleutel van dit "
                                        "gebruikersaccount niet beschikbaar is. Start Scribolant in uw eigen sessie "
                                        "met de sleutelbos ontgrendeld en probeer het opnieuw."},
        {"DPAPI store read failed: Permission denied (os error 13)",
         subject + " niet lezen. Controleer of u toegang hebt tot uw gegevensmap en probeer het opnieuw."},
        {"DPAPI store JSON parse failed: missing field `v` at line 1 column 5",
         subject + " niet lezen: het bestand is beschadigd. Zet de gegevens terug uit een back-up."},
        {"DPAPI unprotect failed AND legacy JSON parse failed: expected value at line 1 column 1",
         subject + " niet lezen: het bestand is beschadigd. Zet de gegevens terug uit een back-up."},
        {"DPAPI store rename failed: No space left on device (os error 28)", cannot_save},
        {"DPAPI store dir create failed: cannot create the folder /ergens: Permission denied", cannot_save},
        {"Onjuist wachtwoord", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.internal);
        // A new capture for each row, made before the call, so a line logged for an earlier row
        // cannot satisfy the check.
        scribolant::diag::Capture log;
        const std::string shown = protected_store_user_text("uw accountgegevens", file, c.internal);
        if (c.user.empty()) {
            EXPECT_EQ(shown, c.internal);
            continue;
        }
        EXPECT_EQ(shown, c.user);
        EXPECT_TRUE(log.contains("[Platform] /ergens/auth_store.json: " + c.internal));
    }
}

// Loading a sealed store must bring the marker back, so a store that is only ever read is recorded
// as well.
TEST(ProtectedStore, ReadingASealedStoreRecordsItToo)
{
    fs::path target = make_temp_dir() / "auth_store.json";
    ASSERT_TRUE(save(target));
    fs::remove(sealed_store_marker_path());  // sealed before the marker existed
    ASSERT_TRUE(load(target));
    EXPECT_TRUE(fs::exists(sealed_store_marker_path()));
}

TEST(ProtectedStore, UnreadablePlainFilesBeforeAnySeal)
{
    const std::string legacy_failed = "DPAPI unprotect failed AND legacy JSON parse failed: ";
    // The column counts characters: {"name": "x"} is 13 long, and the missing field is noticed at
    // its closing brace, hence column 13. Empty input ends before the first character, hence
    // column 0.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", legacy_failed + "EOF while parsing a value at line 1 column 0"},
        {"{\"name\": \"x\"}", legacy_failed + "missing field `count` at line 1 column 13"},
    };
    fs::path target = make_temp_dir() / "word_lists.json";
    for (const auto& [bytes, expected] : cases) {
        SCOPED_TRACE(bytes);
        write_file(target, bytes);
        // The second row also depends on the first failed load creating no sealing key; with one
        // present the answer would be the plain refusal, without the JSON detail.
        auto loaded = load(target);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), expected);
    }
    EXPECT_FALSE(fs::exists(sealed_store_marker_path()));
}

TEST(ProtectedStore, RecoversAnInterruptedSave)
{
    fs::path dir = make_temp_dir();
    fs::path target = dir / "auth_store.json";
    fs::path tmp = dir / "auth_store.json.tmp";
    // Saving under the staging name leaves what a save stopped just before its rename would leave:
    // a complete sealed file beside a missing target. It can be loaded under the other name
    // because the label, not the file name, is bound to the contents.
    ASSERT_TRUE(save(tmp));

    auto loaded = load(target);
    ASSERT_TRUE(loaded) << loaded.error();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->value, kSample);
    EXPECT_FALSE((*loaded)->legacy);
    // The recovered file has taken the target's name, so the next load finds it in the normal
    // place.
    EXPECT_EQ(names_in(dir), std::set<std::string>{"auth_store.json"});

    // With the target present, a recovery file is neither read nor removed.
    write_file(tmp, "not even json");
    auto again = load(target);
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->value, kSample);
    EXPECT_EQ(read_file(tmp), "not even json");
}

TEST(ProtectedStore, UnreadableFilesGiveTheFixedTexts)
{
    fs::path dir = make_temp_dir();
    ASSERT_TRUE(save(dir / "good.json"));
    std::string good = read_file(dir / "good.json");

    // Sealed with the right key and label but without a count, so unprotecting succeeds and the
    // failure comes from parsing. That is why this row expects a different text from the others.
    json::Value partial = json::Value::object();
    partial["name"] = "zonder teller";
    auto missing_field_blob = dpapi_protect(json::write(partial, json::Style::Pretty), kLabel);
    ASSERT_TRUE(missing_field_blob);
    std::string foreign_key;
    with_other_user_key([&] {
        ASSERT_TRUE(save(dir / "foreign_key.json"));
        foreign_key = read_file(dir / "foreign_key.json");
    });

    // A store has been sealed above: whatever does not unprotect is refused.
    const std::string refused = "DPAPI CryptUnprotectData mislukt";
    struct Case {
        const char* name;
        std::string bytes;
        std::string label;
        std::string expected_prefix;
    };
    const std::vector<Case> cases = {
        {"foreign label", good, "pelorwind-lemmabox-a-v1", refused},
        {"foreign key", foreign_key, std::string(kLabel), refused},
        {"torn file", good.substr(0, good.size() / 2), std::string(kLabel), refused},
        {"empty file", "", std::string(kLabel), refused},
        {"protected document missing a field", *missing_field_blob, std::string(kLabel),
         "DPAPI store JSON parse failed: missing field `count`"},
        {"plain document", "{\"name\": \"x\", \"count\": 1}", std::string(kLabel), refused},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path target = dir / "case.json";
        write_file(target, c.bytes);
        auto loaded = load(target, c.label);
        ASSERT_FALSE(loaded);
        // rfind() with position 0 matches only at the start, so it acts as a starts-with test and
        // leaves the line and column after the prefix open.
        EXPECT_EQ(loaded.error().rfind(c.expected_prefix, 0), 0u) << loaded.error();
        EXPECT_EQ(read_file(target), c.bytes);  // nothing on disk changed
    }
}

TEST(ProtectedStore, FailedSaveKeepsTheTargetAndNoStagingFile)
{
    fs::path dir = make_temp_dir();
    fs::path target = dir / "store.json";
    // A file cannot be renamed over a directory, so writing the staging file succeeds and only the
    // last step of the save fails.
    fs::create_directories(target / "occupied");
    auto saved = save(target);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().rfind("DPAPI store rename failed: ", 0), 0u) << saved.error();
    EXPECT_EQ(names_in(dir), std::set<std::string>{"store.json"});

    // Serializing fails before anything is written, so the target must not appear, not even empty.
    auto serialize = dpapi_store_save(dir / "x.json", kLabel, kSample,
                                      [](const Sample&) -> Result<std::string, std::string> {
                                          return scribolant::Err(std::string("kapot"));
                                      });
    ASSERT_FALSE(serialize);
    EXPECT_EQ(serialize.error(), "DPAPI store serialize failed: kapot");
    EXPECT_FALSE(fs::exists(dir / "x.json"));
}

TEST(ProtectedStore, PathsWithoutFileName)
{
    // The first two have an empty filename(); for "a/.." it is "..", which names a folder and must
    // be refused as well.
    for (const char* path : {"", "/", "a/.."}) {
        SCOPED_TRACE(path);
        auto loaded = load(path);
        ASSERT_FALSE(loaded);
        EXPECT_EQ(loaded.error(), "DPAPI store path has no file name");
        auto saved = save(path);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "DPAPI store path has no file name");
    }
}
