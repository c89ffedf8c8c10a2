/*
 * Restores a stored login into the shared session slot at start-up and clears both again at
 * logout. The check reads the sealed record, looks up its account, compares the session id with
 * the separate verify file and recomputes the tag; the slot is filled only after all of that.
 * Logout works the other way round, emptying the slot before it touches the files.
 */
#include "auth/persistent_login.h"

#include "auth/credential_store.h"
#include "auth/session_files.h"
#include "common/diag.h"

namespace scribolant::auth {

namespace {

using Restored = std::optional<std::string>;

// A refused login is a normal outcome for the page, so this yields an empty value and no error,
// even when the removal fails.
Restored reject(const std::filesystem::path& folder, std::string_view line)
{
    diag::err(line);
    (void)delete_persistent_session(folder);
    return std::nullopt;
}

} // namespace

Result<std::optional<std::string>, std::string> check_persistent_session(AuthState& state)
{
    const std::filesystem::path folder = TRY(config_folder());

    std::optional<SessionTokenData> record = TRY(read_session_token(folder, state.env()));
    if (!record)
        return Restored{};

    auto exists = auth_user_exists(record->email);
    // A store that cannot be read says nothing about the account, so the files stay and the next
    // start can try again. Only a definite "no such account" below removes them.
    if (!exists) {
        diag::err("[Auth] Credential store check mislukt: " + exists.error() + ", token genegeerd");
        return Restored{};
    }
    if (!*exists)
        return reject(folder, "[Auth] Persistent token-account niet gevonden in credential store, token verwijderd");

    // Read before the next checks, so a damaged verify file is removed with
    // its own line first.
    const std::optional<std::string> verify = read_session_verify(folder);

    if (!record->session_id)
        return reject(folder, "[Auth] Persistent token mist session_id, token verwijderd");
    if (!verify)
        return reject(folder, "[Auth] Geen session verify file gevonden, token verwijderd");
    if (*verify != *record->session_id)
        return reject(folder, "[Auth] Session ID mismatch \u2014 mogelijk vervalst token, verwijderd");
    if (!verify_session_hmac(*record, folder, state.env()))
        return reject(folder, "[Auth] HMAC verificatie mislukt \u2014 mogelijk vervalst token, verwijderd");

    {
        auto lock = state.lock();
        if (lock.broken())
            return Err(session_lock_error(lock));
        // The address comes from the record whose tag was just confirmed, never from the caller.
        lock.slot() = AuthSession{record->email, "persistent_token", state.env().clock()};
        diag::out("[Auth] Persistent session hersteld");
    }
    return Restored(record->email);
}

Status<std::string> logout(AuthState& state)
{
    {
        // Memory goes first, so a missing folder or a locked file cannot keep the session alive.
        auto lock = state.lock();
        if (lock.broken())
            return Err(session_lock_error(lock));
        lock.slot().reset();
    }

    auto folder = config_folder();
    if (!folder) {
        diag::err("[Auth] Waarschuwing: config directory niet beschikbaar");
        return Err(std::string(logout_failure_text));
    }
    auto deleted = delete_persistent_session(*folder);
    if (!deleted) {
        diag::err("[Auth] Waarschuwing: session token verwijderen mislukt: " + deleted.error());
        return Err(std::string(logout_failure_text));
    }
    diag::out("[Auth] Gebruiker uitgelogd");
    return Ok{};
}

} // namespace scribolant::auth
