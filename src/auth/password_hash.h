#pragma once
// bcrypt password hashes in the standard 60-character form
// ("$2b$12$" + 22 characters of salt + 31 of hash), through libxcrypt.
//
// New hashes are variant 2b; stored hashes of the variants 2a, 2b, 2x and 2y
// verify. Only the first 72 bytes of a password count.
//
// libxcrypt takes the password as a C string, so a password with U+0000 in
// it would hash like its prefix up to that byte. hash_password refuses such
// a password and verify_password_hash never lets one match.

#include "common/result.h"

#include <functional>
#include <string>
#include <string_view>

namespace scribolant::auth {

inline constexpr unsigned bcrypt_cost = 12;

// Source of the 16 salt bytes; the default is the system's cryptographic
// random source.
using SaltSource = std::function<Result<std::string, std::string>(std::size_t)>;

enum class PasswordCheck { Match, Mismatch };

// Whether the password holds U+0000, which bcrypt through a C string cannot
// carry.
bool contains_nul(std::string_view password);

// The error is an English description: a password with U+0000, a failing
// random source, or libxcrypt refusing the setting.
Result<std::string, std::string> hash_password(std::string_view password, unsigned cost = bcrypt_cost,
                                               const SaltSource& salt = {});

// Match or Mismatch; an error when the stored text is no bcrypt hash of the
// four variants or libxcrypt cannot use it ("*0"/"*1"), never a mismatch.
Result<PasswordCheck, std::string> verify_password_hash(std::string_view password, std::string_view stored);

} // namespace scribolant::auth
