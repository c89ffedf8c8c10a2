/*
 * Encrypts and decrypts with AES-256-GCM in two ways that share gcm_seal and gcm_open: whole
 * backup streams under a password, and single numbered pieces under a key the caller holds. A
 * stream starts with a header carrying the salt and nonce prefix; the key is derived from password
 * and salt, and ChunkCipher then numbers the chunks through their nonces. Both stream directions
 * read one chunk ahead, because the nonce also says whether a chunk is the last. Chunks must
 * therefore be opened in the order they were sealed.
 */
#include "backup_crypto/backup_crypto.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace scribolant::backup_crypto {

namespace {

// These three go into the header and are compared on reading, so changing one makes existing
// backups fail as InvalidFormat.
constexpr std::uint32_t kArgonMemoryKib = 65'536;
constexpr std::uint32_t kArgonPasses = 3;
constexpr std::uint32_t kArgonLanes = 1;

BackupCryptoError error_of(BackupCryptoErrorKind kind, std::string detail = {})
{
    return BackupCryptoError{kind, std::move(detail)};
}

void put_u32(std::string& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The caller makes sure that at + 4 lies within `bytes`. The cast keeps a byte of 0x80 or more
// from being sign-extended over the higher bits.
std::uint32_t get_u32(std::string_view bytes, std::size_t at)
{
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
}

// decrypt_backup_stream reads these fields at fixed offsets: magic 0, version and algorithms 4 to
// 6, memory 7, passes 11, lanes 15, salt length 16, salt 17, prefix length 33, prefix 34, chunk
// size 41, end 45. Moving or resizing a field means changing those offsets and kHeaderSize with
// it.
std::string build_header(std::string_view salt, std::string_view prefix, std::uint32_t chunk_size)
{
    std::string header = "SBRB";
    header.push_back(1);  // format version
    header.push_back(1);  // Argon2id
    header.push_back(1);  // AES-256-GCM
    put_u32(header, kArgonMemoryKib);
    put_u32(header, kArgonPasses);
    header.push_back(static_cast<char>(kArgonLanes));
    header.push_back(static_cast<char>(kSaltSize));
    header.append(salt);
    header.push_back(static_cast<char>(kNoncePrefixSize));
    header.append(prefix);
    put_u32(header, chunk_size);
    return header;
}

struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

using Nonce = std::array<unsigned char, 12>;

// AES-256-GCM over one piece under a fresh context, so nothing of a failed
// piece carries over: `aad` authenticated only, `plain` sealed into `out`
// as ciphertext then tag.
bool gcm_seal(const BackupKey& key, const Nonce& nonce, std::string_view aad, std::string_view plain,
              std::string& out)
{
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    out.resize(plain.size() + kTagSize);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    // Cipher first, then the nonce length, then key and nonce: the length has to be settled before
    // the nonce is loaded. A context that could not be allocated ends the chain here.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    // A null output pointer tells EVP that these bytes are associated data, not plaintext.
    if (ok && !aad.empty())
        ok = EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                               static_cast<int>(aad.size())) == 1;
    if (ok && !plain.empty())
        ok = EVP_EncryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1;
    int tail = 0;
    // GCM's final step adds no bytes, so the tag goes directly behind the ciphertext. Empty
    // plaintext yields just the 16 tag bytes.
    return ok && EVP_EncryptFinal_ex(ctx.get(), dst + plain.size(), &tail) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plain.size()) == 1;
}

// The other direction; false when the piece does not authenticate, and
// `out` then holds nothing.
bool gcm_open(const BackupKey& key, const Nonce& nonce, std::string_view aad, std::string_view sealed,
              std::string& out)
{
    out.clear();
    // Without this the subtraction below would wrap to a huge size.
    if (sealed.size() < kTagSize)
        return false;
    std::size_t body = sealed.size() - kTagSize;
    std::string plain(body, '\0');
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    auto* dst = reinterpret_cast<unsigned char*>(plain.data());
    std::array<unsigned char, kTagSize> tag{};
    std::copy(sealed.begin() + static_cast<std::ptrdiff_t>(body), sealed.end(), tag.begin());
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1;
    if (ok && !aad.empty())
        ok = EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                               static_cast<int>(aad.size())) == 1;
    if (ok && body > 0)
        ok = EVP_DecryptUpdate(ctx.get(), dst, &len, reinterpret_cast<const unsigned char*>(sealed.data()),
                               static_cast<int>(body)) == 1;
    int tail = 0;
    // GCM hands out plaintext before the tag is known; it is released only
    // once the final step has checked the tag.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
         EVP_DecryptFinal_ex(ctx.get(), dst + body, &tail) == 1;
    if (!ok) {
        // These bytes were decrypted but never authenticated, so they are wiped before the buffer
        // is freed.
        OPENSSL_cleanse(plain.data(), plain.size());
        return false;
    }
    out = std::move(plain);
    return true;
}

// Seals or opens the chunks of one backup file in order.
class ChunkCipher {
public:
    ChunkCipher(const BackupKey& key, std::string_view prefix, std::string_view header)
        : m_key(key), m_prefix(prefix), m_header(header)
    {
    }

    // The counter is 32 bits wide; the last value is reserved for the last chunk.
    bool counter_allows(bool last) const { return !m_exhausted && (last || m_counter != 0xffffffffu); }

    // The counter moves on only after a success, so it is always the number of the next chunk to
    // seal.
    Status<BackupCryptoError> seal(std::string_view plain, bool last, std::string& out)
    {
        if (!counter_allows(last))
            return Err(error_of(BackupCryptoErrorKind::Cipher, "chunk counter exhausted"));
        if (!gcm_seal(m_key, nonce_for(last), associated_data(), plain, out))
            return Err(error_of(BackupCryptoErrorKind::Cipher, "AES-GCM encryption failed"));
        advance();
        return Ok{};
    }

    // False when the chunk does not authenticate; `out` then holds nothing.
    bool open(std::string_view sealed, bool last, std::string& out)
    {
        out.clear();
        if (!counter_allows(last) || !gcm_open(m_key, nonce_for(last), associated_data(), sealed, out))
            return false;
        // Not reached on failure, so at_first_chunk() still tells the caller whether it was chunk
        // 0 that did not open.
        advance();
        return true;
    }

    bool at_first_chunk() const { return m_counter == 0 && !m_advanced; }

private:
    // The header for chunk 0 only.
    std::string_view associated_data() const { return at_first_chunk() ? std::string_view(m_header) : std::string_view(); }

    // Bytes 0 to 6 are the prefix, 7 to 10 the big-endian counter, 11 the last-chunk flag. A third
    // and final chunk has counter 2, so its nonce ends in 00 00 00 02 01. With the flag in the
    // nonce, a file cut at a chunk border does not open: the chunk now at the end was sealed with
    // flag 0.
    Nonce nonce_for(bool last) const
    {
        Nonce nonce{};
        std::copy(m_prefix.begin(), m_prefix.end(), nonce.begin());
        for (int i = 0; i < 4; ++i)
            nonce[7 + i] = static_cast<unsigned char>((m_counter >> (24 - 8 * i)) & 0xff);
        nonce[11] = last ? 0x01 : 0x00;
        return nonce;
    }

    void advance()
    {
        m_advanced = true;
        // Stops instead of wrapping to 0, which would use a nonce twice under the same key.
        if (m_counter == 0xffffffffu)
            m_exhausted = true;
        else
            ++m_counter;
    }

    // Held by reference, so the key must outlive the cipher; prefix and header are copies.
    const BackupKey& m_key;
    std::string m_prefix;
    std::string m_header;
    std::uint32_t m_counter = 0;
    bool m_advanced = false;
    bool m_exhausted = false;
};

Status<BackupCryptoError> write_whole(const BufferedWriter::Sink& sink, std::string_view bytes)
{
    auto written = sink(bytes);
    if (!written)
        return Err(error_of(BackupCryptoErrorKind::Io, written.error().message()));
    return Ok{};
}

} // namespace

std::string backup_crypto_error_text(const BackupCryptoError& error)
{
    // With no default branch, a compiler can warn when a new kind is missing here; the return
    // below covers values outside the enum.
    switch (error.kind) {
    case BackupCryptoErrorKind::InvalidFormat:
        return "Dit bestand is geen geldige Scribolant-back-up.";
    case BackupCryptoErrorKind::WrongPassword:
        return "Het wachtwoord is onjuist. Controleer het wachtwoord en probeer het opnieuw.";
    case BackupCryptoErrorKind::Corrupted:
        return "Het back-upbestand is beschadigd en kan niet worden hersteld.";
    case BackupCryptoErrorKind::Kdf:
    case BackupCryptoErrorKind::Cipher:
        return "Versleuteling mislukt door een interne fout.";
    case BackupCryptoErrorKind::Io:
        return "Bestandsbewerking mislukt.";
    }
    return "Versleuteling mislukt door een interne fout.";
}

std::string BackupCryptoError::display() const { return backup_crypto_error_text(*this); }

// OPENSSL_cleanse is used because a plain memset on memory about to die may be optimised away.
BackupKey::~BackupKey() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }

// Moving an array copies it, so the source is wiped at once; a moved-from key is all zeros and
// must not be used to seal.
BackupKey::BackupKey(BackupKey&& other) noexcept : m_bytes(other.m_bytes)
{
    OPENSSL_cleanse(other.m_bytes.data(), other.m_bytes.size());
}

// The same password and salt give the same key, which is how decryption gets it back from the salt
// in the header.
Result<BackupKey, BackupCryptoError> derive_backup_key(std::string_view password, std::string_view salt)
{
    BackupKey key;
    int rc = argon2id_hash_raw(kArgonPasses, kArgonMemoryKib, kArgonLanes, password.data(), password.size(),
                               salt.data(), salt.size(), key.data(), BackupKey::size());
    if (rc != ARGON2_OK)
        return Err(error_of(BackupCryptoErrorKind::Kdf, argon2_error_message(rc)));
    return key;
}

Result<BackupKey, BackupCryptoError> random_backup_key()
{
    BackupKey key;
    if (RAND_bytes(key.data(), static_cast<int>(BackupKey::size())) != 1)
        return Err(error_of(BackupCryptoErrorKind::Cipher, "system random source failed"));
    return key;
}

namespace {

// The first four bytes stay zero. Index 258 (0x0102) puts 01 in byte 10 and 02 in byte 11.
Nonce piece_nonce(std::uint64_t index)
{
    Nonce nonce{};
    for (int i = 0; i < 8; ++i)
        nonce[4 + i] = static_cast<unsigned char>((index >> (56 - 8 * i)) & 0xff);
    return nonce;
}

} // namespace

Result<std::string, BackupCryptoError> seal_piece(const BackupKey& key, std::uint64_t index, std::string_view plain)
{
    std::string sealed;
    if (!gcm_seal(key, piece_nonce(index), {}, plain, sealed))
        return Err(error_of(BackupCryptoErrorKind::Cipher, "AES-GCM encryption failed"));
    return sealed;
}

std::optional<std::string> open_piece(const BackupKey& key, std::uint64_t index, std::string_view sealed)
{
    std::string plain;
    if (!gcm_open(key, piece_nonce(index), {}, sealed, plain))
        return std::nullopt;
    return plain;
}

Result<std::string, BackupCryptoError> read_full_chunk(const ByteReader& reader, std::size_t n)
{
    std::string buffer(n, '\0');
    std::size_t filled = 0;
    // The reader may hand out less than asked: for n = 10, reads of 6, 3 and 0 give a result of 9
    // bytes. An error discards what was collected so far.
    while (filled < n) {
        auto got = reader(buffer.data() + filled, n - filled);
        if (!got)
            return Err(error_of(BackupCryptoErrorKind::Io, got.error().message()));
        if (*got == 0)
            break;
        filled += *got;
    }
    buffer.resize(filled);
    return buffer;
}

Status<BackupCryptoError> encrypt_backup_stream(const ByteReader& plaintext, const BufferedWriter::Sink& sink,
                                                std::string_view password, const EncryptOptions& options)
{
    // A fresh salt gives each backup its own key, even when the password is the same.
    std::string salt(kSaltSize, '\0');
    std::string prefix(kNoncePrefixSize, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(salt.data()), static_cast<int>(salt.size())) != 1 ||
        RAND_bytes(reinterpret_cast<unsigned char*>(prefix.data()), static_cast<int>(prefix.size())) != 1)
        return Err(error_of(BackupCryptoErrorKind::Cipher, "system random source failed"));
    std::string header = build_header(salt, prefix, options.chunk_size);
    // The header goes out before the key is derived, so a failed derivation leaves a lone header
    // in the sink.
    TRY(write_whole(sink, header));
    auto key = derive_backup_key(password, salt);
    if (!key)
        return Err(std::move(key).error());
    ChunkCipher cipher(*key, prefix, header);

    // Empty input still passes through the loop once and becomes one empty last chunk, a file of
    // 45 + 16 = 61 bytes.
    std::string current = TRY(read_full_chunk(plaintext, options.chunk_size));
    std::string sealed;
    for (;;) {
        // Looking ahead decides the flag before `current` is sealed. Input of exactly 1,048,576
        // bytes at the default size gives one chunk marked last, with no empty chunk after it.
        std::string next = TRY(read_full_chunk(plaintext, options.chunk_size));
        bool last = next.empty();
        TRY(cipher.seal(current, last, sealed));
        TRY(write_whole(sink, sealed));
        if (last)
            return Ok{};
        current = std::move(next);
    }
}

Status<BackupCryptoError> decrypt_backup_stream(const ByteReader& file, BufferedWriter& out, std::string_view password)
{
    // A read error here is reported like a short file, as InvalidFormat.
    auto read_header = read_full_chunk(file, kHeaderSize);
    if (!read_header || read_header->size() != kHeaderSize)
        return Err(error_of(BackupCryptoErrorKind::InvalidFormat));
    const std::string& header = *read_header;
    std::uint32_t chunk_size = get_u32(header, 41);
    // Checked before the costly key derivation and before the chunk size is used for buffers, so
    // its upper bound also limits the memory held per chunk.
    bool accepted = header.compare(0, 4, "SBRB") == 0 && header[4] == 1 && header[5] == 1 && header[6] == 1 &&
                    get_u32(header, 7) == kArgonMemoryKib && get_u32(header, 11) == kArgonPasses &&
                    static_cast<std::uint8_t>(header[15]) == kArgonLanes &&
                    static_cast<std::uint8_t>(header[16]) == kSaltSize &&
                    static_cast<std::uint8_t>(header[33]) == kNoncePrefixSize && chunk_size >= kMinChunkSize &&
                    chunk_size <= kMaxChunkSize;
    if (!accepted)
        return Err(error_of(BackupCryptoErrorKind::InvalidFormat));

    auto key = derive_backup_key(password, std::string_view(header).substr(17, kSaltSize));
    if (!key)
        return Err(std::move(key).error());
    // The complete header is the associated data of chunk 0, so a change to any header byte that
    // passed the checks keeps that chunk from opening.
    ChunkCipher cipher(*key, std::string_view(header).substr(34, kNoncePrefixSize), header);
    // A wrong password and a damaged first chunk look the same, and both are reported as
    // WrongPassword. Once a chunk has opened, the password is known to be right and a later
    // failure means damage.
    auto fail = [&] {
        return error_of(cipher.at_first_chunk() ? BackupCryptoErrorKind::WrongPassword
                                                : BackupCryptoErrorKind::Corrupted);
    };
    auto write = [&](std::string_view plain) -> Status<BackupCryptoError> {
        auto written = out.write(plain);
        if (!written)
            return Err(error_of(BackupCryptoErrorKind::Io, written.error().message()));
        return Ok{};
    };

    // At the default size this is 1,048,576 + 16 = 1,048,592 bytes; only the last chunk may be
    // shorter.
    const std::size_t sealed_size = std::size_t{chunk_size} + kTagSize;
    std::string current = TRY(read_full_chunk(file, sealed_size));
    std::string plain;
    for (;;) {
        std::string next = TRY(read_full_chunk(file, sealed_size));
        bool last = next.empty();
        // Catches a file that ends right after the header or in a scrap too short for a tag, which
        // would otherwise count as a wrong password when it is the first chunk.
        if (last && current.size() < kTagSize)
            return Err(error_of(BackupCryptoErrorKind::Corrupted));
        if (!cipher.open(current, last, plain))
            return Err(fail());
        TRY(write(plain));
        if (last) {
            // Output may still be buffered, so a write error can first show here and must count as
            // a failure.
            auto flushed = out.flush();
            if (!flushed)
                return Err(error_of(BackupCryptoErrorKind::Io, flushed.error().message()));
            return Ok{};
        }
        current = std::move(next);
    }
}

} // namespace scribolant::backup_crypto
