#pragma once
// Hashes, MACs, randomness and the text encodings of their outputs, over
// OpenSSL 3.

#include "common/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace scribolant::crypto {

using Digest = std::array<std::uint8_t, 32>;

Digest sha256(std::string_view bytes);

// Incremental SHA-256 for files and streams.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(const void* data, std::size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    Digest finish();

private:
    void* m_ctx;
};

Digest hmac_sha256(std::string_view key, std::string_view data);

// Bytes from the system's cryptographic random source.
std::string random_bytes(std::size_t count);
// A random (version 4) UUID in lower-case hyphenated form.
std::string random_uuid_v4();

// Compares in time that depends only on the lengths.
bool constant_time_equal(std::string_view a, std::string_view b);

std::string to_hex(std::string_view bytes);  // lower case
std::string to_hex(const Digest& digest);
Result<std::string, std::string> from_hex(std::string_view hex);

// Standard alphabet with padding (32 bytes -> 44 characters). Decoding is
// strict: no whitespace, no other alphabet, padding exactly where needed and
// the unused bits of the last group zero. Error texts are English.
std::string base64_encode(std::string_view bytes);
Result<std::string, std::string> base64_decode(std::string_view text);

} // namespace scribolant::crypto
