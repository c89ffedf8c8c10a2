/*
 * Exercises the login that survives a restart: a sealed token file, a separate sealed verify file
 * and a key file for the tag on the token. A test signs in once, changes files or the clock, and
 * then lets a new session state try to restore the login. The outcome has two layers: an error
 * means the check could not be carried out, an empty value means there is no login to restore.
 * Rejected logins lose their token but not the account or the browser key, while failures of the
 * store, lock or clock leave the files in place.
 */
#include "auth/persistent_login.h"

#include "auth/credential_store.h"
#include "auth/idb_key.h"
#include "auth/password_login.h"
#include "auth/session_files.h"
#include "auth_fixture.h"
#include "common/diag.h"
#include "platform/protected_store.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace scribolant::auth {
namespace {

namespace fs = std::filesystem;

const std::string key_b64 = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The helpers are public because the tampering lambdas reach them through a reference to this
// class, from inside a test class derived from it; protected members could not be used that way.
class PersistentLoginTest : public test::AuthTest {
public:
    // Registers, signs in again, changes the password and stores a browser
    // key, as a user's first session would.
    void first_session()
    {
        // Ends with this function, so the messages of the preparation do not reach the capture a
        // test opens afterwards.
        diag::Capture quiet;
        auto state = start();
        ASSERT_TRUE(register_user("Jan@Voorbeeld.nl", "wachtwoord1", *state));
        ASSERT_TRUE(verify_password("jan@voorbeeld.nl", "wachtwoord1", *state));
        // From here on "wachtwoord2" is the valid password, which later sign-ins in these tests
        // depend on.
        ASSERT_TRUE(change_password("wachtwoord1", "wachtwoord2", *state));
        ASSERT_TRUE(store_idb_encryption_key(key_b64, *state));
    }

    // Returns the bytes as they are on disk, still sealed; token_record() opens them.
    std::string file(std::string_view name) const { return testing::read_file(folder() / name); }

    SessionTokenData token_record() const
    {
        // Opens the token the way the login check has to: remove the seal under the token label,
        // parse the JSON, read the record.
        auto plain = platform::dpapi_unprotect(file(session_token_file), session_token_label);
        EXPECT_TRUE(plain);
        auto node = json::parse(plain ? *plain : "");
        EXPECT_TRUE(node);
        auto data = read_session_token_data(*node);
        EXPECT_TRUE(data);
        return data ? *data : SessionTokenData{};
    }

    void reseal_token(const SessionTokenData& data) const
    {
        // Sealed under the correct label, so the changed record opens normally and has to be
        // caught by a later check. The tag is not recalculated.
        auto blob = platform::dpapi_protect(write_session_token_data(data), session_token_label);
        ASSERT_TRUE(blob);
        testing::write_file(folder() / session_token_file, *blob);
    }

    bool login_files_present() const
    {
        // True when either file exists. Expecting false therefore proves that both are gone, while
        // expecting true proves that at least one is left.
        return fs::exists(folder() / session_token_file) || fs::exists(folder() / session_verify_file);
    }

    // The account and the browser key survive every rejected login.
    void expect_nothing_else_lost()
    {
        // Looked at before the sign-in below, which writes login files of its own; for the same
        // reason callers check the token file before they call this.
        EXPECT_TRUE(fs::exists(folder() / session_hmac_key_file));
        auto again = start();
        ASSERT_TRUE(verify_password("jan@voorbeeld.nl", "wachtwoord2", *again));
        auto key = get_idb_encryption_key(*again);
        ASSERT_TRUE(key) << key.error();
        EXPECT_EQ(*key, key_b64);
    }
};

TEST_F(PersistentLoginTest, ARestartRestoresTheSessionUntilLogoutOrThirtyDays)
{
    first_session();
    // Kept to show that restoring does not rewrite the token: the thirty days run from the sign-in
    // and are not extended by use.
    const std::string token_before = file(session_token_file);

    auto restarted = start();
    EXPECT_FALSE(check_auth_session(*restarted));
    {
        diag::Capture lines;
        auto email = check_persistent_session(*restarted);
        // The outer value reports whether the check could run, the inner one whether it found a
        // login, so both are tested before the address is read.
        ASSERT_TRUE(email) << email.error();
        ASSERT_TRUE(email->has_value());
        EXPECT_EQ(**email, "jan@voorbeeld.nl");
        EXPECT_TRUE(lines.contains("[Auth] Persistent session hersteld"));
    }
    EXPECT_TRUE(require_auth(*restarted));
    EXPECT_EQ(file(session_token_file), token_before);
    {
        auto lock = restarted->lock();
        // Differs from the method of a password sign-in, so the session shows that it was
        // restored.
        EXPECT_EQ(lock.slot()->method, "persistent_token");
    }

    // clear_auth_session leaves the stored login; logout ends it.
    ASSERT_TRUE(clear_auth_session(*restarted));
    EXPECT_TRUE(login_files_present());
    {
        diag::Capture lines;
        ASSERT_TRUE(logout(*restarted));
        EXPECT_TRUE(lines.contains("[Auth] Gebruiker uitgelogd"));
        // A second logout finds no session and no files and must still succeed.
        ASSERT_TRUE(logout(*restarted));
    }
    EXPECT_FALSE(login_files_present());
    // The key for the tag outlives the login; the next sign-in can use it again.
    EXPECT_TRUE(fs::exists(folder() / session_hmac_key_file));
    auto after_logout = check_persistent_session(*start());
    ASSERT_TRUE(after_logout);
    EXPECT_FALSE(after_logout->has_value());
    expect_nothing_else_lost();
}

TEST_F(PersistentLoginTest, TheLoginExpiresThirtyDaysAfterTheSignIn)
{
    first_session();
    const std::int64_t expires = token_record().expires_at;
    // 30 * 86400 = 2,592,000 seconds.
    EXPECT_EQ(expires, token_record().created_at + 30 * 86400);

    // The limit itself still counts as valid: at expires_at the login is restored, one second
    // later it is not.
    clock->seconds = expires;
    diag::Capture lines;
    auto on_the_last_second = check_persistent_session(*start());
    ASSERT_TRUE(on_the_last_second);
    EXPECT_TRUE(on_the_last_second->has_value());

    clock->advance(1);
    // The capture also holds the lines of the first check, so the new one is found at this index.
    const std::size_t seen = lines.lines().size();
    auto a_second_later = check_persistent_session(*start());
    ASSERT_TRUE(a_second_later);
    EXPECT_FALSE(a_second_later->has_value());
    ASSERT_EQ(lines.lines().size(), seen + 1);
    EXPECT_EQ(lines.lines()[seen].text, "[SessionToken] Token verlopen, wordt verwijderd");
    // Expiry is the normal end of a login and goes to the ordinary output.
    EXPECT_EQ(lines.lines()[seen].stream, diag::Stream::Out);
    EXPECT_FALSE(fs::exists(folder() / session_token_file));
}

TEST_F(PersistentLoginTest, AnyTamperingRemovesTheLoginWithItsLineAndNothingElse)
{
    struct Case {
        std::string name;
        std::function<void(PersistentLoginTest&)> tamper;
        std::string line;
    };
    // Each row pairs one change with the first line the check must write. Edits to the record are
    // sealed again and test the checks on its contents; edits to the raw bytes or the label have
    // to fail at the seal.
    const std::vector<Case> cases = {
        {"tag changed in one character",
         [](PersistentLoginTest& t) {
             // The change keeps the length and swaps between two letters, so the tag differs
             // whatever character was there.
             SessionTokenData data = t.token_record();
             (*data.hmac_tag)[10] = (*data.hmac_tag)[10] == 'a' ? 'b' : 'a';
             t.reseal_token(data);
         },
         "[Auth] HMAC verificatie mislukt \u2014 mogelijk vervalst token, verwijderd"},
        {"tag shortened",
         [](PersistentLoginTest& t) {
             SessionTokenData data = t.token_record();
             // One character less: a comparison that stopped at the shorter length would accept
             // this tag.
             data.hmac_tag->pop_back();
             t.reseal_token(data);
         },
         "[Auth] HMAC verificatie mislukt \u2014 mogelijk vervalst token, verwijderd"},
        {"tag missing",
         [](PersistentLoginTest& t) {
             SessionTokenData data = t.token_record();
             // A record without a tag is treated like one with a wrong tag, not as an older format
             // to be let through.
             data.hmac_tag.reset();
             t.reseal_token(data);
         },
         "[Auth] HMAC verificatie mislukt \u2014 mogelijk vervalst token, verwijderd"},
        {"session id missing",
         [](PersistentLoginTest& t) {
             SessionTokenData data = t.token_record();
             // The missing id has a line of its own; the tag is still in the record.
             data.session_id.reset();
             t.reseal_token(data);
         },
         "[Auth] Persistent token mist session_id, token verwijderd"},
        {"verify file of another sign-in",
         [](PersistentLoginTest& t) { ASSERT_TRUE(write_session_verify(std::string(32, 'f'), t.folder())); },
         "[Auth] Session ID mismatch \u2014 mogelijk vervalst token, verwijderd"},
        {"verify file with a line break",
         [](PersistentLoginTest& t) {
             // The id must match exactly. If the reader trimmed white space, this file would be
             // accepted.
             ASSERT_TRUE(write_session_verify(*t.token_record().session_id + "\n", t.folder()));
         },
         "[Auth] Session ID mismatch \u2014 mogelijk vervalst token, verwijderd"},
        {"verify file missing",
         [](PersistentLoginTest& t) { fs::remove(t.folder() / session_verify_file); },
         "[Auth] Geen session verify file gevonden, token verwijderd"},
        {"verify file damaged",
         [](PersistentLoginTest& t) { testing::write_file(t.folder() / session_verify_file, "garbage"); },
         "[SessionToken] Verify DPAPI decrypt mislukt: DPAPI CryptUnprotectData mislukt"},
        {"expiry moved into the past",
         [](PersistentLoginTest& t) {
             SessionTokenData data = t.token_record();
             // One second before the current time, so the token has just run out. The tag stays as
             // it was, yet the expected line is the one for expiry.
             data.expires_at = t.clock->seconds - 1;
             t.reseal_token(data);
         },
         "[SessionToken] Token verlopen, wordt verwijderd"},
        {"token bytes flipped",
         [](PersistentLoginTest& t) {
             std::string blob = t.file(session_token_file);
             // Flips a single bit in the middle of the sealed bytes, which is enough for unsealing
             // to fail.
             blob[blob.size() / 2] ^= 0x01;
             testing::write_file(t.folder() / session_token_file, blob);
         },
         "[SessionToken] DPAPI decrypt mislukt (verwacht bij andere Windows-gebruiker): DPAPI CryptUnprotectData mislukt"},
        {"token sealed under the verify label",
         [](PersistentLoginTest& t) {
             // The contents are a valid record; the label alone is wrong. Because the label is
             // part of the seal, a blob made for one file cannot serve as another.
             auto blob = platform::dpapi_protect(write_session_token_data(t.token_record()), session_verify_label);
             testing::write_file(t.folder() / session_token_file, *blob);
         },
         "[SessionToken] DPAPI decrypt mislukt (verwacht bij andere Windows-gebruiker): DPAPI CryptUnprotectData mislukt"},
        {"token not a record",
         [](PersistentLoginTest& t) {
             // Opens and parses, but is no complete record. The text is 28 characters long, so the
             // reader reports the missing field at the closing brace, column 28.
             auto blob = platform::dpapi_protect("{\"email\":\"jan@voorbeeld.nl\"}", session_token_label);
             testing::write_file(t.folder() / session_token_file, *blob);
         },
         "[SessionToken] Token deserialisatie mislukt: missing field `created_at` at line 1 column 28"},
        {"key file replaced",
         [](PersistentLoginTest& t) { fs::remove(t.folder() / session_hmac_key_file); },
         "[Auth] HMAC verificatie mislukt \u2014 mogelijk vervalst token, verwijderd"},
        {"account gone",
         [](PersistentLoginTest& t) {
             (void)t;
             std::lock_guard guard(auth_store_lock());
             auto store = load_credential_store();
             // Renaming the only account leaves an intact token whose address the store no longer
             // knows.
             store->users[0].email = "piet@voorbeeld.nl";
             ASSERT_TRUE(save_credential_store(*store));
         },
         "[Auth] Persistent token-account niet gevonden in credential store, token verwijderd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new environment for each row, since the row before it has damaged or removed its
        // files.
        SetUp();
        first_session();
        c.tamper(*this);

        // Opened after the tampering, so the first line captured comes from the check itself.
        diag::Capture lines;
        auto state = start();
        auto restored = check_persistent_session(*state);
        // A rejected login is no error to the caller: the check succeeds and finds nobody.
        ASSERT_TRUE(restored) << restored.error();
        EXPECT_FALSE(restored->has_value());
        EXPECT_FALSE(check_auth_session(*state));
        EXPECT_FALSE(fs::exists(folder() / session_token_file));
        ASSERT_FALSE(lines.lines().empty());
        EXPECT_EQ(lines.lines()[0].text, c.line);
        // The renamed account cannot sign in under the old address, so this row skips the helper.
        // The row that removes the key file does not: the helper finds a key file there again,
        // which the check must have made.
        if (c.name != "account gone")
            expect_nothing_else_lost();
    }
}

TEST_F(PersistentLoginTest, ANewSignInAfterANewKeyVerifiesAgain)
{
    first_session();
    fs::remove(folder() / session_hmac_key_file);
    {
        diag::Capture quiet;
        // With the key gone the old tag can no longer be confirmed, so this login is lost for
        // good.
        EXPECT_FALSE(check_persistent_session(*start())->has_value());
    }
    diag::Capture quiet;
    ASSERT_TRUE(verify_password("jan@voorbeeld.nl", "wachtwoord2", *start()));
    // The sign-in tagged its token with the new key, so the next start restores it without help.
    EXPECT_TRUE(check_persistent_session(*start())->has_value());
}

TEST_F(PersistentLoginTest, AnUnreadableStoreKeepsTheFilesAndABrokenLockFails)
{
    first_session();
    // The token files stay intact here; it is the account they refer to that cannot be looked up.
    testing::write_file(folder() / auth_store_file, "damaged");
    {
        diag::Capture lines;
        auto restored = check_persistent_session(*start());
        ASSERT_TRUE(restored);
        EXPECT_FALSE(restored->has_value());
        ASSERT_FALSE(lines.texts().empty());
        // The store was sealed before: a file that does not unprotect is refused.
        EXPECT_EQ(lines.texts()[0], "[Auth] Credential store check mislukt: DPAPI CryptUnprotectData mislukt, token genegeerd");
        EXPECT_NE(lines.texts()[0].find(", token genegeerd"), std::string::npos);
    }
    // Unlike a missing account, an unreadable store says nothing against the token, so the login
    // is not thrown away.
    EXPECT_TRUE(login_files_present());

    // Starts over, because the store damaged above would stop the check for a different reason.
    SetUp();
    first_session();
    auto broken = start();
    test::break_session_lock(*broken);
    diag::Capture quiet;
    auto restored = check_persistent_session(*broken);
    ASSERT_FALSE(restored);
    // A lock that cannot be taken is a real error and not an empty answer: the session could not
    // be set.
    EXPECT_EQ(restored.error(), "Sessiefout: kan sessie niet vergrendelen");
    EXPECT_TRUE(login_files_present());
    auto out = logout(*broken);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "Sessiefout: kan sessie niet vergrendelen");
    // Logout fails on the lock before it touches the files, so session and stored login do not
    // come apart.
    EXPECT_TRUE(login_files_present());
}

TEST_F(PersistentLoginTest, AClockBefore1970FailsTheCheckAndKeepsTheFiles)
{
    first_session();
    // One second before the epoch. No valid time can be made of it, so expiry cannot be judged,
    // and the check fails instead of treating the login as expired.
    clock->seconds = -1;
    auto restored = check_persistent_session(*start());
    ASSERT_FALSE(restored);
    EXPECT_EQ(restored.error().rfind("Tijdstempelfout: ", 0), 0u);
    EXPECT_TRUE(fs::exists(folder() / session_token_file));
}

TEST_F(PersistentLoginTest, LogoutThatCannotRemoveTheFilesStillEndsTheSession)
{
    first_session();
    auto state = start();
    {
        diag::Capture quiet;
        // Restores the login first, so there is a session in the state for logout to end.
        ASSERT_TRUE(check_persistent_session(*state)->has_value());
    }
    // A non-empty folder in the token file's place cannot be removed.
    fs::remove(folder() / session_token_file);
    // The folder inside makes it non-empty, and a plain remove refuses such a folder.
    fs::create_directories(folder() / session_token_file / "inside");

    diag::Capture lines;
    auto out = logout(*state);
    ASSERT_FALSE(out);
    // The user gets a fixed text; the detail from the file system goes to the diagnostic line
    // checked below.
    EXPECT_EQ(out.error(), std::string(logout_failure_text));
    // The session ends although removing the file failed, so the app is locked even when the
    // logout reports an error.
    EXPECT_FALSE(check_auth_session(*state));
    ASSERT_EQ(lines.texts().size(), 1u);
    EXPECT_EQ(lines.texts()[0].rfind("[Auth] Waarschuwing: session token verwijderen mislukt: Session token "
                                     "verwijderen mislukt: ",
                                     0),
              0u);
    // Removal stops at the token file, so the verify file is still there.
    EXPECT_TRUE(fs::exists(folder() / session_verify_file));
}

} // namespace
} // namespace scribolant::auth
