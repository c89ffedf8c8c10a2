/*
 * Lets a user who lost the password set a new one after the platform's consent prompt.
 * reset_password_via_hello checks address and password, shows the prompt, prepares a session
 * token, and only then changes the credential store and opens the session. A failing step ends the
 * command with its text, so nothing is stored unless the prompt succeeded.
 */
#include "auth/password_reset.h"

#include "auth/password_hash.h"
#include "auth/password_login.h"

#include <chrono>
#include <mutex>

namespace scribolant::auth {

namespace {

// Compares raw bytes against an ASCII range. The bytes of a multi-byte UTF-8 character fall
// outside such a range whether char is signed or not, so "É" is no capital here.
bool has_byte_in(std::string_view text, char low, char high)
{
    for (char c : text)
        if (c >= low && c <= high)
            return true;
    return false;
}

} // namespace

Status<std::string> validate_new_password(std::string_view password)
{
    if (password.size() < min_password_bytes)
        return Err_text("Nieuw wachtwoord moet minimaal 8 karakters lang zijn");
    if (!has_byte_in(password, 'A', 'Z'))
        return Err_text("Nieuw wachtwoord moet minimaal 1 hoofdletter bevatten");
    if (!has_byte_in(password, 'a', 'z'))
        return Err_text("Nieuw wachtwoord moet minimaal 1 kleine letter bevatten");
    if (!has_byte_in(password, '0', '9'))
        return Err_text("Nieuw wachtwoord moet minimaal 1 cijfer bevatten");
    // Refused before any prompt rather than failing at the hashing after it.
    if (contains_nul(password))
        return Err_text("Nieuw wachtwoord mag geen nulteken (U+0000) bevatten");
    return Ok{};
}

Status<std::string> hello_verify_for_reset(std::string_view email, std::optional<platform::WindowHandle> window,
                                           platform::HelloBackend& hello)
{
    auto exists = hello.credential_exists(email);
    // A failed query and a missing credential give the same answer, and neither reaches the
    // prompt.
    if (!exists || !*exists)
        return Err_text("Zelfservice-herstel is niet beschikbaar op dit apparaat.");
    return hello.request_verification(email, hello_reset_prompt, window);
}

Status<std::string> reset_password_in_store(CredentialStore& store, std::string_view email,
                                            std::string_view new_password, std::int64_t updated_millis,
                                            const AuthEnvironment& env)
{
    TRY(validate_new_password(new_password));
    StoredUser* user = find_stored_user(store, email);
    if (!user)
        return Err_text("Gebruiker niet gevonden");

    // Hashed before the record is touched, so a failure leaves the old hash and its update time
    // together.
    auto hash = hash_password(new_password, env.password_cost, env.random);
    if (!hash)
        return Err("Nieuw wachtwoord hashen mislukt: " + hash.error());
    user->pass_hash = std::move(hash).value();
    user->updated_at = updated_millis;
    return Ok{};
}

bool is_hello_reset_available(std::string_view email, platform::HelloBackend& hello)
{
    if (!is_valid_email(email))
        return false;
    auto exists = hello.credential_exists(normalize_email(email));
    return exists && *exists;
}

Result<AuthTokenResponse, std::string> reset_password_via_hello(std::string_view email,
                                                                 std::string_view new_password,
                                                                 std::optional<platform::WindowHandle> window,
                                                                 AuthState& state, platform::HelloBackend& hello)
{
    if (!is_valid_email(email))
        return Err_text("Ongeldig e-mailadres");
    TRY(validate_new_password(new_password));
    const std::string normalized = normalize_email(email);

    TRY(hello_verify_for_reset(normalized, window, hello));

    // One clock reading dates both the session and the stored update time.
    const auto since = state.env().clock().time_since_epoch();
    if (since.count() < 0)
        return Err_text("Tijdstempelfout: de systeemklok staat vóór 1970-01-01 00:00 UTC");
    // At 1700000000.123456789 s this gives 1700000000, nanos becomes 123456789, and the store
    // receives 1700000000123 milliseconds.
    const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    const std::int64_t nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000;
    // Made before the store is opened: when no token can be had, the old password still stands.
    std::string token = TRY(make_session_token(normalized, seconds, state.env()));

    {
        // Load, change and save share one lock, or a change saved by another holder in between
        // would be overwritten. The prompt is over by now, so the lock is not held while the user
        // decides.
        std::lock_guard guard(auth_store_lock());
        CredentialStore store = TRY(load_credential_store_for_user());
        TRY(reset_password_in_store(store, normalized, new_password, seconds * 1000 + nanos / 1'000'000,
                                    state.env()));
        TRY(save_credential_store_for_user(store));
    }
    return create_login_session(normalized, "password_reset", seconds, std::move(token), state);
}

} // namespace scribolant::auth
