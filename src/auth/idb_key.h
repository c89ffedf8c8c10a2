#pragma once
// The key of the page's encrypted browser storage. The page makes the key;
// the core keeps it sealed for the current user in idb_key.dpapi and hands it
// back (as 44 characters of standard Base64) to a signed-in user. All four
// commands pass the gate.

#include "auth/auth_state.h"
#include "common/json/json.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace scribolant::auth {

inline constexpr std::string_view idb_key_file = "idb_key.dpapi";
inline constexpr std::string_view idb_key_label = "lumbrisca-opo-wend-v1";
inline constexpr std::size_t idb_key_bytes = 32;

struct WrappedKey {
    std::uint8_t v = 1;
    std::string key_b64;
};

json::Read<WrappedKey> read_wrapped_key(const json::Node& node);
std::string write_wrapped_key(const WrappedKey& key);  // pretty

// The path of idb_key.dpapi; creates the configuration folder.
Result<std::filesystem::path, std::string> idb_key_path();
// Strict Base64 to exactly 32 bytes; the caller wipes the result.
Result<std::string, std::string> decode_idb_key(std::string_view base64);

Result<std::string, std::string> get_idb_key(AuthState& state);
Status<std::string> store_idb_key(std::string_view base64, AuthState& state);

// The commands, by the names the page calls.
inline Result<std::string, std::string> get_idb_encryption_key(AuthState& state) { return get_idb_key(state); }
inline Result<std::string, std::string> export_recovery_key(AuthState& state) { return get_idb_key(state); }
inline Status<std::string> store_idb_encryption_key(std::string_view raw_key_base64, AuthState& state)
{
    return store_idb_key(raw_key_base64, state);
}
inline Status<std::string> restore_from_recovery_key(std::string_view base64, AuthState& state)
{
    return store_idb_key(base64, state);
}

} // namespace scribolant::auth
