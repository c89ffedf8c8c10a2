/*
 * Checks the sign-in session kept on disk: a sealed token record, a verify file repeating the
 * session id, and a sealed key under which the record's tag is computed. The tests store, read,
 * verify and delete sessions in the fixture's folder, then unseal or compare the raw files to
 * confirm what was written. Storing hands no result to these tests, so its success or failure is
 * read from captured diagnostic lines. Failures are provoked by switching off the random source or
 * planting a key that cannot be unsealed. The last test works on JSON text alone.
 */
#include "auth/session_files.h"

#include "auth_fixture.h"
#include "common/crypto.h"
#include "common/diag.h"
#include "platform/protected_store.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

namespace scribolant::auth {
namespace {

namespace fs = std::filesystem;

class SessionFilesTest : public test::AuthTest {
protected:
    // Each call builds an environment from the fixture's clock and random source, so a test sets
    // `random->failing` first and then passes env().
    AuthEnvironment env() { return test::test_environment(clock, random); }
};

TEST_F(SessionFilesTest, StoreWritesACompactSealedRecordWhoseTagVerifies)
{
    // An empty capture is the only sign here that storing succeeded.
    diag::Capture lines;
    store_persistent_session("jan@voorbeeld.nl", env());
    EXPECT_TRUE(lines.texts().empty());

    // Two layers are checked before the double dereference: the outer one carries a read error,
    // the inner one says whether there is a record.
    auto token = read_session_token(folder(), env());
    ASSERT_TRUE(token);
    ASSERT_TRUE(token->has_value());
    const SessionTokenData& data = **token;
    EXPECT_EQ(data.email, "jan@voorbeeld.nl");
    EXPECT_EQ(data.created_at, clock->seconds.load());
    // The lifetime is 30 days in seconds: 30 * 86400 = 2592000.
    EXPECT_EQ(data.expires_at, data.created_at + 2592000);
    ASSERT_TRUE(data.session_id && data.hmac_tag);
    EXPECT_EQ(data.session_id->size(), 32u);
    // A SHA-256 digest has 32 bytes, so its hex form has 64 characters.
    EXPECT_EQ(data.hmac_tag->size(), 64u);
    EXPECT_EQ(read_session_verify(folder()), data.session_id);
    EXPECT_TRUE(verify_session_hmac(data, folder(), env()));

    // Unseals the file without the record reader, so the exact text is pinned: field order, no
    // spaces, and numbers written without quotes.
    auto plain = platform::dpapi_unprotect(testing::read_file(folder() / session_token_file), session_token_label);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*plain, "{\"email\":\"jan@voorbeeld.nl\",\"created_at\":" + std::to_string(data.created_at) +
                          ",\"expires_at\":" + std::to_string(data.expires_at) + ",\"session_id\":\"" +
                          *data.session_id + "\",\"hmac_tag\":\"" + *data.hmac_tag + "\"}");

    // The tag is HMAC-SHA256 under the stored key over "<email>:<id>".
    auto key = platform::dpapi_unprotect(testing::read_file(folder() / session_hmac_key_file), session_hmac_key_label);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 32u);
    EXPECT_EQ(*data.hmac_tag, crypto::to_hex(crypto::hmac_sha256(*key, data.email + ":" + *data.session_id)));
}

TEST_F(SessionFilesTest, TheKeyIsMadeOnceAndKeptAcrossSignInsAndDeletes)
{
    diag::Capture quiet;
    store_persistent_session("a@b", env());
    // The raw file is compared at the end, so replacing the key at the second store or at a delete
    // would show.
    const std::string key = testing::read_file(folder() / session_hmac_key_file);
    store_persistent_session("a@b", env());
    ASSERT_TRUE(delete_persistent_session(folder()));
    // The second delete finds no session files and must still succeed.
    ASSERT_TRUE(delete_persistent_session(folder()));
    EXPECT_FALSE(fs::exists(folder() / session_token_file));
    EXPECT_FALSE(fs::exists(folder() / session_verify_file));
    EXPECT_EQ(testing::read_file(folder() / session_hmac_key_file), key);
}

TEST_F(SessionFilesTest, WriteFailuresArePrintedAndLeaveNoHalfFiles)
{
    diag::Capture lines;
    store_persistent_session("a@b", env());
    ASSERT_TRUE(lines.texts().empty());
    // The first store leaves a good record and a key, so the failure below can only come from
    // making the new session id.
    const std::string token = testing::read_file(folder() / session_token_file);

    random->failing = true;
    store_persistent_session("a@b", env());
    EXPECT_EQ(lines.texts(), std::vector<std::string>{"[Auth] Waarschuwing: session token opslaan mislukt: RNG-fout "
                                                      "bij session-id: random source unavailable"});
    // A failed store must leave the earlier session as it was, not remove or truncate it.
    EXPECT_EQ(testing::read_file(folder() / session_token_file), token);
    // Staging files carry ".tmp-" in their names; one left in the folder would be a half-finished
    // write.
    for (const auto& entry : fs::directory_iterator(folder()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
}

TEST_F(SessionFilesTest, AMissingKeyCannotBeMadeWithoutRandomness)
{
    // No session was stored in this test, so computing a tag has to make a key first, and that
    // needs random bytes.
    random->failing = true;
    auto tag = session_hmac_tag("a@b", "id", folder(), env());
    ASSERT_FALSE(tag);
    // Here the error is returned to the caller, whereas a failed store prints it.
    EXPECT_EQ(tag.error(), "RNG-fout bij HMAC-sleutel: random source unavailable");
    EXPECT_FALSE(fs::exists(folder() / session_hmac_key_file));
}

TEST_F(SessionFilesTest, AForeignKeyFileMakesEveryTagFailAndIsKept)
{
    fs::create_directories(folder());
    testing::write_file(folder() / session_hmac_key_file, "sealed by someone else");
    diag::Capture lines;
    // The id and tag have the lengths of a real record, 32 and 64 characters, so the check gets as
    // far as unsealing the key.
    SessionTokenData data{"a@b", 1, 2, std::string(32, 'a'), std::string(64, 'b')};
    EXPECT_FALSE(verify_session_hmac(data, folder(), env()));
    EXPECT_EQ(lines.texts(),
              std::vector<std::string>{"[SessionToken] HMAC verificatie mislukt: DPAPI CryptUnprotectData mislukt"});
    // The unreadable key must not be replaced: tags made under the old key could not verify under
    // a new one.
    EXPECT_EQ(testing::read_file(folder() / session_hmac_key_file), "sealed by someone else");
}

TEST_F(SessionFilesTest, RecordsReadWithOptionalFieldsAbsentOrNull)
{
    struct Case {
        std::string name;
        std::string text;
        SessionTokenData expected;
    };
    // A record may be an object or an array; the array gives its fields by position, in the order
    // of the struct. Null and absent both read as nullopt, and an unknown field is ignored.
    const std::vector<Case> cases = {
        {"all", "{\"email\":\"a\",\"created_at\":1,\"expires_at\":2,\"session_id\":\"s\",\"hmac_tag\":\"h\"}",
         {"a", 1, 2, "s", "h"}},
        {"nulls", "{\"email\":\"a\",\"created_at\":1,\"expires_at\":2,\"session_id\":null,\"hmac_tag\":null}",
         {"a", 1, 2, std::nullopt, std::nullopt}},
        {"absent and unknown", "{\"email\":\"a\",\"created_at\":-1,\"expires_at\":2,\"x\":true}",
         {"a", -1, 2, std::nullopt, std::nullopt}},
        {"array", "[\"a\",1,2,\"s\",null]", {"a", 1, 2, "s", std::nullopt}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto node = json::parse(c.text);
        ASSERT_TRUE(node);
        auto data = read_session_token_data(*node);
        ASSERT_TRUE(data) << data.error().text();
        EXPECT_EQ(*data, c.expected);
    }
    // The parser accepts a repeated field, so it is the record reader that must refuse it rather
    // than pick one of the two emails.
    auto node = json::parse("{\"email\":\"a\",\"email\":\"b\",\"created_at\":1,\"expires_at\":2}");
    ASSERT_TRUE(node);
    EXPECT_FALSE(read_session_token_data(*node));
}

} // namespace
} // namespace scribolant::auth
