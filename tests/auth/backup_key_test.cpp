/*
 * Tests a backup key from generation to restore. A payload is Base64 over a version byte, 16 bytes
 * of salt, 12 of nonce, the ciphertext and a 16-byte tag, so it is 45 bytes longer than its
 * plaintext. The password and the salt give the encryption key through Argon2id. Generating needs
 * a session and a working random source, whereas restoring needs just the payload and the
 * password. The damage tests seal their own payloads with a fixed salt and nonce, so they know
 * what each byte position holds.
 */
#include "auth/backup_key.h"

#include "auth/password_login.h"
#include "auth_fixture.h"
#include "common/crypto.h"
#include "common/diag.h"
#include "support/run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace scribolant::auth {
namespace {

constexpr const char* master = "meester-wachtwoord";
const std::string salt16 = "zoutzoutzoutzout";
// The lengths are part of the format: 16 bytes for the salt and 12 for the nonce, which puts the
// ciphertext at offset 29.
const std::string nonce12 = "noncenonce12";

class BackupKeyTest : public test::AuthTest {
protected:
    // Can be called more than once in a test, because the account stays on disk between states. A
    // failed sign-in is recorded but the state is still returned, as a fatal check cannot be used
    // in a function that returns a value.
    std::unique_ptr<AuthState> signed_in()
    {
        auto state = start();
        // The one account is registered on first use and signed in with
        // its password after that.
        auto known = has_registered_user();
        auto registered = known && *known ? verify_password("jan@voorbeeld.nl", "wachtwoord1", *state)
                                          : register_user("jan@voorbeeld.nl", "wachtwoord1", *state);
        EXPECT_TRUE(registered) << registered.error();
        return state;
    }

    // A payload that does not decode fails the test here and gives an empty string, so the caller
    // can go on.
    static std::string payload_bytes(const BackupKeyData& key)
    {
        auto bytes = crypto::base64_decode(key.payload);
        EXPECT_TRUE(bytes) << bytes.error();
        return bytes ? *bytes : std::string();
    }

    // The timestamp can be 0 because restoring does not depend on it.
    static BackupKeyData with_payload(const std::string& bytes)
    {
        return BackupKeyData{crypto::base64_encode(bytes), 0};
    }

    // Folds success and failure into one text so that a table can list both. The success message
    // differs from the error texts, so the two cannot be mixed up.
    static std::string restore_text(const BackupKeyData& key, const std::string& password)
    {
        auto result = restore_from_backup_key(key, password);
        return result ? *result : result.error();
    }

    diag::Capture quiet;
};

// Compares the derivation with an independent tool. The payload carries the salt but none of the
// other settings, so a change to any of them would leave existing backups impossible to open.
TEST(BackupKeyDerivation, MatchesTheArgon2Tool)
{
    // The tool reads the password from standard input and refuses an empty
    // one; the salt is its first argument.
    const std::vector<std::string> passwords = {"wachtwoord", "m\u00e9t \u00fcmlaut en spaties", "x"};
    for (const std::string& password : passwords) {
        SCOPED_TRACE(password);
        BackupKeyBytes key{};
        ASSERT_TRUE(auth_derive_key(password, salt16, key));
        // Argon2id version 1.3 with 3 passes, 65536 KiB of memory, one lane and a 32-byte result.
        // `-r` prints just the hexadecimal digits and a line end, hence the "\n" in the
        // comparison.
        const auto tool = scribolant::testing::run_program(
            {"argon2", salt16, "-id", "-v", "13", "-t", "3", "-k", "65536", "-p", "1", "-l", "32", "-r"}, {},
            password);
        ASSERT_EQ(tool.exit_code, 0) << tool.err;
        const std::string hex = crypto::to_hex(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
        EXPECT_EQ(hex + "\n", tool.out);
    }
}

TEST(BackupKeyDerivation, RefusedInputIsAKeyDerivationError)
{
    BackupKeyBytes key{};
    // The salt is refused before any key is made, and the library's own message follows the fixed
    // prefix.
    auto result = auth_derive_key("wachtwoord", "kort", key);  // under Argon2's 8-byte minimum
    ASSERT_FALSE(result);
    EXPECT_EQ(backup_key_error_text(result.error()), "Key derivation failed: Salt is too short");
}

TEST_F(BackupKeyTest, GeneratedKeyRestoresWithOrWithoutSessionAndAnyTimestamp)
{
    auto state = signed_in();
    auto key = generate_backup_key("gebruiker-7", master, *state);
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(key->timestamp, static_cast<std::uint64_t>(clock->seconds.load()));

    const std::string bytes = payload_bytes(*key);
    const std::string plaintext = "vault_key_gebruiker-7_" + std::to_string(clock->seconds.load());
    // 45 is 1 + 16 + 12 + 16: version, salt, nonce and tag. The ciphertext is as long as the
    // plaintext.
    ASSERT_EQ(bytes.size(), 45 + plaintext.size());
    EXPECT_EQ(bytes[0], '\x01');
    auto opened = open_backup_payload(bytes, master);
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, plaintext);

    EXPECT_EQ(restore_text(*key, master), "Backup succesvol hersteld");
    // The timestamp beside the payload is not protected by the tag, so changing it goes unnoticed.
    // The one inside the plaintext is what the encryption covers.
    BackupKeyData moved = *key;
    moved.timestamp = 1;
    EXPECT_EQ(restore_text(moved, master), "Backup succesvol hersteld");
    // After this nobody is signed in, and the restore still succeeds.
    ASSERT_TRUE(clear_auth_session(*state));
    EXPECT_EQ(restore_text(*key, master), "Backup succesvol hersteld");
}

// An empty user id leaves two underscores in a row, since the separator before the time is still
// written. An empty password is a password like any other here.
TEST_F(BackupKeyTest, EmptyUserIdAndEmptyPasswordWork)
{
    auto state = signed_in();
    auto key = generate_backup_key("", "", *state);
    ASSERT_TRUE(key) << key.error();
    auto opened = open_backup_payload(payload_bytes(*key), "");
    ASSERT_TRUE(opened);
    EXPECT_EQ(*opened, "vault_key__" + std::to_string(clock->seconds.load()));
    EXPECT_EQ(restore_text(*key, ""), "Backup succesvol hersteld");
}

TEST_F(BackupKeyTest, TwoKeysOfTheSameInputDiffer)
{
    auto state = signed_in();
    auto first = generate_backup_key("u", master, *state);
    auto second = generate_backup_key("u", master, *state);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->payload, second->payload);
    // Bytes 1 to 28 are the salt and the nonce. The clock stands still, so both plaintexts are
    // equal and the difference has to come from these. Repeating them under the same password
    // would repeat the key and nonce pair, which an authenticated cipher must not do.
    EXPECT_NE(payload_bytes(*first).substr(1, 28), payload_bytes(*second).substr(1, 28));
}

TEST_F(BackupKeyTest, GenerationRefusals)
{
    {
        // Runs first, while no account exists and nobody has signed in.
        auto state = start();
        auto key = generate_backup_key("u", master, *state);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), "Niet geauthenticeerd \u2014 ontgrendel de app eerst");
    }
    {
        auto state = signed_in();
        test::break_session_lock(*state);
        auto key = generate_backup_key("u", master, *state);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), "Interne fout bij sessiebeheer");
    }
    {
        auto state = signed_in();
        // The source fails only after the sign-in, because making a session token needs random
        // bytes too and would fail earlier with a different text.
        random->failing = true;
        auto key = generate_backup_key("u", master, *state);
        ASSERT_FALSE(key);
        EXPECT_EQ(key.error(), "Willekeurige bron niet beschikbaar: random source unavailable");
    }
}

TEST_F(BackupKeyTest, DamagedPayloadsGiveTheirTexts)
{
    const std::string plaintext = "vault_key_u_1750000000";
    auto sealed = seal_backup_payload(plaintext, master, salt16, nonce12);
    ASSERT_TRUE(sealed);
    const std::string good = *sealed;
    ASSERT_EQ(restore_text(with_payload(good), master), "Backup succesvol hersteld");

    const std::string wrong = "Decryption failed \u2014 wrong passphrase or corrupted data";
    // Flips the lowest bit in a copy, so each case has exactly one damaged bit and `good` stays
    // whole.
    auto flipped = [&](std::size_t at) {
        std::string bytes = good;
        bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
        return bytes;
    };
    // The plaintext has 22 bytes, so the payload has 67: the ciphertext runs from 29 to 50 and the
    // tag starts at 51.
    const std::size_t tag_at = good.size() - 16;
    struct Case {
        std::string name;
        std::string payload;
        std::string password;
        std::string text;
    };
    // Two kinds of refusal. An unknown version or fewer than 45 bytes is a format error, found
    // before any decryption. Otherwise the tag decides, and a wrong password, a changed salt and a
    // damaged tag read the same. Cutting off one byte leaves 66, long enough for the format, so
    // that too ends at the tag.
    const std::vector<Case> cases = {
        {"wrong password", good, "ander-wachtwoord", wrong},
        {"salt byte", flipped(1), master, wrong},
        {"last salt byte", flipped(16), master, wrong},
        {"nonce byte", flipped(17), master, wrong},
        {"ciphertext byte", flipped(29), master, wrong},
        {"tag byte", flipped(tag_at), master, wrong},
        {"last tag byte", flipped(good.size() - 1), master, wrong},
        {"version 2", std::string(1, '\x02') + good.substr(1), master, "Invalid payload format"},
        {"44 bytes", good.substr(0, 44), master, "Invalid payload format"},
        {"empty", "", master, "Invalid payload format"},
        {"one byte cut off the tag", good.substr(0, good.size() - 1), master, wrong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restore_text(with_payload(c.payload), c.password), c.text);
    }
}

// A correct tag is not the end of the checks: the plaintext must be valid UTF-8 and begin with
// "vault_key_". Without the last underscore it is refused, but nothing needs to follow the prefix.
// The row with the bytes ff fe has the prefix and still gets the other text.
TEST_F(BackupKeyTest, PlaintextsThatOpenButAreNoKey)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Herstel mislukt: onjuist wachtwoord"},  // exactly 45 bytes
        {"vault_key", "Herstel mislukt: onjuist wachtwoord"},
        {"other_key_u_1", "Herstel mislukt: onjuist wachtwoord"},
        {"vault_key_\xff\xfe", "Herstel mislukt: onjuist wachtwoord of corrupte backup"},
        {"vault_key_", "Backup succesvol hersteld"},
    };
    for (const auto& [plaintext, text] : cases) {
        SCOPED_TRACE(plaintext);
        auto sealed = seal_backup_payload(plaintext, master, salt16, nonce12);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), 45 + plaintext.size());
        EXPECT_EQ(restore_text(with_payload(*sealed), master), text);
    }
}

TEST_F(BackupKeyTest, PayloadThatIsNoBase64)
{
    // The refused forms are a character outside the alphabet, missing padding, text after the
    // padding, and "AR==", where the four bits left over from "R" are not zero. A lenient decoder
    // would accept that last one as the same byte as "AQ==".
    const std::vector<std::string> payloads = {"AAAA*AAA", "AQID", "AQI", "AQI=x", "AR=="};
    for (const std::string& payload : payloads) {
        SCOPED_TRACE(payload);
        const std::string text = restore_text(BackupKeyData{payload, 0}, master);
        if (payload == "AQID")  // valid Base64 of 3 bytes: too short instead
            EXPECT_EQ(text, "Invalid payload format");
        else
            EXPECT_EQ(text.rfind("Ongeldige backup key: ", 0), 0u) << text;
    }
}

// Writing puts the payload first, but reading takes the keys in either order and also accepts an
// array, where position decides. The columns in the errors point at the end of what was read: 18
// is the closing brace of the object without a timestamp, and 32 the last digit of -1.
TEST(BackupKeyRecord, ReadsBothKeysAndWritesThemInOrder)
{
    const BackupKeyData data{"AQID", 1750000000};
    EXPECT_EQ(json::write(backup_key_data_value(data), json::Style::Compact),
              R"({"payload":"AQID","timestamp":1750000000})");

    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"timestamp":1750000000,"payload":"AQID"})", ""},
        {R"(["AQID",1750000000])", ""},
        {R"({"payload":"AQID"})", "missing field `timestamp` at line 1 column 18"},
        {R"("AQID")", "invalid type: string \"AQID\", expected struct BackupKeyData at line 1 column 6"},
        {R"({"payload":"AQID","timestamp":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 32"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto node = json::parse(text);
        ASSERT_TRUE(node);
        auto read = read_backup_key_data(*node);
        if (error.empty()) {
            ASSERT_TRUE(read) << read.error().text();
            EXPECT_EQ(*read, data);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().text(), error);
        }
    }
}

} // namespace
} // namespace scribolant::auth
