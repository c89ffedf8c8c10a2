/*
 * Exercises resetting a forgotten password after a Windows Hello prompt, with a fake in place of
 * the device so that enrolment, consent and errors can be set per test. A reset passes through
 * address check, password rules, credential lookup, prompt and store update, and a refusal at any
 * point tried here must leave the old password working and nobody signed in. Most tests begin with
 * an account that exists while the session state is empty. The result is judged by the saved
 * record, the prompts the fake noted and real sign-ins.
 */
#include "auth/password_reset.h"

#include "auth/credential_store.h"
#include "auth/password_login.h"
#include "auth/persistent_login.h"
#include "auth_fixture.h"
#include "common/diag.h"
#include "fake_hello.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace scribolant::auth {
namespace {

using namespace std::string_literals;

// Already in lower case: the credential is enrolled and looked up under the normalised address, so
// a capital here would break the comparisons.
constexpr const char* email = "jan@voorbeeld.nl";
// Long enough to register, but without a capital or a digit it would fail the stricter rules for a
// reset.
constexpr const char* old_password = "oudwachtwoord";
// Exactly 8 bytes with a capital, small letters and digits, so it just passes.
constexpr const char* new_password = "Nieuw123";
const std::string not_here = "Zelfservice-herstel is niet beschikbaar op dit apparaat.";

class PasswordResetTest : public test::AuthTest {
protected:
    // The account exists, nobody is signed in (a later launch).
    std::unique_ptr<AuthState> registered_then_restarted()
    {
        // Registration signs the user in, so the logout and a second state are needed to get back
        // to an account without a session.
        auto first = start();
        auto registered = register_user(email, old_password, *first);
        EXPECT_TRUE(registered) << registered.error();
        EXPECT_TRUE(logout(*first));
        return start();
    }

    CredentialStore stored()
    {
        std::lock_guard guard(auth_store_lock());
        auto store = load_credential_store();
        EXPECT_TRUE(store) << store.error();
        return store ? *store : CredentialStore{};
    }

    // Signs in through a state of its own, so trying a password leaves the session state under
    // test alone.
    bool password_signs_in(const std::string& password)
    {
        auto state = start();
        return verify_password(email, password, *state).has_value();
    }

    test::FakeHello hello;
    diag::Capture quiet;
};

TEST(ValidateNewPassword, RulesApplyInOrder)
{
    // Each refused row names the first rule it breaks: "abc1234" lacks a capital too, yet is
    // reported as too short. Capitals count from A to Z only. The last row meets the other rules,
    // so its zero byte is the sole reason for refusal.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"abc1234", "Nieuw wachtwoord moet minimaal 8 karakters lang zijn"},  // 7 bytes, no capital
        {"abcdefgh", "Nieuw wachtwoord moet minimaal 1 hoofdletter bevatten"},
        {"\u00c9abcdef1", "Nieuw wachtwoord moet minimaal 1 hoofdletter bevatten"},  // only a non-ASCII capital
        {"ABCDEFG1", "Nieuw wachtwoord moet minimaal 1 kleine letter bevatten"},
        {"ABCdefgh", "Nieuw wachtwoord moet minimaal 1 cijfer bevatten"},
        {"Aa1\u00e9\u00e9", "Nieuw wachtwoord moet minimaal 8 karakters lang zijn"},  // 3 + 2 * 2 bytes
        {"Aa1\u00e9\u00e9x", ""},  // 8 bytes
        {"Abcdefg1", ""},
        {"Abcdefg1\0x"s, "Nieuw wachtwoord mag geen nulteken (U+0000) bevatten"},
    };
    for (const auto& [password, error] : cases) {
        SCOPED_TRACE(password);
        auto result = validate_new_password(password);
        if (error.empty()) {
            EXPECT_TRUE(result) << result.error();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), error);
        }
    }
}

TEST_F(PasswordResetTest, AvailabilityChecksTheAddressThenAsksForTheLowerCaseCredential)
{
    hello.enrol(email);
    // 252 + 2 = 254 bytes, the longest address accepted; one more letter in the row above it makes
    // 255.
    const std::string at_254 = std::string(252, 'a') + "@b";
    struct Case {
        std::string name;
        std::string address;
        bool answer;
        bool asked;
    };
    const std::vector<Case> cases = {
        {"empty", "", false, false},
        {"no at sign", "jan.voorbeeld.nl", false, false},
        {"255 bytes", "a" + at_254, false, false},
        {"254 bytes", at_254, false, true},
        {"mixed case", "Jan@VOORBEELD.nl", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied per row, so the size tells whether this address reached the device at all.
        hello.checked.clear();
        EXPECT_EQ(is_hello_reset_available(c.address, hello), c.answer);
        EXPECT_EQ(hello.checked.size(), c.asked ? 1u : 0u);
    }
    // Still holds the entry of the last row, so the mixed-case address has to stay last in the
    // table.
    EXPECT_EQ(hello.checked, std::vector<std::string>{email});

    // An error from the device counts as "not available": the function answers with a plain bool
    // and has no way to report it.
    hello.open_call_error = "Fout bij Windows Hello credential check: boom";
    EXPECT_FALSE(is_hello_reset_available(email, hello));
    EXPECT_FALSE(is_hello_reset_available(email, platform::system_hello()));
}

TEST_F(PasswordResetTest, RefusalsBeforeAndAfterThePromptLeaveTheOldPassword)
{
    struct Case {
        std::string name;
        std::string address;
        std::string password;
        bool enrolled;
        std::int64_t consent;
        std::string error;
        bool prompted;
    };
    // Rows follow the order of the checks. Consent 0 lets the reset go on and 6 is a cancelled
    // prompt. The last row gets through the prompt and fails at the store, which shows that the
    // account is looked up after consent.
    const std::vector<Case> cases = {
        {"invalid address before weak password", "geen-adres", "zwak", true, 0, "Ongeldig e-mailadres", false},
        {"weak password before the prompt", email, "zwakwachtwoord", true, 0,
         "Nieuw wachtwoord moet minimaal 1 hoofdletter bevatten", false},
        {"no credential on this device", email, new_password, false, 0, not_here, false},
        {"prompt cancelled", email, new_password, true, 6, "Authenticatie geannuleerd door gebruiker", true},
        {"credential of an account the store lacks", "piet@voorbeeld.nl", new_password, true, 0,
         "Gebruiker niet gevonden", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        // Clears enrolments and noted prompts of the previous row, which would otherwise spoil the
        // count of prompts.
        hello = test::FakeHello{};
        auto state = registered_then_restarted();
        const CredentialStore before = stored();
        // Enrolled under the normalised address, the form in which the reset asks for it.
        if (c.enrolled)
            hello.enrol(normalize_email(c.address));
        hello.consent_result = c.consent;

        auto result = reset_password_via_hello(c.address, c.password, std::nullopt, *state, hello);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_EQ(hello.prompts.size(), c.prompted ? 1u : 0u);
        EXPECT_EQ(stored(), before);
        EXPECT_FALSE(check_auth_session(*state));
        EXPECT_TRUE(password_signs_in(old_password));
    }
}

TEST_F(PasswordResetTest, OnThisPlatformTheResetIsNotOffered)
{
    auto state = registered_then_restarted();
    auto result = reset_password_via_hello(email, new_password, std::nullopt, *state, platform::system_hello());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), not_here);
}

TEST_F(PasswordResetTest, ResetStoresTheNewPasswordDatedAndSignsIn)
{
    auto state_before = registered_then_restarted();
    const StoredUser before = stored().users.at(0);
    hello.enrol(email);

    // A reading with a fraction: the stored time keeps its milliseconds.
    AuthEnvironment env = state_before->env();
    const std::int64_t seconds = clock->seconds.load() + 60;
    // Always returns the same instant, so the time in the answer and the time in the store can be
    // compared exactly.
    env.clock = [seconds] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(seconds) + std::chrono::nanoseconds(987'654'321));
    };
    // A new state over the copied environment: same store, but with the fixed clock.
    AuthState state(env);

    const platform::WindowHandle window{42};
    auto answer = reset_password_via_hello("JAN@voorbeeld.NL", new_password, window, state, hello);
    ASSERT_TRUE(answer) << answer.error();
    // The answer carries whole seconds, while the record below keeps milliseconds.
    EXPECT_EQ(answer->timestamp, seconds);
    EXPECT_EQ(answer->token.size(), 44u);

    ASSERT_EQ(hello.prompts.size(), 1u);
    EXPECT_EQ(hello.prompts[0].text, "Scribolant \u2014 verifieer uw identiteit om uw wachtwoord opnieuw in te stellen");
    EXPECT_EQ(hello.prompts[0].email, email);
    // The reset uses the credential that is there: it neither creates a new one nor removes the
    // old one.
    EXPECT_TRUE(hello.created.empty());
    EXPECT_TRUE(hello.enrolled(email));

    const StoredUser after = stored().users.at(0);
    // 987,654,321 nanoseconds are cut to 987 milliseconds, not rounded to 988.
    EXPECT_EQ(after.updated_at, seconds * 1000 + 987);
    EXPECT_EQ(after.created_at, before.created_at);
    EXPECT_EQ(after.password_verified_once, before.password_verified_once);
    EXPECT_NE(after.pass_hash, before.pass_hash);

    {
        auto lock = state.lock();
        ASSERT_TRUE(lock.slot());
        // The session records how it came about, so a reset can be told from an ordinary sign-in.
        EXPECT_EQ(lock.slot()->method, "password_reset");
        EXPECT_EQ(lock.slot()->email, email);
    }
    EXPECT_TRUE(password_signs_in(new_password));
    EXPECT_FALSE(password_signs_in(old_password));
}

TEST_F(PasswordResetTest, AFailingRandomSourceStoresNothing)
{
    auto state = registered_then_restarted();
    hello.enrol(email);
    const CredentialStore before = stored();
    // Switched on after the account exists, because registration needs working randomness itself.
    random->failing = true;
    auto result = reset_password_via_hello(email, new_password, std::nullopt, *state, hello);
    ASSERT_FALSE(result);
    // The error names the session token, so its random bytes must be drawn before the new hash is
    // saved. The other way round, the user would be told of a failure while the old password no
    // longer worked.
    EXPECT_EQ(result.error().rfind("RNG-fout bij sessietoken: ", 0), 0u) << result.error();
    EXPECT_EQ(stored(), before);
    EXPECT_FALSE(check_auth_session(*state));
}

} // namespace
} // namespace scribolant::auth
