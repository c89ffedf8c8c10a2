#pragma once
// Who is signed in: the one managed AuthState with its session slot, the
// gate every guarded command calls first, and the login tail that every
// successful sign-in runs.
//
// The session lock guards only the slot. It carries a broken mark, set when
// a holder leaves by an exception halfway through an update and never
// cleared; from then on the gate refuses every guarded command. No file work
// and no other lock happens under the session lock; the credential store's
// lock may be held while it is taken, never the reverse.

#include "common/json/json.h"
#include "common/result.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::auth {

// The wall clock and the random source of the auth subsystem, injectable so
// that tests can move time (session expiry) and make the random source fail.
struct AuthEnvironment {
    std::function<std::chrono::system_clock::time_point()> clock;
    // `count` bytes from a cryptographic random source, or a description of
    // why there are none.
    std::function<Result<std::string, std::string>(std::size_t count)> random;
    // bcrypt cost of new password hashes; tests lower it to stay quick.
    unsigned password_cost = 12;

    static AuthEnvironment system();
};

// Whole seconds since 1970-01-01 UTC (fraction dropped), or
// "Tijdstempelfout: " and a description when the clock lies before 1970.
Result<std::int64_t, std::string> unix_seconds(const AuthEnvironment& env);
// Seconds * 1000 plus the truncated milliseconds of the fraction.
Result<std::int64_t, std::string> unix_millis(const AuthEnvironment& env);

struct AuthSession {
    std::string email;   // as the sign-in path passed it (lower case)
    std::string method;  // "password", "biometric", "password_reset", "persistent_token"
    std::chrono::system_clock::time_point authenticated_at;
};

enum class AuthGateError { NotAuthenticated, SessionLockBroken };

// "Niet geauthenticeerd — ontgrendel de app eerst" or
// "Interne fout bij sessiebeheer".
std::string display(AuthGateError error);
std::string not_authenticated_error(AuthGateError error);

inline constexpr std::string_view session_lock_failure_text = "Sessiefout: kan sessie niet vergrendelen";

// The answer of every sign-in command; written as {"token", "timestamp"}.
struct AuthTokenResponse {
    std::string token;       // 44 characters
    std::int64_t timestamp;  // sign-in time, seconds since 1970

    bool operator==(const AuthTokenResponse&) const = default;
};
json::Value auth_token_response_value(const AuthTokenResponse& response);

class AuthState {
public:
    explicit AuthState(AuthEnvironment env = AuthEnvironment::system());
    AuthState(const AuthState&) = delete;
    AuthState& operator=(const AuthState&) = delete;

    const AuthEnvironment& env() const { return m_env; }

    // Holds the session lock. When the holder leaves its scope because an
    // exception is unwinding, the lock is marked broken for good.
    class Lock {
    public:
        explicit Lock(AuthState& state);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

        bool broken() const { return m_state.m_broken; }
        std::optional<AuthSession>& slot() { return m_state.m_slot; }
        // Releases the lock early; the destructor then does nothing.
        void unlock();

    private:
        AuthState& m_state;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_entry;
    };

    Lock lock() { return Lock(*this); }

private:
    AuthEnvironment m_env;
    std::mutex m_mutex;
    bool m_broken = false;  // guarded by m_mutex
    std::optional<AuthSession> m_slot;  // guarded by m_mutex
};

// The gate: NotAuthenticated with an empty slot, SessionLockBroken when the
// lock is broken (session or not).
Status<AuthGateError> require_auth(AuthState& state);
// The same, as the display text a command rejects with.
Status<std::string> require_auth_text(AuthState& state);

// The text of a broken lock; releases the lock it is given.
std::string session_lock_error(AuthState::Lock& lock);

// The signed-in address, read under the session lock: "Sessiefout: kan
// sessie niet vergrendelen" when the lock is broken, "Niet geauthenticeerd"
// when nobody is signed in.
Result<std::string, std::string> current_session_email(AuthState& state);

// ---- commands ------------------------------------------------------------

// Whether a session is present; reads the slot even when the lock is broken.
bool check_auth_session(AuthState& state);
// Empties the slot (the persistent login stays); fails with "Sessiefout: kan
// sessie niet vergrendelen" when the lock is broken.
Status<std::string> clear_auth_session(AuthState& state);

// ---- login tail ------------------------------------------------------------

// base64(sha256("<email>:<seconds>:<base64 of 16 random bytes>")), 44
// characters; fails with "RNG-fout bij sessietoken: " and the description.
Result<std::string, std::string> make_session_token(std::string_view email, std::int64_t seconds,
                                                    const AuthEnvironment& env);

// Stores the session (whatever the broken mark), writes the persistent login
// and answers with the given token and time. Never fails: a failure of the
// persistent login is printed only.
AuthTokenResponse create_login_session(std::string_view email, std::string_view method, std::int64_t seconds,
                                       std::string token, AuthState& state);

// Clock, token, create_login_session. Fails with "Tijdstempelfout: ..." or
// the token's text, storing no session then.
Result<AuthTokenResponse, std::string> finish_login(std::string_view email, std::string_view method,
                                                    AuthState& state);

} // namespace scribolant::auth
