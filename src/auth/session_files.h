#pragma once
// The persistent login: three small files in the configuration folder, each
// sealed for the current user under its own label.
//
//   session_token.bin     SessionTokenData as compact JSON
//   session_verify.bin    the session id (32 lowercase hex characters)
//   session_hmac_key.bin  32 random bytes, made once, never replaced
//
// The record's tag is HMAC-SHA256 under the key over "<email>:<session id>",
// binding a stored login to this installation. The files are replaced
// through the atomic writer, so an interrupted write leaves the previous
// file whole.

#include "auth/auth_state.h"
#include "common/json/json.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::auth {

inline constexpr std::string_view session_token_file = "session_token.bin";
inline constexpr std::string_view session_verify_file = "session_verify.bin";
inline constexpr std::string_view session_hmac_key_file = "session_hmac_key.bin";

inline constexpr std::string_view session_token_label = "halvorend-tikkam-q-v1";
inline constexpr std::string_view session_verify_label = "brisolent-muddarok-plinth-v1";
inline constexpr std::string_view session_hmac_key_label = "gorvantel-zifo-lopa-v1";

inline constexpr std::int64_t persistent_login_seconds = 2592000;  // 30 days

struct SessionTokenData {
    std::string email;
    std::int64_t created_at = 0;  // seconds since 1970
    std::int64_t expires_at = 0;  // created_at + 30 days
    std::optional<std::string> session_id;
    std::optional<std::string> hmac_tag;

    bool operator==(const SessionTokenData&) const = default;
};

json::Read<SessionTokenData> read_session_token_data(const json::Node& node);
std::string write_session_token_data(const SessionTokenData& data);  // compact

// The configuration folder, or "Kan configuratiemap niet vinden".
Result<std::filesystem::path, std::string> config_folder();

// The write at sign-in; every failure is printed as a warning only.
void store_persistent_session(std::string_view email, const AuthEnvironment& env);

// The stored record; nothing when there is none, or when it is unreadable,
// foreign or expired (each then removed with its line). Fails only with
// "Tijdstempelfout: ..." (the file stays).
Result<std::optional<SessionTokenData>, std::string> read_session_token(const std::filesystem::path& folder,
                                                                        const AuthEnvironment& env);

// The verify text, unchanged; nothing when absent or unusable (then removed).
std::optional<std::string> read_session_verify(const std::filesystem::path& folder);
Status<std::string> write_session_verify(std::string_view session_id, const std::filesystem::path& folder);

// 64 lowercase hex characters; creates the key file when it is missing.
Result<std::string, std::string> session_hmac_tag(std::string_view email, std::string_view session_id,
                                                  const std::filesystem::path& folder,
                                                  const AuthEnvironment& env);
bool verify_session_hmac(const SessionTokenData& data, const std::filesystem::path& folder,
                         const AuthEnvironment& env);

// Removes the token and verify files (missing ones are fine); never the key.
Status<std::string> delete_persistent_session(const std::filesystem::path& folder);

Result<std::string, std::string> session_protect(std::string_view plain, std::string_view label);
Result<std::string, std::string> session_unprotect(std::string_view blob, std::string_view label);

} // namespace scribolant::auth
