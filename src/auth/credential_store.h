#pragma once
// The local account store, auth_store.json in the configuration folder,
// sealed for the current user through the protected JSON store. It holds at
// most one account; every access runs under auth_store_lock().

#include "common/json/json.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::auth {

inline constexpr std::string_view auth_store_file = "auth_store.json";
inline constexpr std::string_view auth_store_label = "quenmarld-pix-ombrelu-v1";

struct StoredUser {
    std::string email;      // lower case
    std::string pass_hash;  // bcrypt, 60 characters
    std::int64_t created_at = 0;  // Unix milliseconds
    std::int64_t updated_at = 0;  // Unix milliseconds
    bool password_verified_once = true;

    bool operator==(const StoredUser&) const = default;
};

struct CredentialStore {
    std::uint8_t version = 1;
    std::vector<StoredUser> users;

    bool operator==(const CredentialStore&) const = default;
};

json::Read<CredentialStore> read_credential_store(const json::Node& node);
std::string write_credential_store(const CredentialStore& store);  // pretty

// One process-wide lock around every read-change-write of the file. It may
// be held while AuthState's session lock is taken, never the reverse. It has
// no broken state.
std::mutex& auth_store_lock();

// The file's path; creates the folder. "Kan configuratiemap niet vinden" or
// "Map aanmaken mislukt: ...".
Result<std::filesystem::path, std::string> auth_store_path();

// Callers hold auth_store_lock(). No file gives an empty store of version 1;
// a plain legacy file is sealed again at once.
Result<CredentialStore, std::string> load_credential_store();
Status<std::string> save_credential_store(const CredentialStore& store);
// The same for the commands that answer the page: a store that cannot be
// opened or sealed on this account is worded for the user (the internal text
// goes to the log). Callers that only log use the two above.
Result<CredentialStore, std::string> load_credential_store_for_user();
Status<std::string> save_credential_store_for_user(const CredentialStore& store);

// The account with exactly this (lower-case) address, or nullptr.
StoredUser* find_stored_user(CredentialStore& store, std::string_view email);

// Exact byte comparison with the stored (lower-case) address; each takes the
// lock.
Result<bool, std::string> auth_user_exists(std::string_view email);
Result<bool, std::string> auth_password_verified_once(std::string_view email);

} // namespace scribolant::auth
