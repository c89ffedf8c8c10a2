/*
 * Drives the biometric commands against a scripted backend and compares answers, error sentences
 * and side effects. The first tests check the tables that turn raw status numbers into Dutch
 * sentences, without any account. Most others register one account, sign out or stay signed in,
 * and then call enrolment, sign-in or deletion with FakeHello, whose fields decide the replies and
 * whose lists show how far a command got. One test uses the real platform backend, which is
 * expected to report itself unavailable. The refusal loops reset both the fixture and the fake for
 * each row, because script and records would carry over.
 */
#include "auth/hello.h"

#include "auth/credential_store.h"
#include "auth/hello_status.h"
#include "auth/password_login.h"
#include "auth/persistent_login.h"
#include "auth_fixture.h"
#include "common/diag.h"
#include "fake_hello.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::auth {
namespace {

constexpr const char* email = "jan@voorbeeld.nl";
constexpr const char* password = "wachtwoord1";
const std::string not_signed_in = "Niet geauthenticeerd \u2014 ontgrendel de app eerst";
const std::string cancelled = "Authenticatie geannuleerd door gebruiker";
// FakeHello notes just whether a window was given, so the value need not belong to a real one.
const platform::WindowHandle window{0x1234};

class HelloTest : public test::AuthTest {
protected:
    // Registers the one account (signing it in) and returns a fresh start
    // with nobody signed in, as on the next launch.
    std::unique_ptr<AuthState> registered_then_restarted()
    {
        // Signing out before start() matters: a login left on disk could sign the new state in,
        // and the refusal tests need it empty.
        auto first = signed_in();
        EXPECT_TRUE(logout(*first));  // also removes the stored login
        return start();
    }

    // Can be called again within one test: the second call finds the account and verifies the
    // password instead of registering twice. A failed lookup falls through to registration, whose
    // error then shows in the failure message.
    std::unique_ptr<AuthState> signed_in()
    {
        auto state = start();
        // The one account is registered on first use and signed in with
        // its password after that.
        auto known = has_registered_user();
        auto registered = known && *known ? verify_password(email, password, *state)
                                          : register_user(email, password, *state);
        EXPECT_TRUE(registered) << registered.error();
        return state;
    }

    // Edits the store on disk directly, with load and save under one lock so that no other holder
    // of it can write in between. An account must exist, since at(0) throws on an empty list.
    // ASSERT_TRUE returns from this helper alone, so the calling test runs on after a failure.
    void set_password_verified_once(bool value)
    {
        std::lock_guard guard(auth_store_lock());
        auto store = load_credential_store();
        ASSERT_TRUE(store) << store.error();
        store->users.at(0).password_verified_once = value;
        ASSERT_TRUE(save_credential_store(*store));
    }

    // Returns a copy made while the lock is held, so the caller can inspect it after the guard is
    // gone. Empty means nobody is signed in.
    static std::optional<AuthSession> session(AuthState& state)
    {
        auto lock = state.lock();
        return lock.slot();
    }

    test::FakeHello hello;
    diag::Capture quiet;
};

// ---- status tables ----------------------------------------------------------

// The fixed sentences stand as they are; after one that ends in a colon the
// user reads what to do, and the platform's name of the answer is logged.
TEST(HelloStatus, ConsentResultsReadAsTheirSentences)
{
    const std::string failed = "Windows Hello verificatie mislukt: ";
    const std::string not_confirmed =
        failed + "uw identiteit kon niet worden bevestigd. Probeer het opnieuw of log in met uw wachtwoord.";
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, ""},
        {1, "Windows Hello apparaat niet gevonden"},
        {2, "Windows Hello niet ingesteld voor deze gebruiker"},
        {3, "Windows Hello uitgeschakeld door beleid"},
        {4, failed + "het apparaat is bezet. Wacht even en probeer het opnieuw, of log in met uw wachtwoord."},
        {5, failed + "te veel mislukte pogingen. Log in met uw wachtwoord."},
        {6, "Authenticatie geannuleerd door gebruiker"},
        {7, not_confirmed},
        {-1, not_confirmed},
    };
    for (const auto& [value, text] : cases) {
        SCOPED_TRACE(value);
        diag::Capture log;
        auto outcome = consent_result_outcome(value);
        if (text.empty()) {
            EXPECT_TRUE(outcome);
        } else {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error(), text);
            // Both sides must agree: 4 reads as a failed verification and has to leave
            // UserConsentVerificationResult(4) in the log, while 6 has its own sentence and must
            // leave none.
            EXPECT_EQ(log.contains("UserConsentVerificationResult(" + std::to_string(value) + ")"),
                      text.starts_with(failed));
        }
    }
}

// One number can mean different things to the two tables. For 2 the creation fails, but the check
// succeeds with false, since a missing credential is a normal answer there. For 3 both fail, each
// with its own sentence.
TEST(HelloStatus, CredentialStatusesReadDifferentlyForCreationAndForTheCheck)
{
    struct Case {
        std::int64_t value;
        std::string create;  // empty: success
        std::optional<bool> exists;
        std::string exists_error;
    };
    const std::string unexpected =
        "het apparaat gaf een onverwacht antwoord. Probeer het opnieuw of log in met uw wachtwoord.";
    const std::string setup = "Windows Hello setup mislukt: " + unexpected;
    const std::string check = "Windows Hello credential check mislukt: " + unexpected;
    const std::vector<Case> cases = {
        {0, "", true, ""},
        {1, setup, std::nullopt, check},
        {2, setup, false, ""},
        {3, "Windows Hello setup geannuleerd", std::nullopt, "Authenticatie geannuleerd door gebruiker"},
        {4, setup, std::nullopt, check},
        {5, setup, std::nullopt, check},
        {6, setup, std::nullopt, check},
        {9, setup, std::nullopt, check},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        auto created = create_status_outcome(c.value);
        if (c.create.empty()) {
            EXPECT_TRUE(created);
        } else {
            ASSERT_FALSE(created);
            EXPECT_EQ(created.error(), c.create);
        }
        auto exists = exists_status_outcome(c.value);
        if (c.exists) {
            ASSERT_TRUE(exists) << exists.error();
            EXPECT_EQ(*exists, *c.exists);
        } else {
            ASSERT_FALSE(exists);
            EXPECT_EQ(exists.error(), c.exists_error);
        }
    }
}

// The code is padded to eight upper-case hex digits, so 0x1 reads 0x00000001. Trailing line ends
// are dropped, while an inner one becomes a backslash and an n; quotes and backslashes are escaped
// too. The expected texts are raw strings, so their backslashes are literal characters.
TEST(HelloStatus, PlatformErrorTextQuotesTheTrimmedDescription)
{
    const std::vector<std::tuple<std::uint32_t, std::string, std::string>> cases = {
        {0x80004005u, "Unspecified error\r\n", R"(Error { code: HRESULT(0x80004005), message: "Unspecified error" })"},
        {0x8007000Eu, "Out of \"memory\" at C:\\x", R"(Error { code: HRESULT(0x8007000E), message: "Out of \"memory\" at C:\\x" })"},
        {0x1u, "two\nlines", R"(Error { code: HRESULT(0x00000001), message: "two\nlines" })"},
        {0x0u, "", R"(Error { code: HRESULT(0x00000000), message: "" })"},
    };
    for (const auto& [code, description, text] : cases)
        EXPECT_EQ(platform_error_text(code, description), text);
}

// ---- this platform ------------------------------------------------------------

TEST_F(HelloTest, OnThisPlatformEveryCommandAnswersNotAvailable)
{
    // The real backend is passed in place of the fake, so this test holds only where the platform
    // reports no such facility.
    platform::HelloBackend& system = platform::system_hello();
    const std::string unavailable = "Windows Hello niet beschikbaar op dit apparaat";

    const HelloAvailability availability = check_windows_hello_available(system);
    EXPECT_EQ(availability, (HelloAvailability{false, unavailable}));
    EXPECT_EQ(json::write(hello_availability_value(availability), json::Style::Compact),
              R"({"available":false,"error":"Windows Hello niet beschikbaar op dit apparaat"})");

    // Signed in first, so that the refusal comes from the backend and not from the session gate.
    auto state = signed_in();
    auto enrolled = enroll_windows_hello(window, *state, system);
    ASSERT_FALSE(enrolled);
    EXPECT_EQ(enrolled.error(), unavailable);

    auto deleted = delete_windows_hello_credential(email, *state, system);
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), unavailable);

    auto fresh = registered_then_restarted();
    auto sign_in = authenticate_windows_hello(email, window, *fresh, system);
    ASSERT_FALSE(sign_in);
    EXPECT_EQ(sign_in.error(), unavailable);
    EXPECT_FALSE(check_auth_session(*fresh));
}

// ---- availability -------------------------------------------------------------

TEST_F(HelloTest, AvailabilityTurnsEveryOutcomeIntoARecord)
{
    // A failed call has to reach the record word for word; unlike a plain false it isn't replaced
    // by the general sentence.
    const std::string api = "Windows Hello API niet beschikbaar: " + platform_error_text(0x80040154u, "Class not registered");
    const std::vector<std::pair<Result<bool, std::string>, HelloAvailability>> cases = {
        {true, {true, std::nullopt}},
        {false, {false, "Windows Hello niet beschikbaar op dit apparaat"}},
        {Err(api), {false, api}},
    };
    for (const auto& [answer, expected] : cases) {
        hello.availability = answer;
        EXPECT_EQ(check_windows_hello_available(hello), expected);
    }
    EXPECT_EQ(json::write(hello_availability_value({true, std::nullopt}), json::Style::Compact),
              R"({"available":true,"error":null})");
}

// ---- enrolment ------------------------------------------------------------------

TEST_F(HelloTest, EnrolmentCreatesTheCredentialOfTheSignedInAddress)
{
    auto state = start();
    // Registered in mixed case on purpose: the credential must carry the lower-case address, or a
    // later sign-in, which looks up the lower-case one, would miss it.
    ASSERT_TRUE(register_user("Jan@Voorbeeld.NL", password, *state));
    ASSERT_TRUE(enroll_windows_hello(window, *state, hello));
    EXPECT_EQ(hello.created, std::vector<std::string>{email});
    EXPECT_EQ(hello.credentials, std::set<std::string>{"scribolant_vault_jan@voorbeeld.nl"});
    EXPECT_TRUE(hello.prompts.empty());
}

TEST_F(HelloTest, EnrolmentKeepsAnExistingCredentialWithoutAnyPrompt)
{
    auto state = signed_in();
    hello.enrol(email);
    hello.create_status = 1;  // a creation would fail loudly
    ASSERT_TRUE(enroll_windows_hello(window, *state, hello));
    // The fake records an address before it looks at create_status, so an empty list shows that no
    // creation was even tried.
    EXPECT_TRUE(hello.created.empty());
}

TEST_F(HelloTest, EnrolmentTreatsAFailedCheckAsAbsentAndCreates)
{
    auto state = signed_in();
    hello.open_call_error = "Kan Windows Hello credential niet openen: " + platform_error_text(0x80004005u, "x");
    ASSERT_TRUE(enroll_windows_hello(std::nullopt, *state, hello));
    EXPECT_EQ(hello.created.size(), 1u);
}

TEST_F(HelloTest, EnrolmentRefusals)
{
    struct Case {
        std::string name;
        bool sign_in;
        bool verified_once;
        std::int64_t create_status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"nobody signed in", false, true, 0, not_signed_in},
        {"password never proven", true, false, 0,
         "Log eerst in met uw wachtwoord voordat u Windows Hello kunt gebruiken."},
        {"creation prompt cancelled", true, true, 3, "Windows Hello setup geannuleerd"},
        {"security device locked", true, true, 6,
         "Windows Hello setup mislukt: het apparaat gaf een onverwacht antwoord. Probeer het opnieuw of log in met uw "
         "wachtwoord."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp() once for the test; it is repeated per row, and the
        // fake replaced, so that a credential or call from one row can't affect the checks of the
        // next.
        SetUp();
        hello = test::FakeHello{};
        auto state = c.sign_in ? signed_in() : registered_then_restarted();
        set_password_verified_once(c.verified_once);
        hello.create_status = c.create_status;
        auto result = enroll_windows_hello(window, *state, hello);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(hello.credentials.empty());
        // With status 0 the fake would have enrolled, so these rows must be refused before
        // creation. Statuses 3 and 6 do reach it and fail there.
        if (c.create_status == 0) {
            EXPECT_TRUE(hello.created.empty());
        }
    }
}

// ---- sign-in --------------------------------------------------------------------

TEST_F(HelloTest, SignInWithMixedCaseUsesTheLowerCaseCredentialAndRecordsBiometric)
{
    auto state = registered_then_restarted();
    hello.enrol(email);
    // FakeHello keeps mixed and lower case apart, as the deletion test shows, so this works only
    // if the address is lower-cased before the check and the prompt.
    auto answer = authenticate_windows_hello("JAN@Voorbeeld.nl", window, *state, hello);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->token.size(), 44u);
    EXPECT_EQ(answer->timestamp, clock->seconds.load());

    ASSERT_EQ(hello.prompts.size(), 1u);
    EXPECT_EQ(hello.prompts[0].email, email);
    EXPECT_EQ(hello.prompts[0].text, "Scribolant \u2014 verifieer uw identiteit");
    EXPECT_TRUE(hello.prompts[0].had_window);

    auto now = session(*state);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->email, email);
    EXPECT_EQ(now->method, "biometric");
}

TEST_F(HelloTest, SignInRefusals)
{
    struct Case {
        std::string name;
        std::string user;
        bool enrolled;
        bool verified_once;
        std::int64_t consent;
        std::optional<std::string> open_error;
        std::string error;
        bool prompted;
    };
    const std::string open_failure =
        "Kan Windows Hello credential niet openen: " + platform_error_text(0x80070005u, "Access is denied.");
    const std::vector<Case> cases = {
        {"unknown account", "piet@voorbeeld.nl", true, true, 0, {}, "Account niet gevonden", false},
        {"password never proven", email, true, false, 0, {},
         "Log eerst in met uw wachtwoord voordat u Windows Hello kunt gebruiken.", false},
        // Removed outside the application: never re-created without the password.
        {"no credential", email, false, true, 0, {},
         "Log eerst in met uw wachtwoord voordat u Windows Hello kunt gebruiken.", false},
        {"check fails", email, true, true, 0, open_failure, open_failure, false},
        {"prompt cancelled", email, true, true, 6, {}, cancelled, true},
        {"device busy", email, true, true, 4,
         {}, "Windows Hello verificatie mislukt: het apparaat is bezet. Wacht even en probeer het opnieuw, of log in met "
             "uw wachtwoord.",
         true},
        {"not configured", email, true, true, 2, {}, "Windows Hello niet ingesteld voor deze gebruiker", true},
        {"disabled by policy", email, true, true, 3, {}, "Windows Hello uitgeschakeld door beleid", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        hello = test::FakeHello{};
        auto state = registered_then_restarted();
        set_password_verified_once(c.verified_once);
        // Enrols the registered address even when the row signs in with another, so the unknown
        // account is refused although a usable credential exists.
        if (c.enrolled)
            hello.enrol(email);
        hello.consent_result = c.consent;
        // When unset, the fake answers by enrolment; when set, the check fails and its text must
        // come back unchanged instead of the advice to use the password.
        hello.open_call_error = c.open_error;

        auto result = authenticate_windows_hello(c.user, std::nullopt, *state, hello);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        // The fake records a prompt before it decides the outcome, so a cancelled one counts as 1.
        // This also separates the row with consent 2 from the fake's own reply of 2 for an address
        // without credential, which records nothing.
        EXPECT_EQ(hello.prompts.size(), c.prompted ? 1u : 0u);
        EXPECT_TRUE(hello.created.empty());
        EXPECT_FALSE(check_auth_session(*state));
        // A refusal must leave no stored login that could sign the user in at the next start.
        EXPECT_FALSE(std::filesystem::exists(folder() / "session_token.bin"));
    }
}

// Guards the test double itself: if it prompted for addresses without a credential, a sign-in that
// used the wrong address could go unnoticed.
TEST_F(HelloTest, FakeRefusesAPromptForAnAddressWithoutCredential)
{
    hello.enrol(email);
    auto other = hello.request_verification("piet@voorbeeld.nl", "prompt", std::nullopt);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Windows Hello niet ingesteld voor deze gebruiker");
    EXPECT_TRUE(hello.request_verification(email, "prompt", std::nullopt));
}

// ---- deletion -------------------------------------------------------------------

TEST_F(HelloTest, DeletionIsGatedAndUsesTheIdentifierUnchanged)
{
    auto nobody = registered_then_restarted();
    auto refused = delete_windows_hello_credential(email, *nobody, hello);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), not_signed_in);
    EXPECT_TRUE(hello.deleted.empty());

    auto state = signed_in();
    hello.enrol(email);
    // No credential exists under this spelling, yet the fake reports success, as erasing an absent
    // name does nothing. The call shows that the identifier is passed on without lower-casing,
    // unlike in sign-in.
    ASSERT_TRUE(delete_windows_hello_credential("Jan@Voorbeeld.nl", *state, hello));
    EXPECT_EQ(hello.deleted, std::vector<std::string>{"Jan@Voorbeeld.nl"});
    EXPECT_TRUE(hello.enrolled(email));  // the lower-case credential is untouched

    hello.delete_call_error = "Fout bij verwijderen credential: " + platform_error_text(0x80090011u, "Object not found");
    auto failed = delete_windows_hello_credential(email, *state, hello);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), *hello.delete_call_error);
}

} // namespace
} // namespace scribolant::auth
