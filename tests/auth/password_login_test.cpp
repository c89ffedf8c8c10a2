/*
 * Exercises registration, sign-in and password change against a real credential store in a test
 * folder, with a clock the tests can move. Each start() gives a separate session state over the
 * same store, so a test can sign in as if from another launch and then compare what was saved.
 * Refusals are checked three ways where it matters: the exact Dutch or English text, no session in
 * the state, and an unchanged store. The store lock is taken around direct loads and saves, while
 * the functions under test are called without it.
 */
#include "auth/password_login.h"

#include "auth/password_hash.h"

#include "auth/credential_store.h"
#include "auth_fixture.h"
#include "common/diag.h"
#include "support/sandbox.h"

#include "platform/protected_store.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace scribolant::auth {
namespace {

using namespace std::string_literals;

class PasswordLoginTest : public test::AuthTest {
protected:
    // Loads the store under its lock, as a snapshot to compare later. A failed load is recorded as
    // a test failure and gives an empty store, so the caller never dereferences an error.
    CredentialStore stored()
    {
        std::lock_guard guard(auth_store_lock());
        auto store = load_credential_store();
        EXPECT_TRUE(store) << store.error();
        return store ? *store : CredentialStore{};
    }
    diag::Capture quiet;
};

TEST_F(PasswordLoginTest, RegistrationChecksAddressAndPasswordInOrder)
{
    struct Case {
        std::string name;
        std::string email;
        std::string password;
        std::string error;  // empty: registers
    };
    // The first row breaks both rules and expects the address error, which fixes the order of the
    // checks. Lengths are counted in bytes: 253 + 2 = 255 is refused and 252 + 2 = 254 is
    // accepted, and four characters of 2 bytes each reach the minimum of 8.
    const std::vector<Case> cases = {
        {"empty address", "", "kort", "Ongeldig e-mailadres"},
        {"no at sign", "jan.voorbeeld.nl", "lang-genoeg", "Ongeldig e-mailadres"},
        {"255 bytes", std::string(253, 'a') + "@b", "lang-genoeg", "Ongeldig e-mailadres"},
        {"7 bytes", "a@b", "1234567", "Wachtwoord moet minimaal 8 karakters lang zijn"},
        {"zero byte", "a@b", "geheim\0wachtwoord"s, "Wachtwoord mag geen nulteken (U+0000) bevatten"},
        {"three-byte address, 8 bytes", "a@b", "12345678", ""},
        {"254 bytes, four 2-byte characters", std::string(252, 'a') + "@b", "\u00e9\u00e9\u00e9\u00e9", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row needs a fresh environment: a store accepts one account, so the second row that
        // registers would otherwise be refused because of the first.
        SetUp();
        auto state = start();
        auto result = register_user(c.email, c.password, *state);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error();
            EXPECT_TRUE(check_auth_session(*state));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            EXPECT_FALSE(check_auth_session(*state));
            // A refusal must come before anything is saved, so not even an empty store file may
            // appear.
            EXPECT_FALSE(std::filesystem::exists(folder() / "auth_store.json"));
        }
    }
}

TEST_F(PasswordLoginTest, RegisterStoresOneLowerCasedAccountAndRefusesASecond)
{
    auto state = start();
    auto has_before = has_registered_user();
    ASSERT_TRUE(has_before);
    EXPECT_FALSE(*has_before);

    auto answer = register_user("J\u00c4N@Voorbeeld.NL", "wachtwoord1", *state);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->token.size(), 44u);

    CredentialStore store = stored();
    ASSERT_EQ(store.users.size(), 1u);
    const StoredUser& user = store.users[0];
    EXPECT_EQ(user.email, "j\u00e4n@voorbeeld.nl");
    // The test environment hashes at cost 4 to stay fast; the real default is checked at the end
    // of the file.
    EXPECT_EQ(user.pass_hash.substr(0, 7), "$2b$04$");
    // The clock counts seconds and the store keeps milliseconds.
    EXPECT_EQ(user.created_at, clock->seconds.load() * 1000);
    EXPECT_EQ(user.updated_at, user.created_at);
    // Choosing the password at registration already counts as proving it; compare the account
    // saved with false further down.
    EXPECT_TRUE(user.password_verified_once);

    // The same address and a different one get the same refusal, because the limit is one account
    // per store and not one per address.
    for (const std::string& email : {"j\u00e4n@voorbeeld.nl"s, "ander@voorbeeld.nl"s}) {
        SCOPED_TRACE(email);
        auto second = register_user(email, "wachtwoord2", *start());
        ASSERT_FALSE(second);
        EXPECT_EQ(second.error(), "Registration not allowed: a user account already exists");
    }
    EXPECT_EQ(stored(), store);
    EXPECT_TRUE(*has_registered_user());
}

// A table that maps one character to one character cannot pass this: capital sigma has two
// lower-case forms depending on its place in the word, and the last row grows by a code point.
TEST(NormalizeEmail, LowerCasesFullyWithContext)
{
    struct Case {
        std::string input, expected;
    };
    const std::vector<Case> cases = {
        {"J\u00c4N@Voorbeeld.NL", "j\u00e4n@voorbeeld.nl"},
        // A capital sigma at the end of a word becomes the final form.
        {"\u03a3\u0391\u03a3@X.NL", "\u03c3\u03b1\u03c2@x.nl"},
        // Full mapping: one capital becomes two lower-case letters.
        {"\u0130@x.nl", "i\u0307@x.nl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(normalize_email(c.input), c.expected);
    }
}

TEST_F(PasswordLoginTest, TwoRegistrationsAtOnceLeaveOneAccount)
{
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates. The placeholder error makes a thread that stored no result fail the text
    // comparison below.
    std::vector<Result<AuthTokenResponse, std::string>> results(2, Err_text("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
        threads.emplace_back([&, i] {
            // Each thread has its own session state, so no lock inside that state can keep the two
            // apart; the check for an existing account and the save have to be one step on the
            // shared store.
            auto state = start();
            results[i] = register_user("user" + std::to_string(i) + "@b.nl", "wachtwoord", *state);
        });
    }
    for (auto& thread : threads)
        thread.join();
    const int succeeded = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    // Which thread wins is left open; the test asks for one winner and the usual refusal for the
    // other.
    EXPECT_EQ(succeeded, 1);
    for (const auto& result : results) {
        if (!result) {
            EXPECT_EQ(result.error(), "Registration not allowed: a user account already exists");
        }
    }
    EXPECT_EQ(stored().users.size(), 1u);
}

TEST_F(PasswordLoginTest, SignInMatchesAnyLetterCaseAndTellsMissingFromWrong)
{
    ASSERT_TRUE(register_user("Jan@Voorbeeld.nl", "wachtwoord1", *start()));
    struct Case {
        std::string name;
        std::string email;
        std::string password;
        std::string error;
    };
    // Sign-in does not repeat the length rule of registration: an empty password is simply wrong.
    // The row with the zero byte would match if the password were cut there, and an unknown
    // address gets a different text from a wrong password.
    const std::vector<Case> cases = {
        {"capitals", "JAN@VOORBEELD.NL", "wachtwoord1", ""},
        {"wrong password", "jan@voorbeeld.nl", "wachtwoord2", "Onjuist wachtwoord"},
        {"empty password", "jan@voorbeeld.nl", "", "Onjuist wachtwoord"},
        {"prefix before a zero byte", "jan@voorbeeld.nl", "wachtwoord1\0extra"s, "Onjuist wachtwoord"},
        {"unknown address", "piet@voorbeeld.nl", "wachtwoord1", "Account niet gevonden"},
        {"invalid address", "geen-adres", "wachtwoord1", "Ongeldig e-mailadres"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = start();
        auto result = verify_password(c.email, c.password, *state);
        if (c.error.empty()) {
            ASSERT_TRUE(result) << result.error();
            EXPECT_TRUE(check_auth_session(*state));
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), c.error);
            EXPECT_FALSE(check_auth_session(*state));
        }
    }
}

TEST_F(PasswordLoginTest, ADamagedStoredHashIsAVerificationError)
{
    ASSERT_TRUE(register_user("a@b", "wachtwoord1", *start()));
    CredentialStore store = stored();
    // A value that is no bcrypt hash. It must not be reported as a wrong password, since no
    // password could ever match it.
    store.users[0].pass_hash = "*0";
    {
        // stored() takes this lock itself, so it is called before this block and not inside it.
        std::lock_guard guard(auth_store_lock());
        ASSERT_TRUE(save_credential_store(store));
    }
    auto state = start();
    auto result = verify_password("a@b", "wachtwoord1", *state);
    ASSERT_FALSE(result);
    // rfind with position 0 tests for a prefix; the detail after the colon comes from the hash
    // check and is left open.
    EXPECT_EQ(result.error().rfind("Wachtwoordverificatie mislukt: ", 0), 0u);
    EXPECT_FALSE(check_auth_session(*state));
}

TEST_F(PasswordLoginTest, APlainStorePlantedAfterASealedOneIsRefusedAndKept)
{
    // Saving this account seals the store for the first time, which is what makes a later plain
    // file unacceptable.
    ASSERT_TRUE(register_user("a@b", "wachtwoord1", *start()));
    // Someone able to write the folder puts an account of their own in place.
    CredentialStore planted;
    auto hash = hash_password("gekozen door een ander", 4);
    ASSERT_TRUE(hash);
    planted.users.push_back(StoredUser{"indringer@b", *hash, 1, 1, true});
    // Gives the store's text without sealing it; save_credential_store would have produced a valid
    // sealed file.
    const std::string plain = write_credential_store(planted);
    const auto path = auth_store_path();
    ASSERT_TRUE(path);
    // Deleting the marker that a store was sealed does not help: the sealing
    // key still exists.
    for (bool delete_marker : {false, true}) {
        SCOPED_TRACE(delete_marker ? "marker deleted" : "marker kept");
        // Written anew in each pass so that both start from the same plain file. The marker goes
        // in the second pass, so the first still sees it.
        testing::write_file(*path, plain);
        if (delete_marker)
            std::filesystem::remove(platform::sealed_store_marker_path());

        auto state = start();
        auto result = verify_password("indringer@b", "gekozen door een ander", *state);
        ASSERT_FALSE(result);
        // The user reads what to do, not the platform's machinery.
        EXPECT_NE(result.error().find("Scribolant kan uw accountgegevens op dit gebruikersaccount of deze computer "
                                      "niet openen"),
                  std::string::npos)
            << result.error();
        EXPECT_EQ(result.error().find("DPAPI"), std::string::npos) << result.error();
        EXPECT_FALSE(check_auth_session(*state));
        // The refused file stays byte for byte as it was: it is neither deleted nor overwritten
        // with an empty store.
        EXPECT_EQ(testing::read_file(*path), plain);
    }
}

TEST_F(PasswordLoginTest, FirstSignInMarksThePasswordProven)
{
    CredentialStore store;
    auto hash = hash_password("wachtwoord1", 4);
    ASSERT_TRUE(hash);
    // The last field says that the password has not been proven yet; the sign-in below has to turn
    // it to true and save it.
    store.users.push_back(StoredUser{"a@b", *hash, 1, 1, false});
    {
        std::lock_guard guard(auth_store_lock());
        ASSERT_TRUE(save_credential_store(store));
    }
    // The lookup ignores letter case like sign-in does. An unknown address and a text that is no
    // address answer false, not an error.
    EXPECT_FALSE(*is_password_verified_once("A@B"));
    ASSERT_TRUE(verify_password("a@b", "wachtwoord1", *start()));
    EXPECT_TRUE(*is_password_verified_once("A@B"));
    EXPECT_FALSE(*is_password_verified_once("c@d"));
    EXPECT_FALSE(*is_password_verified_once("no address at all"));
}

TEST_F(PasswordLoginTest, ChangePasswordKeepsTheSessionAndOnlyTheNewPasswordSignsIn)
{
    auto state = start();
    ASSERT_TRUE(register_user("a@b", "oud-wachtwoord", *state));
    const StoredUser before = stored().users.at(0);
    // Moves time on so that the changed updated_at can be told from the time of registration.
    clock->advance(60);

    struct Case {
        std::string name;
        std::string current;
        std::string next;
        std::string error;
    };
    // The first two rows give the correct current password, so the new one is at fault; the last
    // row turns that round. After each refusal the whole record must equal the one saved at
    // registration.
    const std::vector<Case> refusals = {
        {"short new", "oud-wachtwoord", "1234567", "Nieuw wachtwoord moet minimaal 8 karakters lang zijn"},
        {"zero byte", "oud-wachtwoord", "nieuw\0wachtwoord"s, "Nieuw wachtwoord mag geen nulteken (U+0000) bevatten"},
        {"wrong current", "fout-wachtwoord", "nieuw-wachtwoord", "Huidig wachtwoord is onjuist"},
    };
    for (const Case& c : refusals) {
        SCOPED_TRACE(c.name);
        auto result = change_password(c.current, c.next, *state);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(stored().users.at(0), before);
    }

    ASSERT_TRUE(change_password("oud-wachtwoord", "nieuw-wachtwoord", *state));
    EXPECT_TRUE(require_auth(*state));
    const StoredUser after = stored().users.at(0);
    EXPECT_EQ(after.created_at, before.created_at);
    // 60 seconds are 60,000 milliseconds. Registration set both times alike, so created_at can
    // serve as the base.
    EXPECT_EQ(after.updated_at, before.created_at + 60'000);
    EXPECT_NE(after.pass_hash, before.pass_hash);

    // A new state for each attempt, so the session that changed the password cannot influence the
    // answer.
    EXPECT_EQ(verify_password("a@b", "oud-wachtwoord", *start()).error(), "Onjuist wachtwoord");
    EXPECT_TRUE(verify_password("a@b", "nieuw-wachtwoord", *start()));
    // Reusing the current password is allowed; no rule compares the two.
    EXPECT_TRUE(change_password("nieuw-wachtwoord", "nieuw-wachtwoord", *state));
}

TEST_F(PasswordLoginTest, ChangePasswordNeedsASessionWhoseAccountExists)
{
    ASSERT_TRUE(register_user("a@b", "oud-wachtwoord", *start()));
    const CredentialStore before = stored();

    auto signed_out = start();
    auto refused = change_password("oud-wachtwoord", "nieuw-wachtwoord", *signed_out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Niet geauthenticeerd \u2014 ontgrendel de app eerst");

    auto broken = start();
    // Puts a session in place directly, without a sign-in, so its address need not belong to a
    // stored account.
    create_login_session("a@b", "password", 1, "t", *broken);
    // With a lock that fails, the state cannot tell whether anyone is signed in. That is reported
    // as an internal error and not as "not signed in".
    test::break_session_lock(*broken);
    EXPECT_EQ(change_password("oud-wachtwoord", "nieuw-wachtwoord", *broken).error(),
              "Interne fout bij sessiebeheer");

    // The session is valid but its account is not in the store, so the change must fail and leave
    // the other account's password alone.
    auto stranger = start();
    create_login_session("x@y", "password", 1, "t", *stranger);
    EXPECT_EQ(change_password("oud-wachtwoord", "nieuw-wachtwoord", *stranger).error(), "Gebruiker niet gevonden");
    EXPECT_EQ(stored(), before);
}

TEST_F(PasswordLoginTest, DefaultCostIsTwelve)
{
    // The other tests run at cost 4, so a lowered default would go unnoticed without this. Cost is
    // an exponent: 12 means 4096 rounds against 16 at cost 4.
    EXPECT_EQ(AuthEnvironment::system().password_cost, 12u);
}

} // namespace
} // namespace scribolant::auth
