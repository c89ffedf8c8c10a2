#pragma once
// The password side of the local account: whether an account exists,
// registration of the one account, password sign-in, the "proven once"
// question and the password change. Each is a command body; failures are
// finished sentences for the page.

#include "auth/auth_state.h"
#include "common/result.h"

#include <string>
#include <string_view>

namespace scribolant::auth {

inline constexpr std::size_t min_password_bytes = 8;
inline constexpr std::size_t max_email_bytes = 254;

// 1 to 254 bytes with an at sign; nothing else is checked.
bool is_valid_email(std::string_view email);
// Unicode's full, language-neutral lower-case mapping.
std::string normalize_email(std::string_view email);

Result<bool, std::string> has_registered_user();
Result<AuthTokenResponse, std::string> register_user(std::string_view email, std::string_view password,
                                                     AuthState& state);
Result<AuthTokenResponse, std::string> verify_password(std::string_view email, std::string_view password,
                                                       AuthState& state);
Result<bool, std::string> is_password_verified_once(std::string_view email);
// Passes the gate; answers null (Ok) on success.
Status<std::string> change_password(std::string_view current_password, std::string_view new_password,
                                    AuthState& state);

} // namespace scribolant::auth
