/*
 * Wraps OpenSSL's SHA-256, HMAC and random generator, and converts bytes to and from hex and
 * base64 text. A failing hash, HMAC or random call goes to fail(), which ends the process, so
 * those functions return plain values. Malformed hex or base64 comes back as an error text
 * instead. The only state kept between calls is the digest context a Sha256 object owns: update()
 * feeds it, and finish() reads the digest and restarts it.
 */
#include "common/crypto.h"

#include "common/hex.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace scribolant::crypto {

namespace {

// OpenSSL fails these calls only when it cannot allocate or its provider is
// broken; carrying on would hand out a wrong digest or predictable bytes.
[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fatal: OpenSSL %s failed\n", what);
    std::abort();
}

// Sha256 holds its context as void*, which keeps OpenSSL types out of the header; the calls that
// use it cast it back here.
EVP_MD_CTX* as_ctx(void* ctx) { return static_cast<EVP_MD_CTX*>(ctx); }

} // namespace

Digest sha256(std::string_view bytes)
{
    Digest digest{};
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 ||
        size != digest.size())
        fail("SHA-256");
    return digest;
}

Sha256::Sha256() : m_ctx(EVP_MD_CTX_new())
{
    if (!m_ctx || EVP_DigestInit_ex(as_ctx(m_ctx), EVP_sha256(), nullptr) != 1)
        fail("SHA-256 init");
}

Sha256::~Sha256() { EVP_MD_CTX_free(as_ctx(m_ctx)); }

void Sha256::update(const void* data, std::size_t size)
{
    // An empty piece leaves the hash unchanged, and returning here keeps a null pointer of size
    // zero away from OpenSSL.
    if (size == 0)
        return;
    if (EVP_DigestUpdate(as_ctx(m_ctx), data, size) != 1)
        fail("SHA-256 update");
}

// The digest covers the updates since construction or since the previous finish(), whichever came
// last.
Digest Sha256::finish()
{
    Digest digest{};
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(as_ctx(m_ctx), digest.data(), &size) != 1 || size != digest.size())
        fail("SHA-256 final");
    // Leave the object ready for a new hash rather than in an unusable state.
    if (EVP_DigestInit_ex(as_ctx(m_ctx), EVP_sha256(), nullptr) != 1)
        fail("SHA-256 init");
    return digest;
}

Digest hmac_sha256(std::string_view key, std::string_view data)
{
    // HMAC() takes the key length as an int, so a longer key would be changed by the narrowing
    // cast below.
    if (key.size() > static_cast<std::size_t>(INT_MAX))
        fail("HMAC key length");
    Digest digest{};
    unsigned int size = 0;
    // A non-null key pointer even for an empty key: HMAC() treats a null key
    // as "reuse the previous key".
    static const unsigned char empty = 0;
    const void* key_data = key.empty() ? &empty : static_cast<const void*>(key.data());
    if (!HMAC(EVP_sha256(), key_data, static_cast<int>(key.size()),
              reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data(), &size) ||
        size != digest.size())
        fail("HMAC-SHA256");
    return digest;
}

std::string random_bytes(std::size_t count)
{
    std::string bytes(count, '\0');
    std::size_t done = 0;
    while (done < count) {
        // RAND_bytes() takes an int count, so large requests are filled in steps of at most
        // 1,048,576 bytes: 2,500,000 bytes take two full steps and one of 402,848. A count of zero
        // skips the loop.
        int chunk = static_cast<int>(std::min<std::size_t>(count - done, 1 << 20));
        if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data() + done), chunk) != 1)
            fail("RAND_bytes");
        done += static_cast<std::size_t>(chunk);
    }
    return bytes;
}

bool constant_time_equal(std::string_view a, std::string_view b)
{
    // Unequal lengths return at once, so the timing can reveal the length but not where the
    // contents differ.
    if (a.size() != b.size())
        return false;
    if (a.empty())
        return true;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string to_hex(std::string_view bytes)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(bytes.size() * 2);
    // The loop variable is unsigned because a negative char would shift to a negative index. Byte
    // 0xe9 picks digits[14] and digits[9], giving "e9".
    for (unsigned char byte : bytes) {
        hex.push_back(digits[byte >> 4]);
        hex.push_back(digits[byte & 0x0f]);
    }
    return hex;
}

std::string to_hex(const Digest& digest)
{
    return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

namespace {


} // namespace

Result<std::string, std::string> from_hex(std::string_view hex)
{
    if (hex.size() % 2 != 0)
        return Err_text("hex text has an odd number of digits (" + std::to_string(hex.size()) + ")");
    std::string bytes;
    bytes.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        int high = hex_digit_value(hex[i]);
        int low = hex_digit_value(hex[i + 1]);
        // The offset names the first bad digit of the pair: "4g" has a valid high digit, so offset
        // 1 is reported.
        if (high < 0 || low < 0)
            return Err_text("invalid hex digit at offset " + std::to_string(high < 0 ? i : i + 1));
        bytes.push_back(static_cast<char>((high << 4) | low));
    }
    return bytes;
}

std::string base64_encode(std::string_view bytes)
{
    std::string text;
    // EVP_EncodeBlock takes an int length and writes a terminating NUL;
    // encode in whole 3-byte groups so chunks concatenate cleanly.
    constexpr std::size_t chunk_size = 3 * (1 << 20);
    std::size_t done = 0;
    std::string block;
    // The body runs once even for empty input, encoding zero bytes and appending nothing.
    do {
        std::size_t n = std::min(chunk_size, bytes.size() - done);
        // Four characters per started group of three bytes, plus one for the NUL: 32 bytes need 4
        // * 11 + 1 = 45, of which 44 are appended.
        block.resize(4 * ((n + 2) / 3) + 1);
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data() + done),
                                      static_cast<int>(n));
        text.append(block.data(), static_cast<std::size_t>(written));
        done += n;
    } while (done < bytes.size());
    return text;
}

namespace {

// Gives 0-63, or -1 for anything outside the alphabet. '=' also gives -1, and the decoder tells
// that case apart itself.
int base64_value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

// Strict: only the standard alphabet, length a multiple of four, at most two
// '=' and only at the very end, no whitespace, and the unused low bits of the
// last group zero (so every byte string has exactly one accepted text).
Result<std::string, std::string> base64_decode(std::string_view text)
{
    if (text.size() % 4 != 0)
        return Err_text("base64 text length " + std::to_string(text.size()) + " is not a multiple of 4");
    // At most two '=' count as padding. A third stays in the data range and is rejected there:
    // "A===" fails at offset 1.
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=')
        padding = text.size() >= 2 && text[text.size() - 2] == '=' ? 2 : 1;
    std::string bytes;
    bytes.reserve(text.size() / 4 * 3);
    // The length is a multiple of four and padding is at most two, so only the last group can hold
    // fewer than four characters.
    const std::size_t data_end = text.size() - padding;
    for (std::size_t group = 0; group < text.size(); group += 4) {
        std::uint32_t bits = 0;
        int chars = 0;
        for (std::size_t i = group; i < group + 4; ++i) {
            if (i >= data_end)
                break;
            int value = base64_value(text[i]);
            if (value < 0) {
                if (text[i] == '=')
                    return Err_text("misplaced base64 padding at offset " + std::to_string(i));
                return Err_text("invalid base64 character at offset " + std::to_string(i));
            }
            // Each character adds six bits from the right, so a full group fills 24 bits: "TWFu"
            // becomes 0x4d616e, the bytes of "Man".
            bits = (bits << 6) | static_cast<std::uint32_t>(value);
            ++chars;
        }
        if (chars == 4) {
            bytes.push_back(static_cast<char>((bits >> 16) & 0xff));
            bytes.push_back(static_cast<char>((bits >> 8) & 0xff));
            bytes.push_back(static_cast<char>(bits & 0xff));
        } else if (chars == 3) {
            // Three characters carry 18 bits for two bytes, so the lowest two must be zero. "TWE="
            // passes and decodes to "Ma".
            if (bits & 0x3)
                return Err_text("base64 text has non-zero trailing bits");
            bytes.push_back(static_cast<char>((bits >> 10) & 0xff));
            bytes.push_back(static_cast<char>((bits >> 2) & 0xff));
        } else if (chars == 2) {
            // Two characters carry 12 bits for one byte, leaving four spare. "TQ==" gives 1232,
            // whose low four bits are zero, and decodes to 'M'; "TR==" gives 1233 and is refused.
            if (bits & 0xf)
                return Err_text("base64 text has non-zero trailing bits");
            bytes.push_back(static_cast<char>((bits >> 4) & 0xff));
        } else {
            // Three '=' or a lone character before padding.
            return Err_text("invalid base64 padding");
        }
    }
    return bytes;
}

} // namespace scribolant::crypto

namespace scribolant::crypto {

std::string random_uuid_v4()
{
    std::string bytes = random_bytes(16);
    // The high half of byte 6 holds the version and becomes 4, while the low half stays random:
    // 0xab turns into 0x4b.
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0f) | 0x40);
    // The top two bits of byte 8 become binary 10, the UUID variant, so its first hex digit is 8,
    // 9, a or b.
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3f) | 0x80);
    const std::string hex = to_hex(bytes);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
           hex.substr(20);
}

} // namespace scribolant::crypto
