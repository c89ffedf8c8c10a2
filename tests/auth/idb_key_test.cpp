/*
 * Exercises the commands that store, read, export and restore one 32-byte key in base64, kept
 * sealed in a file under the data folder. The fixture signs a user in first, because these
 * commands ask for a session before they touch the text or the file. Tests then go through the
 * commands or place a file by hand, sealed or plain, and compare the text read back, the error and
 * the bytes on disk.
 */
#include "auth/idb_key.h"

#include "auth/persistent_login.h"
#include "auth_fixture.h"
#include "common/crypto.h"
#include "common/diag.h"
#include "platform/protected_store.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <vector>

namespace scribolant::auth {
namespace {

namespace fs = std::filesystem;

class IdbKeyTest : public test::AuthTest {
protected:
    void SetUp() override
    {
        test::AuthTest::SetUp();
        state = start();
        // The session is made directly, without registering an account, because the key commands
        // ask just for a session.
        create_login_session("a@b", "password", 1, "t", *state);
    }
    fs::path path() const { return folder() / idb_key_file; }

    std::unique_ptr<AuthState> state;
    diag::Capture quiet;
};

TEST_F(IdbKeyTest, StoredKeyComesBackUnderBothNamesAndSurvivesLogout)
{
    auto missing = get_idb_encryption_key(*state);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "IDB-sleutel bestaat niet");

    const std::string key = crypto::base64_encode(crypto::random_bytes(32));
    ASSERT_TRUE(store_idb_encryption_key(key, *state));
    EXPECT_EQ(*get_idb_encryption_key(*state), key);
    EXPECT_EQ(*export_recovery_key(*state), key);
    EXPECT_EQ(testing::read_file(path()).find(key), std::string::npos);

    const std::string other = crypto::base64_encode(crypto::random_bytes(32));
    ASSERT_TRUE(restore_from_recovery_key(other, *state));
    EXPECT_EQ(*get_idb_encryption_key(*state), other);

    // Signing out ends the session but must leave the key file in place, otherwise the next
    // sign-in would find no key.
    ASSERT_TRUE(logout(*state));
    auto again = start();
    create_login_session("a@b", "password", 2, "t", *again);
    EXPECT_EQ(*get_idb_encryption_key(*again), other);
}

TEST_F(IdbKeyTest, BadKeyTextsAreRefusedAndTheOldKeyStays)
{
    const std::string key = crypto::base64_encode(std::string(32, '\x07'));
    ASSERT_TRUE(store_idb_encryption_key(key, *state));
    struct Case {
        std::string name;
        std::string text;
        std::string prefix;
    };
    const std::string decode = "IDB-sleutel base64-decode mislukt: ";
    // 32 bytes give 43 characters and one '='. Dropping the '=', swapping in a character of
    // another alphabet or putting in a line break must all fail. In the row with trailing bits, B
    // is 000001 in binary; the last character carries just four bits of data, so its two low bits
    // must be zero and here are 01.
    const std::vector<Case> cases = {
        {"no padding", key.substr(0, 43), decode},
        {"url alphabet", "-" + key.substr(1), decode},
        {"underscore", "_" + key.substr(1), decode},
        {"line break", key.substr(0, 40) + "\n" + key.substr(41), decode},
        {"trailing bits", key.substr(0, 42) + "B=", decode},
        {"16 bytes", crypto::base64_encode(std::string(16, 'x')),
         "IDB-sleutel heeft onjuiste lengte: 16 bytes (verwacht 32)"},
        {"33 bytes", crypto::base64_encode(std::string(33, 'x')),
         "IDB-sleutel heeft onjuiste lengte: 33 bytes (verwacht 32)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto stored = store_idb_encryption_key(c.text, *state);
        ASSERT_FALSE(stored);
        // rfind at position 0 is a starts-with test: decoding errors are checked up to the colon,
        // length errors in full.
        EXPECT_EQ(stored.error().rfind(c.prefix, 0), 0u) << stored.error();
        EXPECT_EQ(*get_idb_encryption_key(*state), key);
    }
}

TEST_F(IdbKeyTest, StoredRecordsAreCheckedOnReading)
{
    struct Case {
        std::string name;
        std::string document;
        std::string error;
    };
    const std::string key = crypto::base64_encode(std::string(32, '\x01'));
    // The parser's own words stay in the log.
    const std::string damaged = "IDB-sleutel laden mislukt: Scribolant kan de sleutel van uw opgeslagen vergaderingen "
                                "niet lezen: het bestand is beschadigd. Zet de gegevens terug uit een back-up.";
    // A missing version isn't taken as 1 but counts as damage, while a readable but different one
    // is named. AAAA is valid base64 for three bytes, so it passes decoding and fails on length.
    const std::vector<Case> cases = {
        {"version 2", "{\"v\":2,\"key_b64\":\"" + key + "\"}", "IDB-sleutel heeft onbekende versie: 2"},
        {"no version", "{\"key_b64\":\"" + key + "\"}", damaged},
        {"no key", "{\"v\":1}", damaged},
        {"short key", "{\"v\":1,\"key_b64\":\"AAAA\"}", "IDB-sleutel heeft onjuiste lengte: 3 bytes (verwacht 32)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Sealed with the right label, so that unsealing succeeds and the error comes from the
        // record's content.
        auto blob = platform::dpapi_protect(c.document, idb_key_label);
        ASSERT_TRUE(blob);
        testing::write_file(path(), *blob);
        auto read = get_idb_encryption_key(*state);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error);
    }
}

TEST_F(IdbKeyTest, APlainKeyFileIsSealedAtOnce)
{
    const std::string key = crypto::base64_encode(std::string(32, '\x05'));
    fs::create_directories(folder());
    const std::string plain = "{\"v\":1,\"key_b64\":\"" + key + "\"}";
    // A plain store is taken over only on an account that has never sealed
    // anything: the sign-in above made the sealing key, so take it away.
    fs::remove(platform::data_protection_key_path());
    fs::remove(platform::sealed_store_marker_path());
    testing::write_file(path(), plain);
    // state was signed in before the files were removed and still holds its session, so the gate
    // lets this through.
    auto read = get_idb_encryption_key(*state);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, key);
    const std::string on_disk = testing::read_file(path());
    EXPECT_EQ(on_disk.find(key), std::string::npos);
    auto unsealed = platform::dpapi_unprotect(on_disk, idb_key_label);
    ASSERT_TRUE(unsealed);
    EXPECT_EQ(*unsealed, "{\n  \"v\": 1,\n  \"key_b64\": \"" + key + "\"\n}");
    EXPECT_EQ(*get_idb_encryption_key(*state), key);
}

TEST_F(IdbKeyTest, EveryCommandPassesTheGateFirst)
{
    const std::string key = crypto::base64_encode(std::string(32, '\x09'));
    ASSERT_TRUE(store_idb_encryption_key(key, *state));
    const std::string before = testing::read_file(path());

    struct Case {
        std::string name;
        std::function<void(AuthState&)> prepare;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"signed out", [](AuthState&) {}, "Niet geauthenticeerd \u2014 ontgrendel de app eerst"},
        {"broken lock",
         [](AuthState& s) {
             // Signed in before the lock is broken, so that the error can't stem from a missing
             // session.
             create_login_session("a@b", "password", 1, "t", s);
             test::break_session_lock(s);
         },
         "Interne fout bij sessiebeheer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto other = start();
        c.prepare(*other);
        EXPECT_EQ(get_idb_encryption_key(*other).error(), c.error);
        EXPECT_EQ(export_recovery_key(*other).error(), c.error);
        EXPECT_EQ(store_idb_encryption_key(key, *other).error(), c.error);
        // This text would fail decoding, so getting the gate's error shows that the session is
        // checked first.
        EXPECT_EQ(restore_from_recovery_key("not even base64", *other).error(), c.error);
        // Refused stores must not write, not even the same key again.
        EXPECT_EQ(testing::read_file(path()), before);
    }
}

} // namespace
} // namespace scribolant::auth
