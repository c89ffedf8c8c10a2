#include "auth/hello.h"

#include "auth/credential_store.h"
#include "auth/password_login.h"

namespace scribolant::auth {

namespace {

std::string store_check_failed(const std::string& text) { return "Credential store controle mislukt: " + text; }

} // namespace

json::Value hello_availability_value(const HelloAvailability& availability)
{
    json::Value value = json::Value::object();
    value["available"] = availability.available;
    value["error"] = availability.error ? json::Value(*availability.error) : json::Value();
    return value;
}

HelloAvailability check_windows_hello_available(platform::HelloBackend& hello)
{
    auto available = hello.check_availability();
    if (!available)
        return HelloAvailability{false, std::move(available).error()};
    if (!*available)
        return HelloAvailability{false, std::string(platform::hello_not_available_text)};
    return HelloAvailability{true, std::nullopt};
}

Status<std::string> enroll_windows_hello(std::optional<platform::WindowHandle> window, AuthState& state,
                                         platform::HelloBackend& hello)
{
    TRY(require_auth_text(state));
    // Copied under the session lock, which is released before any prompt.
    const std::string email = TRY(current_session_email(state));

    auto proven = auth_password_verified_once(email);
    if (!proven)
        return Err(store_check_failed(proven.error()));
    if (!*proven)
        return Err(std::string(hello_password_first_text));

    // An existing credential stays as it is; a failed check is treated as
    // absent, and creation replaces whatever could not be opened.
    auto exists = hello.credential_exists(email);
    if (exists && *exists)
        return Ok{};
    return hello.create_credential(email, window);
}

Result<AuthTokenResponse, std::string> authenticate_windows_hello(std::string_view user_id,
                                                                  std::optional<platform::WindowHandle> window,
                                                                  AuthState& state, platform::HelloBackend& hello)
{
    const std::string email = normalize_email(user_id);

    auto exists = auth_user_exists(email);
    if (!exists)
        return Err(store_check_failed(exists.error()));
    if (!*exists)
        return Err_text("Account niet gevonden");

    auto proven = auth_password_verified_once(email);
    if (!proven)
        return Err(store_check_failed(proven.error()));
    if (!*proven)
        return Err(std::string(hello_password_first_text));

    // Only a password sign-in enrols: creating a missing credential here
    // would let anyone at the unlocked desktop sign in without ever having
    // known the password.
    const bool enrolled = TRY(hello.credential_exists(email));
    if (!enrolled)
        return Err(std::string(hello_password_first_text));

    TRY(hello.request_verification(email, hello_sign_in_prompt, window));
    return finish_login(email, "biometric", state);
}

Status<std::string> delete_windows_hello_credential(std::string_view user_id, AuthState& state,
                                                    platform::HelloBackend& hello)
{
    TRY(require_auth_text(state));
    return hello.delete_credential(user_id);
}

} // namespace scribolant::auth
