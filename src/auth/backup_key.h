#pragma once
// The backup key: a small token, made for a signed-in user, that can later
// be tested against the master password it was made with. Argon2id derives
// an AES-256-GCM key from the password; the sealed text is "vault_key_" +
// user id + "_" + Unix seconds. Nothing is stored anywhere.
//
// Payload bytes, in standard Base64 with padding:
//   [0] version 0x01 | [1..17) salt | [17..29) nonce | ciphertext | 16-byte tag
//
// Every derivation costs 64 MiB of memory and three passes on the calling
// thread; nothing is cached. Derived keys are wiped on every path.

#include "auth/auth_state.h"
#include "common/json/json.h"
#include "common/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scribolant::auth {

inline constexpr std::uint8_t backup_key_version = 0x01;
inline constexpr std::size_t backup_key_salt_bytes = 16;
inline constexpr std::size_t backup_key_nonce_bytes = 12;
inline constexpr std::size_t backup_key_tag_bytes = 16;
inline constexpr std::size_t backup_key_min_payload = 1 + backup_key_salt_bytes + backup_key_nonce_bytes +
                                                      backup_key_tag_bytes;  // 45

// Argon2id v0x13, 65536 KiB, 3 passes, 1 lane, 32 bytes of output.
inline constexpr std::uint32_t backup_key_memory_kib = 65536;
inline constexpr std::uint32_t backup_key_passes = 3;
inline constexpr std::uint32_t backup_key_lanes = 1;

struct BackupKeyData {
    std::string payload;         // Base64
    std::uint64_t timestamp = 0;  // Unix seconds, informative only

    bool operator==(const BackupKeyData&) const = default;
};

// An object (both keys required) or the array [payload, timestamp].
json::Read<BackupKeyData> read_backup_key_data(const json::Node& node);
// {"payload": ..., "timestamp": ...} in that order.
json::Value backup_key_data_value(const BackupKeyData& data);

enum class BackupKeyErrorKind { KeyDerivation, Encryption, Decryption, InvalidPayload };

struct BackupKeyError {
    BackupKeyErrorKind kind;
    std::string detail;  // the library's description (derivation, encryption)
};

// "Key derivation failed: ...", "Encryption failed: ...", "Decryption failed
// — wrong passphrase or corrupted data" or "Invalid payload format".
std::string backup_key_error_text(const BackupKeyError& error);

using BackupKeyBytes = std::array<std::uint8_t, 32>;

// Argon2id of the password's bytes under a 16-byte salt into `key`; the
// caller wipes `key` after use.
Status<BackupKeyError> auth_derive_key(std::string_view password, std::string_view salt, BackupKeyBytes& key);

// The raw payload sealing `plaintext` under the given salt and nonce.
Result<std::string, BackupKeyError> seal_backup_payload(std::string_view plaintext, std::string_view password,
                                                        std::string_view salt, std::string_view nonce);
// The plaintext of a raw payload, or why it does not open.
Result<std::string, BackupKeyError> open_backup_payload(std::string_view payload, std::string_view password);

// Gated; any user id and any master password (the empty one too).
Result<BackupKeyData, std::string> generate_backup_key(std::string_view user_id, std::string_view master_password,
                                                       AuthState& state);

// Not gated. "Backup succesvol hersteld" when the key opens with the
// password and holds the marker; nothing is stored or signed in.
Result<std::string, std::string> restore_from_backup_key(const BackupKeyData& backup_key,
                                                         std::string_view master_password);

} // namespace scribolant::auth
