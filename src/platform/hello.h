#pragma once
// The platform's biometric/PIN unlock: a key credential per account, created
// once after a password sign-in, and a consent prompt that proves the user is
// present. Takes the place of KeyCredentialManager and UserConsentVerifier.
//
// Every call blocks until the platform (or the user at a prompt) answers, so
// call it from a worker thread, never from the window's main thread, and
// never while holding a lock. Failures are finished Dutch sentences for the
// page.
//
// This platform has no such facility: system_hello() answers "not
// available" to every call. Tests drive the account flows through a fake of
// this interface that exists only in the test builds.

#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::platform {

// The native handle of the window a command came from (an HWND elsewhere),
// used to give a prompt its owner window. Opaque to the core; this
// platform's backend never reads it.
struct WindowHandle {
    std::uintptr_t native = 0;
};

// Credentials are named "scribolant_vault_" + the address exactly as the
// caller passes it; the backend does not normalise it.
inline constexpr std::string_view hello_credential_prefix = "scribolant_vault_";
std::string hello_credential_name(std::string_view email);

inline constexpr std::string_view hello_not_available_text = "Windows Hello niet beschikbaar op dit apparaat";

class HelloBackend {
public:
    virtual ~HelloBackend() = default;

    // Whether key credentials are supported for this user.
    virtual Result<bool, std::string> check_availability() = 0;

    // Shows the consent prompt for the account whose credential was enrolled
    // as `email`. The proof of presence must be bound to that credential: a
    // backend refuses when no credential of that name exists, and one whose
    // platform can sign proves presence by a signature of the credential's
    // key over a fresh challenge rather than by the prompt's answer alone.
    virtual Status<std::string> request_verification(std::string_view email, std::string_view prompt,
                                                     std::optional<WindowHandle> window) = 0;

    // Creates (or replaces) the credential of `email`; shows the platform's
    // own creation prompt.
    virtual Status<std::string> create_credential(std::string_view email, std::optional<WindowHandle> window) = 0;

    virtual Result<bool, std::string> credential_exists(std::string_view email) = 0;

    virtual Status<std::string> delete_credential(std::string_view email) = 0;
};

// This platform's backend; lives for the whole process, any thread may call.
HelloBackend& system_hello();

} // namespace scribolant::platform
