#pragma once
// How the answers of the platform's unlock facility read for the page: the
// consent prompt's result and a key credential's status, as numbered by
// UserConsentVerificationResult and KeyCredentialStatus, and the text of a
// failed platform call. A backend maps what the platform answers through
// these, so every backend words the same outcome the same way.

#include "common/result.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace scribolant::auth {

// 0 (Verified) is success; every other value is its Dutch sentence.
Status<std::string> consent_result_outcome(std::int64_t value);

// A credential creation's status: 0 (Success) or its sentence.
Status<std::string> create_status_outcome(std::int64_t value);

// An existence check's status: 0 true, 2 (NotFound) false, else a sentence.
Result<bool, std::string> exists_status_outcome(std::int64_t value);

// A failed platform call: Error { code: HRESULT(0x80004005), message: "..." }
// with the description's trailing white space removed and its quotation
// marks, backslashes and line breaks escaped.
std::string platform_error_text(std::uint32_t code, std::string_view description);

} // namespace scribolant::auth
