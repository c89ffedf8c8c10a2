/*
 * Checks who may use the signed-in session and what a sign-in leaves behind. One slot holds the
 * session behind a lock, and a holder that leaves by an exception marks that lock broken for good.
 * The gates then refuse, the plain check still reads the slot, clearing is refused and a sign-in
 * stores its session all the same. A sign-in makes a token, fills the slot and writes the
 * persistent files; failing before the slot is filled leaves nobody signed in, while failing at
 * the files costs only a warning.
 */
#include "auth/auth_state.h"

#include "auth/session_files.h"
#include "auth_fixture.h"
#include "common/crypto.h"
#include "common/diag.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

namespace scribolant::auth {
namespace {

using test::AuthTest;
using test::break_session_lock;

const std::string not_signed_in = "Niet geauthenticeerd \u2014 ontgrendel de app eerst";
const std::string lock_broken = "Interne fout bij sessiebeheer";
// A broken lock has two texts: the gates answer with the one above, while clearing the session and
// asking for its address answer with this one.
const std::string cannot_lock = "Sessiefout: kan sessie niet vergrendelen";

class AuthStateTest : public AuthTest {};

// The last row is the telling one: with a broken lock over a live session the gate refuses
// although the check says true, and since clearing is refused too, the session is still there
// afterwards.
TEST_F(AuthStateTest, GateCheckAndClearFollowTheStateOfTheSlotAndTheLock)
{
    struct Case {
        std::string name;
        bool signed_in;
        bool broken;
        std::string gate;  // empty: passes
        bool check;
        std::string clear;  // empty: succeeds
        bool session_after_clear;
    };
    const std::vector<Case> cases = {
        {"signed out", false, false, not_signed_in, false, "", false},
        {"signed in", true, false, "", true, "", false},
        {"broken, signed out", false, true, lock_broken, false, cannot_lock, false},
        {"broken, signed in", true, true, lock_broken, true, cannot_lock, true},
    };
    diag::Capture quiet;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = start();
        if (c.signed_in)
            create_login_session("a@b", "password", 1, "t", *state);
        // The session goes in before the lock breaks, so the fourth row has a holder failing over
        // an existing session.
        if (c.broken)
            break_session_lock(*state);

        auto gate = require_auth_text(*state);
        if (c.gate.empty()) {
            EXPECT_TRUE(gate);
        } else {
            ASSERT_FALSE(gate);
            EXPECT_EQ(gate.error(), c.gate);
        }
        // Has to come before the clearing below, which empties the slot in the rows where it
        // succeeds.
        EXPECT_EQ(check_auth_session(*state), c.check);

        auto cleared = clear_auth_session(*state);
        if (c.clear.empty()) {
            EXPECT_TRUE(cleared);
        } else {
            ASSERT_FALSE(cleared);
            EXPECT_EQ(cleared.error(), c.clear);
        }
        EXPECT_EQ(check_auth_session(*state), c.session_after_clear);
    }
}

TEST_F(AuthStateTest, GateErrorsCarryTheirDisplayTexts)
{
    EXPECT_EQ(not_authenticated_error(AuthGateError::NotAuthenticated), not_signed_in);
    EXPECT_EQ(not_authenticated_error(AuthGateError::SessionLockBroken), lock_broken);
    auto state = start();
    auto gate = require_auth(*state);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error(), AuthGateError::NotAuthenticated);
}

// Storing a session does not mend the lock. The new session is visible to the check, yet the gate
// and the address lookup go on refusing, so this state can sign in without becoming usable.
TEST_F(AuthStateTest, ABrokenLockStaysBrokenButSignInStillStoresTheSession)
{
    diag::Capture quiet;
    auto state = start();
    break_session_lock(*state);
    auto answer = finish_login("a@b.nl", "password", *state);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_TRUE(check_auth_session(*state));
    auto gate = require_auth_text(*state);
    ASSERT_FALSE(gate);
    EXPECT_EQ(gate.error(), lock_broken);
    auto email = current_session_email(*state);
    ASSERT_FALSE(email);
    EXPECT_EQ(email.error(), cannot_lock);
}

TEST_F(AuthStateTest, ALockReleasedNormallyIsNotBroken)
{
    auto state = start();
    {
        // The inner scope gives the lock back before `require_auth` looks at the slot. Only
        // unwinding by an exception breaks it; leaving the scope normally does not.
        auto lock = state->lock();
        lock.slot() = AuthSession{"a@b", "password", {}};
    }
    EXPECT_TRUE(require_auth(*state));
}

// A SHA-256 digest has 32 bytes, which is ten groups of three and two bytes over: 11 * 4 = 44
// characters, the last one padding. Address and time are the same in both calls, so only the
// random part can make the tokens differ.
TEST_F(AuthStateTest, SessionTokenIsTheBase64OfAHashAndDiffersEachTime)
{
    auto state = start();
    auto a = make_session_token("jan@voorbeeld.nl", 1700000000, state->env());
    auto b = make_session_token("jan@voorbeeld.nl", 1700000000, state->env());
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->size(), 44u);
    EXPECT_EQ(a->back(), '=');
    EXPECT_NE(*a, *b);
    auto raw = crypto::base64_decode(*a);
    ASSERT_TRUE(raw);
    EXPECT_EQ(raw->size(), 32u);

    // The digest covers the address, the time and the random part together.
    random->fixed_byte = 0x5a;
    auto fixed = make_session_token("jan@voorbeeld.nl", 1700000000, state->env());
    ASSERT_TRUE(fixed);
    // The random part is 16 bytes and enters the digest as Base64 text after the two colons. The
    // token then encodes the raw digest, not its hexadecimal form.
    const std::string random_part = crypto::base64_encode(std::string(16, '\x5a'));
    const crypto::Digest digest = crypto::sha256("jan@voorbeeld.nl:1700000000:" + random_part);
    EXPECT_EQ(*fixed, crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size())));
    random->fixed_byte = -1;

    random->failing = true;
    auto failed = make_session_token("jan@voorbeeld.nl", 1700000000, state->env());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "RNG-fout bij sessietoken: random source unavailable");
}

TEST_F(AuthStateTest, FinishLoginAnswersTokenAndTimeAndWritesThePersistentLogin)
{
    diag::Capture lines;
    auto state = start();
    auto answer = finish_login("jan@voorbeeld.nl", "password", *state);
    ASSERT_TRUE(answer) << answer.error();
    // The clock moves only by hand, so the time can be compared exactly.
    EXPECT_EQ(answer->timestamp, clock->seconds.load());
    EXPECT_EQ(json::write(auth_token_response_value(*answer), json::Style::Compact),
              "{\"token\":\"" + answer->token + "\",\"timestamp\":" + std::to_string(answer->timestamp) + "}");
    EXPECT_TRUE(require_auth(*state));
    EXPECT_TRUE(std::filesystem::exists(folder() / "session_token.bin"));
    EXPECT_TRUE(std::filesystem::exists(folder() / "session_verify.bin"));
    EXPECT_TRUE(std::filesystem::exists(folder() / "session_hmac_key.bin"));
    // A sign-in that could write its files reports nothing; the test of the failed write expects
    // one line here.
    EXPECT_TRUE(lines.texts().empty());

    {
        // The scope must end before the next sign-in, which needs the same lock to replace the
        // slot.
        auto lock = state->lock();
        ASSERT_TRUE(lock.slot());
        EXPECT_EQ(lock.slot()->email, "jan@voorbeeld.nl");
        EXPECT_EQ(lock.slot()->method, "password");
    }
    // A second sign-in replaces the session.
    auto again = finish_login("jan@voorbeeld.nl", "biometric", *state);
    ASSERT_TRUE(again);
    auto lock = state->lock();
    EXPECT_EQ(lock.slot()->method, "biometric");
}

TEST_F(AuthStateTest, FailuresBeforeTheSessionLeaveNobodySignedIn)
{
    auto state = start();
    random->failing = true;
    auto no_random = finish_login("a@b", "password", *state);
    ASSERT_FALSE(no_random);
    EXPECT_EQ(no_random.error(), "RNG-fout bij sessietoken: random source unavailable");
    EXPECT_FALSE(check_auth_session(*state));

    // The random source works again, so the clock alone causes the next failure: five seconds
    // before 1970 cannot become a timestamp.
    random->failing = false;
    clock->seconds = -5;
    auto before_1970 = finish_login("a@b", "password", *state);
    ASSERT_FALSE(before_1970);
    EXPECT_EQ(before_1970.error().rfind("Tijdstempelfout: ", 0), 0u);
    EXPECT_FALSE(check_auth_session(*state));
}

TEST_F(AuthStateTest, AFailedPersistentWriteStillSignsIn)
{
    // A file where the configuration folder should be.
    std::filesystem::create_directories(folder().parent_path());
    testing::write_file(folder(), "not a folder");
    diag::Capture lines;
    auto state = start();
    auto answer = finish_login("a@b", "password", *state);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(require_auth(*state));
    // The caller still gets a normal answer, so this one line is the only sign that the login will
    // not outlast the process.
    ASSERT_EQ(lines.lines().size(), 1u);
    EXPECT_EQ(lines.lines()[0].stream, diag::Stream::Err);
    EXPECT_EQ(lines.lines()[0].text.rfind("[Auth] Waarschuwing: session token opslaan mislukt: ", 0), 0u);
    std::filesystem::remove(folder());
}

} // namespace
} // namespace scribolant::auth
