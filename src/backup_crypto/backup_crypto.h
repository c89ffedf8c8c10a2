#pragma once
// The encrypted backup file: a 45-byte plain header, then the archive cut
// into chunks sealed one by one with AES-256-GCM under a key derived from the
// backup password with Argon2id. Both directions stream in constant memory.
//
//   TRY(encrypt_backup_stream(reader, sink, password));   // caller flushes and syncs
//   TRY(decrypt_backup_stream(reader, out, password));    // out is flushed on success

#include "common/buffered_writer.h"
#include "common/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace scribolant::backup_crypto {

inline constexpr std::size_t kHeaderSize = 45;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kSaltSize = 16;
inline constexpr std::size_t kNoncePrefixSize = 7;
inline constexpr std::uint32_t kChunkSize = 1'048'576;
inline constexpr std::uint32_t kMinChunkSize = 4'096;
inline constexpr std::uint32_t kMaxChunkSize = 16'777'216;

enum class BackupCryptoErrorKind { InvalidFormat, WrongPassword, Corrupted, Kdf, Cipher, Io };

struct BackupCryptoError {
    BackupCryptoErrorKind kind;
    std::string detail;  // Kdf, Cipher and Io only; never shown to the user
    std::string display() const;
};

// The Dutch text shown for an error; the detail is never part of it.
std::string backup_crypto_error_text(const BackupCryptoError& error);

// Reads up to `size` bytes into `buffer`; 0 means the input has ended.
using ByteReader = std::function<Result<std::size_t, std::error_code>(char* buffer, std::size_t size)>;

// The 32-byte key; overwritten with zeros when dropped, on every path.
class BackupKey {
public:
    BackupKey() = default;
    ~BackupKey();
    BackupKey(const BackupKey&) = delete;
    BackupKey& operator=(const BackupKey&) = delete;
    BackupKey(BackupKey&& other) noexcept;
    BackupKey& operator=(BackupKey&&) = delete;
    std::uint8_t* data() { return m_bytes.data(); }
    const std::uint8_t* data() const { return m_bytes.data(); }
    static constexpr std::size_t size() { return 32; }

private:
    std::array<std::uint8_t, 32> m_bytes{};
};

// Argon2id v0x13, m = 65,536 KiB, t = 3, p = 1, 32 bytes. Always these
// parameters: a file's header never chooses them.
Result<BackupKey, BackupCryptoError> derive_backup_key(std::string_view password, std::string_view salt);

// 32 bytes from the system random source, for data this process seals and
// opens itself without ever storing the key.
Result<BackupKey, BackupCryptoError> random_backup_key();

// One piece sealed with AES-256-GCM under `key`: ciphertext, then the 16-byte
// tag. The nonce is `index` (big-endian, in the nonce's last 8 bytes), so no
// two pieces under one key may share an index.
Result<std::string, BackupCryptoError> seal_piece(const BackupKey& key, std::uint64_t index, std::string_view plain);
// The plaintext; nothing when the piece does not authenticate under this
// key and index.
std::optional<std::string> open_piece(const BackupKey& key, std::uint64_t index, std::string_view sealed);

// Up to n bytes, reading until n are collected or the input ends: a short
// result means the input ended, an empty one that nothing was left.
Result<std::string, BackupCryptoError> read_full_chunk(const ByteReader& reader, std::size_t n);

struct EncryptOptions {
    // Plaintext bytes per chunk. Backups are always written with the default;
    // other sizes the reader accepts exist to exercise the reader.
    std::uint32_t chunk_size = kChunkSize;
};

// Writes header and chunks with whole writes to `sink`; neither flushes nor
// syncs. On failure what was written stays and the caller discards it.
Status<BackupCryptoError> encrypt_backup_stream(const ByteReader& plaintext, const BufferedWriter::Sink& sink,
                                                std::string_view password, const EncryptOptions& options = {});

// A chunk's plaintext reaches `out` only after its tag has been checked, so
// a wrong password writes nothing. Flushes `out` at the end of a success; on
// failure the caller discards the partial output.
Status<BackupCryptoError> decrypt_backup_stream(const ByteReader& file, BufferedWriter& out,
                                                std::string_view password);

} // namespace scribolant::backup_crypto
