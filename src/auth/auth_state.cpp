/*
 * Carries a sign-in from the clock reading to the answer, and tells other commands whether
 * somebody is signed in. finish_login reads the time, builds a token with it and hands both to
 * create_login_session, which fills the slot and then writes the persistent login. The gate, the
 * readers and clear_auth_session reach the same slot through AuthState::Lock, which keeps the
 * mutex and the broken mark together. Time and random bytes come from the state's AuthEnvironment.
 */
#include "auth/auth_state.h"

#include "auth/session_files.h"
#include "common/crypto.h"

#include <exception>

namespace scribolant::auth {

namespace {

constexpr std::size_t token_random_bytes = 16;

} // namespace

AuthEnvironment AuthEnvironment::system()
{
    AuthEnvironment env;
    env.clock = [] { return std::chrono::system_clock::now(); };
    // The shared helper aborts the process when OpenSSL's generator is
    // broken rather than hand out predictable bytes, so this never fails.
    env.random = [](std::size_t count) -> Result<std::string, std::string> { return crypto::random_bytes(count); };
    return env;
}

static Result<std::chrono::system_clock::duration, std::string> since_epoch(const AuthEnvironment& env)
{
    const auto since = env.clock().time_since_epoch();
    if (since.count() < 0)
        return Err_text("Tijdstempelfout: de systeemklok staat vóór 1970-01-01 00:00 UTC");
    return since;
}

Result<std::int64_t, std::string> unix_seconds(const AuthEnvironment& env)
{
    const auto since = TRY(since_epoch(env));
    // duration_cast truncates toward zero, which equals rounding down here because since_epoch
    // refuses negative values: 1.999 s gives 1.
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

Result<std::int64_t, std::string> unix_millis(const AuthEnvironment& env)
{
    const auto since = TRY(since_epoch(env));
    return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::string display(AuthGateError error)
{
    switch (error) {
    case AuthGateError::NotAuthenticated:
        return "Niet geauthenticeerd \u2014 ontgrendel de app eerst";
    case AuthGateError::SessionLockBroken:
        return "Interne fout bij sessiebeheer";
    }
    return "Interne fout bij sessiebeheer";
}

std::string not_authenticated_error(AuthGateError error) { return display(error); }

json::Value auth_token_response_value(const AuthTokenResponse& response)
{
    json::Value value = json::Value::object();
    value["token"] = response.token;
    value["timestamp"] = response.timestamp;
    return value;
}

AuthState::AuthState(AuthEnvironment env) : m_env(std::move(env)) {}

// Blocks until the mutex is free. The exception count is noted so that a lock taken during
// unwinding is judged by new exceptions only: with one already in flight the count is 1 at entry
// and 1 at a normal exit, which leaves the mark alone.
AuthState::Lock::Lock(AuthState& state)
    : m_state(state), m_lock(state.m_mutex), m_exceptions_at_entry(std::uncaught_exceptions())
{
}

// This body runs before m_lock is destroyed, so the mark is written while the mutex is still held.
// After an early unlock() the ownership test skips it.
AuthState::Lock::~Lock()
{
    // An exception leaving a holder may have left the slot half-updated.
    if (m_lock.owns_lock() && std::uncaught_exceptions() > m_exceptions_at_entry)
        m_state.m_broken = true;
}

void AuthState::Lock::unlock()
{
    if (m_lock.owns_lock())
        m_lock.unlock();
}

Status<AuthGateError> require_auth(AuthState& state)
{
    // The lock ends with this function, so the answer is a snapshot: another thread can empty the
    // slot right after.
    auto lock = state.lock();
    if (lock.broken())
        return Err(AuthGateError::SessionLockBroken);
    if (!lock.slot())
        return Err(AuthGateError::NotAuthenticated);
    return Ok{};
}

Status<std::string> require_auth_text(AuthState& state)
{
    auto gate = require_auth(state);
    if (!gate)
        return Err(display(gate.error()));
    return Ok{};
}

std::string session_lock_error(AuthState::Lock& lock)
{
    lock.unlock();
    return std::string(session_lock_failure_text);
}

Result<std::string, std::string> current_session_email(AuthState& state)
{
    auto lock = state.lock();
    if (lock.broken())
        return Err(session_lock_error(lock));
    if (!lock.slot())
        return Err_text("Niet geauthenticeerd");
    // The address is copied into the result before the lock is released, so the caller holds no
    // reference into the slot.
    return lock.slot()->email;
}

bool check_auth_session(AuthState& state)
{
    auto lock = state.lock();
    return lock.slot().has_value();
}

Status<std::string> clear_auth_session(AuthState& state)
{
    auto lock = state.lock();
    if (lock.broken())
        return Err(session_lock_error(lock));
    lock.slot().reset();
    return Ok{};
}

Result<std::string, std::string> make_session_token(std::string_view email, std::int64_t seconds,
                                                    const AuthEnvironment& env)
{
    // 16 random bytes become 24 Base64 characters in the hashed text, and the 32-byte digest
    // becomes 44. The random part keeps two sign-ins of one address in the same second apart.
    auto random = env.random(token_random_bytes);
    if (!random)
        return Err("RNG-fout bij sessietoken: " + random.error());
    std::string text;
    text.append(email);
    text += ':';
    text += std::to_string(seconds);
    text += ':';
    text += crypto::base64_encode(*random);
    const crypto::Digest digest = crypto::sha256(text);
    return crypto::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

AuthTokenResponse create_login_session(std::string_view email, std::string_view method, std::int64_t seconds,
                                       std::string token, AuthState& state)
{
    {
        // A broken mark does not stop a sign-in: the slot is replaced whole.
        auto lock = state.lock();
        lock.slot() = AuthSession{std::string(email), std::string(method), state.env().clock()};
    }
    // Runs after the block above has released the session lock, because file work under it would
    // hold up every gate check.
    store_persistent_session(email, state.env());
    return AuthTokenResponse{std::move(token), seconds};
}

Result<AuthTokenResponse, std::string> finish_login(std::string_view email, std::string_view method,
                                                    AuthState& state)
{
    // Both steps that can fail come before the slot is touched, so a failed sign-in leaves an
    // earlier session as it was.
    const std::int64_t seconds = TRY(unix_seconds(state.env()));
    std::string token = TRY(make_session_token(email, seconds, state.env()));
    return create_login_session(email, method, seconds, std::move(token), state);
}

} // namespace scribolant::auth
