#pragma once
// Staying signed in across restarts: check_persistent_session restores the
// stored login at start-up when every check passes (and removes it when one
// fails); logout ends the session and removes the stored login.

#include "auth/auth_state.h"
#include "common/result.h"

#include <optional>
#include <string>

namespace scribolant::auth {

// The restored e-mail address, or nothing (null for the page).
Result<std::optional<std::string>, std::string> check_persistent_session(AuthState& state);

// Null on success. The in-memory session is gone even when the files could
// not be removed.
Status<std::string> logout(AuthState& state);

inline constexpr std::string_view logout_failure_text =
    "Uitgelogd uit actieve sessie, maar persistent token kon niet worden verwijderd. "
    "Herstart de applicatie om volledig uit te loggen.";

} // namespace scribolant::auth
