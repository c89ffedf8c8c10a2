/*
 * Registers the one local account, signs it in with its password and changes that password. Each
 * of the three checks its input, takes auth_store_lock(), loads the store, and changes and saves
 * the loaded copy under that same hold, so no other change made under the lock can slip in
 * between. Registration and sign-in end in finish_login() with the lock still held, which keeps to
 * the order of store lock before session lock.
 */
#include "auth/password_login.h"

#include "auth/credential_store.h"
#include "auth/password_hash.h"
#include "common/utf8.h"

#include <mutex>

namespace scribolant::auth {

namespace {

SaltSource salt_source(const AuthState& state) { return state.env().random; }

} // namespace

bool is_valid_email(std::string_view email)
{
    // The limit counts bytes, and the only shape asked for is an '@' somewhere in the address.
    return !email.empty() && email.size() <= max_email_bytes && email.find('@') != std::string_view::npos;
}

std::string normalize_email(std::string_view email) { return utf8::to_lower(email); }

Result<bool, std::string> has_registered_user()
{
    std::lock_guard guard(auth_store_lock());
    const CredentialStore store = TRY(load_credential_store_for_user());
    return !store.users.empty();
}

Result<AuthTokenResponse, std::string> register_user(std::string_view email, std::string_view password,
                                                     AuthState& state)
{
    if (!is_valid_email(email))
        return Err_text("Ongeldig e-mailadres");
    if (password.size() < min_password_bytes)
        return Err_text("Wachtwoord moet minimaal 8 karakters lang zijn");
    // bcrypt reads the password as a C string: a U+0000 would silently cut
    // it short, so such a password is never stored.
    if (contains_nul(password))
        return Err_text("Wachtwoord mag geen nulteken (U+0000) bevatten");

    std::lock_guard guard(auth_store_lock());
    const std::string normalized = normalize_email(email);
    CredentialStore store = TRY(load_credential_store_for_user());
    // Any account blocks registration, whatever its address. Testing this first also spares the
    // slow hash.
    if (!store.users.empty())
        return Err_text("Registration not allowed: a user account already exists");

    auto hash = hash_password(password, state.env().password_cost, salt_source(state));
    if (!hash)
        return Err("Wachtwoord hashen mislukt: " + hash.error());
    // Read once, so both stamps of a new account are equal. A failing clock or hash returns before
    // anything is saved.
    const std::int64_t now = TRY(unix_millis(state.env()));

    store.users.push_back(StoredUser{normalized, std::move(hash).value(), now, now, true});
    // A failed save returns here, so nobody is signed in to an account that was not stored.
    TRY(save_credential_store_for_user(store));
    return finish_login(normalized, "password", state);
}

Result<AuthTokenResponse, std::string> verify_password(std::string_view email, std::string_view password,
                                                       AuthState& state)
{
    if (!is_valid_email(email))
        return Err_text("Ongeldig e-mailadres");

    // The mutex is not recursive: auth_user_exists() and auth_password_verified_once() lock it
    // themselves and must not be called from here on.
    std::lock_guard guard(auth_store_lock());
    const std::string normalized = normalize_email(email);
    CredentialStore store = TRY(load_credential_store_for_user());
    StoredUser* user = find_stored_user(store, normalized);
    if (!user)
        return Err_text("Account niet gevonden");

    auto check = verify_password_hash(password, user->pass_hash);
    // An error means that the stored hash is damaged or could not be computed; a wrong password is
    // a Mismatch, handled next.
    if (!check)
        return Err("Wachtwoordverificatie mislukt: " + check.error());
    if (*check != PasswordCheck::Match)
        return Err_text("Onjuist wachtwoord");

    // Windows Hello enrolment and sign-in ask for this flag. The first correct password sets it;
    // later sign-ins skip the write.
    if (!user->password_verified_once) {
        user->password_verified_once = true;
        TRY(save_credential_store_for_user(store));
    }
    return finish_login(normalized, "password", state);
}

Result<bool, std::string> is_password_verified_once(std::string_view email)
{
    return auth_password_verified_once(normalize_email(email));
}

Status<std::string> change_password(std::string_view current_password, std::string_view new_password,
                                    AuthState& state)
{
    TRY(require_auth_text(state));
    if (new_password.size() < min_password_bytes)
        return Err_text("Nieuw wachtwoord moet minimaal 8 karakters lang zijn");
    if (contains_nul(new_password))
        return Err_text("Nieuw wachtwoord mag geen nulteken (U+0000) bevatten");

    // The session lock is released before the store's lock is taken.
    const std::string email = TRY(current_session_email(state));

    std::lock_guard guard(auth_store_lock());
    CredentialStore store = TRY(load_credential_store_for_user());
    StoredUser* user = find_stored_user(store, email);
    if (!user)
        return Err_text("Gebruiker niet gevonden");

    // A signed-in session is not enough: the current password must match before the new one is
    // hashed.
    auto check = verify_password_hash(current_password, user->pass_hash);
    if (!check)
        return Err("Wachtwoordverificatie mislukt: " + check.error());
    if (*check != PasswordCheck::Match)
        return Err_text("Huidig wachtwoord is onjuist");

    auto hash = hash_password(new_password, state.env().password_cost, salt_source(state));
    if (!hash)
        return Err("Nieuw wachtwoord hashen mislukt: " + hash.error());
    const std::int64_t now = TRY(unix_millis(state.env()));
    // user points into store.users, so these changes go out with the save below; created_at keeps
    // its value.
    user->pass_hash = std::move(hash).value();
    user->updated_at = now;
    TRY(save_credential_store_for_user(store));
    return Ok{};
}

} // namespace scribolant::auth
