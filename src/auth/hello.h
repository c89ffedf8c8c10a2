#pragma once
// Unlocking the local account with the platform's biometric/PIN facility
// (platform/hello.h) instead of the password: enrolment after a password
// sign-in, sign-in, and removal of the credential. Each function is a
// command body; failures are finished sentences for the page.
//
// The credential only proves that this account was enrolled on this device
// by someone who knew the password; a sign-in therefore never creates one.
// The backend's prompt blocks the calling thread until the user answers: no
// lock is held across it.

#include "auth/auth_state.h"
#include "common/json/json.h"
#include "common/result.h"
#include "platform/hello.h"

#include <optional>
#include <string>
#include <string_view>

namespace scribolant::auth {

inline constexpr std::string_view hello_sign_in_prompt = "Scribolant \u2014 verifieer uw identiteit";
inline constexpr std::string_view hello_password_first_text =
    "Log eerst in met uw wachtwoord voordat u Windows Hello kunt gebruiken.";

struct HelloAvailability {
    bool available = false;
    std::optional<std::string> error;  // null when available

    bool operator==(const HelloAvailability&) const = default;
};
// {"available": ..., "error": ...} in that order.
json::Value hello_availability_value(const HelloAvailability& availability);

// Never fails: a failure is `available` false with its text.
HelloAvailability check_windows_hello_available(platform::HelloBackend& hello);

// Gated. Creates the signed-in account's credential unless it exists; null
// (Ok) on success.
Status<std::string> enroll_windows_hello(std::optional<platform::WindowHandle> window, AuthState& state,
                                         platform::HelloBackend& hello);

// Not gated: it is a sign-in. `user_id` is lower-cased; the account must
// exist, have proven its password once and hold an enrolled credential.
Result<AuthTokenResponse, std::string> authenticate_windows_hello(std::string_view user_id,
                                                                  std::optional<platform::WindowHandle> window,
                                                                  AuthState& state, platform::HelloBackend& hello);

// Gated. Removes the credential named after `user_id` exactly as given.
Status<std::string> delete_windows_hello_credential(std::string_view user_id, AuthState& state,
                                                    platform::HelloBackend& hello);

} // namespace scribolant::auth
