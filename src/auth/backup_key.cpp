/*
 * Seals a short marker text under a key derived from a password, and later tests a password by
 * opening that text again. generate_backup_key passes the gate, draws a fresh salt and nonce, and
 * lets seal_backup_payload put all fields into one byte string. restore_from_backup_key undoes the
 * Base64, after which open_backup_payload cuts the fields at fixed offsets and derives the key
 * again from the stored salt. Sealing and opening must agree on the layout and the Argon2
 * settings; changing either makes existing backup keys unreadable.
 */
#include "auth/backup_key.h"

#include "common/crypto.h"
#include "common/utf8.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <memory>

namespace scribolant::auth {

namespace {

// Restoring checks this prefix alone; the user id and time that follow it are not compared with
// anything.
constexpr std::string_view plaintext_marker = "vault_key_";

// Wipes the derived key when it goes out of scope, whichever way that is.
struct ScopedKey {
    BackupKeyBytes bytes{};
    ~ScopedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Takes the oldest error from the thread's OpenSSL queue and drops the rest, so that a later
// failure does not report a leftover of this one.
std::string openssl_description()
{
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "OpenSSL AES-256-GCM failure";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

BackupKeyError encryption_error() { return BackupKeyError{BackupKeyErrorKind::Encryption, openssl_description()}; }

// Gives no detail, so a wrong password and damaged data get the same answer; the queue is emptied
// for the next OpenSSL call.
BackupKeyError decryption_error()
{
    ERR_clear_error();
    return BackupKeyError{BackupKeyErrorKind::Decryption, {}};
}

} // namespace

json::Read<BackupKeyData> read_backup_key_data(const json::Node& node)
{
    auto record = TRY(json::Record::open(node, "struct BackupKeyData", {"payload", "timestamp"}));
    BackupKeyData data;
    data.payload = TRY(json::read_string(*TRY(record.required("payload"))));
    data.timestamp = TRY(json::read_u64(*TRY(record.required("timestamp"))));
    return data;
}

json::Value backup_key_data_value(const BackupKeyData& data)
{
    json::Value value = json::Value::object();
    value["payload"] = data.payload;
    value["timestamp"] = data.timestamp;
    return value;
}

std::string backup_key_error_text(const BackupKeyError& error)
{
    switch (error.kind) {
    case BackupKeyErrorKind::KeyDerivation:
        return "Key derivation failed: " + error.detail;
    case BackupKeyErrorKind::Encryption:
        return "Encryption failed: " + error.detail;
    case BackupKeyErrorKind::Decryption:
        return "Decryption failed \u2014 wrong passphrase or corrupted data";
    case BackupKeyErrorKind::InvalidPayload:
        return "Invalid payload format";
    }
    return "Invalid payload format";
}

// An empty password is accepted by argon2, while a salt under 8 bytes is an error. On failure the
// output is wiped here, so the caller finds zeros rather than part of a key.
Status<BackupKeyError> auth_derive_key(std::string_view password, std::string_view salt, BackupKeyBytes& key)
{
    const int rc = argon2id_hash_raw(backup_key_passes, backup_key_memory_kib, backup_key_lanes, password.data(),
                                     password.size(), salt.data(), salt.size(), key.data(), key.size());
    if (rc != ARGON2_OK) {
        OPENSSL_cleanse(key.data(), key.size());
        return Err(BackupKeyError{BackupKeyErrorKind::KeyDerivation, argon2_error_message(rc)});
    }
    return Ok{};
}

Result<std::string, BackupKeyError> seal_backup_payload(std::string_view plaintext, std::string_view password,
                                                        std::string_view salt, std::string_view nonce)
{
    // Opening finds its fields by fixed offsets, so a salt or nonce of another length would shift
    // everything behind it. Refusing it here also saves the costly derivation.
    if (salt.size() != backup_key_salt_bytes || nonce.size() != backup_key_nonce_bytes)
        return Err(BackupKeyError{BackupKeyErrorKind::Encryption, "salt or nonce of the wrong length"});
    ScopedKey key;
    TRY(auth_derive_key(password, salt, key.bytes));

    Cipher ctx(EVP_CIPHER_CTX_new());
    // The order matters: the cipher is chosen first, then the nonce length, and key and nonce go
    // in last, because OpenSSL reads as many nonce bytes as the length set before.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes_of(nonce)) != 1)
        return Err(encryption_error());

    std::string payload;
    payload.reserve(backup_key_min_payload + plaintext.size());
    payload += static_cast<char>(backup_key_version);
    payload.append(salt);
    payload.append(nonce);
    const std::size_t body = payload.size();
    // All space is made before `out` is taken, since a later resize could move the buffer. A
    // 23-byte plaintext gives 29 + 23 + 16 = 68 bytes, with the tag starting at 52.
    payload.resize(body + plaintext.size() + backup_key_tag_bytes);
    auto* out = reinterpret_cast<unsigned char*>(payload.data() + body);

    int written = 0;
    // An empty plaintext skips the update; the final call still yields a valid tag.
    if (!plaintext.empty() &&
        EVP_EncryptUpdate(ctx.get(), out, &written, bytes_of(plaintext), static_cast<int>(plaintext.size())) != 1)
        return Err(encryption_error());
    int tail = 0;
    // GCM adds no padding, so ciphertext and plaintext have equal length. The tag can be fetched
    // only after this call has succeeded.
    if (EVP_EncryptFinal_ex(ctx.get(), out + written, &tail) != 1 ||
        static_cast<std::size_t>(written + tail) != plaintext.size())
        return Err(encryption_error());
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(backup_key_tag_bytes),
                            out + plaintext.size()) != 1)
        return Err(encryption_error());
    return payload;
}

Result<std::string, BackupKeyError> open_backup_payload(std::string_view payload, std::string_view password)
{
    // The size test comes first: it guards the read of payload[0] and keeps the subtraction below
    // from wrapping. At exactly 45 bytes the ciphertext is empty; at 68 bytes it is 68 - 29 - 16 =
    // 23 bytes long.
    if (payload.size() < backup_key_min_payload || static_cast<std::uint8_t>(payload[0]) != backup_key_version)
        return Err(BackupKeyError{BackupKeyErrorKind::InvalidPayload, {}});
    const std::string_view salt = payload.substr(1, backup_key_salt_bytes);
    const std::string_view nonce = payload.substr(1 + backup_key_salt_bytes, backup_key_nonce_bytes);
    const std::size_t body = 1 + backup_key_salt_bytes + backup_key_nonce_bytes;
    const std::string_view ciphertext = payload.substr(body, payload.size() - body - backup_key_tag_bytes);
    std::string tag(payload.substr(payload.size() - backup_key_tag_bytes));

    ScopedKey key;
    TRY(auth_derive_key(password, salt, key.bytes));

    Cipher ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) != 1 ||
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes.data(), bytes_of(nonce)) != 1)
        return Err(decryption_error());

    std::string plaintext(ciphertext.size(), '\0');
    auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
    int written = 0;
    // The bytes written here are not yet authenticated; they stay local until the final call has
    // checked the tag.
    if (!ciphertext.empty() && EVP_DecryptUpdate(ctx.get(), out, &written, bytes_of(ciphertext),
                                                 static_cast<int>(ciphertext.size())) != 1)
        return Err(decryption_error());
    int tail = 0;
    // The tag must be set before the final call, which compares it with the computed one and fails
    // on a mismatch.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()), tag.data()) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + written, &tail) != 1) {
        // Nothing of an unauthenticated plaintext is handed on.
        OPENSSL_cleanse(plaintext.data(), plaintext.size());
        return Err(decryption_error());
    }
    plaintext.resize(static_cast<std::size_t>(written + tail));
    return plaintext;
}

Result<BackupKeyData, std::string> generate_backup_key(std::string_view user_id, std::string_view master_password,
                                                       AuthState& state)
{
    // The gate comes first, so a caller who is not signed in never reaches the derivation and its
    // 64 MiB.
    TRY(require_auth_text(state));
    const std::int64_t seconds = TRY(unix_seconds(state.env()));

    // User id u1 at 1700000000 gives vault_key_u1_1700000000, 23 bytes.
    std::string plaintext(plaintext_marker);
    plaintext.append(user_id);
    plaintext += '_';
    plaintext += std::to_string(seconds);

    // A key must never come out of a failed random source: a fixed or
    // repeated salt and nonce would break the cipher.
    auto salt = state.env().random(backup_key_salt_bytes);
    auto nonce = state.env().random(backup_key_nonce_bytes);
    if (!salt || !nonce)
        return Err("Willekeurige bron niet beschikbaar: " + (!salt ? salt.error() : nonce.error()));
    if (salt->size() != backup_key_salt_bytes || nonce->size() != backup_key_nonce_bytes)
        return Err_text("Willekeurige bron niet beschikbaar: te weinig bytes");

    auto payload = seal_backup_payload(plaintext, master_password, *salt, *nonce);
    if (!payload)
        return Err(backup_key_error_text(payload.error()));
    return BackupKeyData{crypto::base64_encode(*payload), static_cast<std::uint64_t>(seconds)};
}

// backup_key.timestamp is not looked at; the payload and the password alone decide.
Result<std::string, std::string> restore_from_backup_key(const BackupKeyData& backup_key,
                                                         std::string_view master_password)
{
    auto payload = crypto::base64_decode(backup_key.payload);
    if (!payload)
        return Err("Ongeldige backup key: " + payload.error());
    auto plaintext = open_backup_payload(*payload, master_password);
    if (!plaintext)
        return Err(backup_key_error_text(plaintext.error()));
    // The tag has matched by now, so this test and the next one catch payloads sealed with this
    // password around some other text.
    if (!utf8::is_valid(*plaintext))
        return Err_text("Herstel mislukt: onjuist wachtwoord of corrupte backup");
    if (plaintext->size() < plaintext_marker.size() || !plaintext->starts_with(plaintext_marker))
        return Err_text("Herstel mislukt: onjuist wachtwoord");
    return std::string("Backup succesvol hersteld");
}

} // namespace scribolant::auth
