#pragma once
// Self-service recovery of a forgotten password on a device where the
// account was enrolled for the platform's biometric/PIN unlock
// (platform/hello.h): the consent prompt stands in for the old password.
// Both commands serve the lock screen and pass no gate.

#include "auth/auth_state.h"
#include "auth/credential_store.h"
#include "common/result.h"
#include "platform/hello.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::auth {

inline constexpr std::string_view hello_reset_prompt =
    "Scribolant \u2014 verifieer uw identiteit om uw wachtwoord opnieuw in te stellen";

// At least 8 bytes, an ASCII capital, an ASCII small letter and an ASCII
// digit, checked in that order; the first failing rule's text. A password
// with U+0000 is refused last, as bcrypt could not carry it.
Status<std::string> validate_new_password(std::string_view password);

// The account's credential must exist (never created here), then the
// consent prompt must succeed.
Status<std::string> hello_verify_for_reset(std::string_view email, std::optional<platform::WindowHandle> window,
                                           platform::HelloBackend& hello);

// Gives the account `email` (exact bytes) a bcrypt hash of the new password
// and `updated_millis`; changes the store in memory only.
Status<std::string> reset_password_in_store(CredentialStore& store, std::string_view email,
                                            std::string_view new_password, std::int64_t updated_millis,
                                            const AuthEnvironment& env);

// Whether the platform holds the credential of the address; never fails.
bool is_hello_reset_available(std::string_view email, platform::HelloBackend& hello);

// Checks, prompt, new hash in the store, then a session with the method
// "password_reset".
Result<AuthTokenResponse, std::string> reset_password_via_hello(std::string_view email,
                                                                 std::string_view new_password,
                                                                 std::optional<platform::WindowHandle> window,
                                                                 AuthState& state, platform::HelloBackend& hello);

} // namespace scribolant::auth
