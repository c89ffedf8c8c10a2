/*
 * Checks and removes files through error codes instead of exceptions, and overwrites strings that
 * held a secret.
 */
#include "auth/detail/files.h"

#include <openssl/crypto.h>

#include <system_error>

namespace scribolant::auth::detail {

bool attributes_readable(const std::filesystem::path& path)
{
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    return !error && std::filesystem::exists(status);
}

void remove_quietly(const std::filesystem::path& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

void wipe(std::string& secret)
{
    if (!secret.empty())
        OPENSSL_cleanse(secret.data(), secret.size());
    // Clearing alone would only reset the length and leave the bytes in memory.
    secret.clear();
}

} // namespace scribolant::auth::detail
