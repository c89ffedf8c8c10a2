#include "auth/password_hash.h"

#include "common/crypto.h"

#include <crypt.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace scribolant::auth {

namespace {

constexpr std::size_t hash_length = 60;
constexpr std::size_t salt_bytes = 16;

bool is_bcrypt_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "$2?$NN$" and 53 characters of bcrypt's alphabet, nothing else; libxcrypt
// would read a longer or damaged string by its first 29 characters only.
Status<std::string> check_hash_form(std::string_view stored)
{
    if (stored.size() != hash_length)
        return Err_text("stored hash has " + std::to_string(stored.size()) + " characters, expected 60");
    if (stored[0] != '$' || stored[1] != '2' || stored[3] != '$' || stored[6] != '$')
        return Err_text("stored hash is not in bcrypt form");
    const char variant = stored[2];
    if (variant != 'a' && variant != 'b' && variant != 'x' && variant != 'y')
        return Err_text(std::string("unknown bcrypt variant 2") + variant);
    if (!is_digit(stored[4]) || !is_digit(stored[5]))
        return Err_text("bcrypt cost is not two decimal digits");
    const int cost = (stored[4] - '0') * 10 + (stored[5] - '0');
    if (cost < 4 || cost > 31)
        return Err_text("bcrypt cost " + std::to_string(cost) + " is out of range 04..31");
    for (std::size_t i = 7; i < stored.size(); ++i) {
        if (!is_bcrypt_char(stored[i]))
            return Err_text("stored hash has a character outside bcrypt's alphabet");
    }
    return Ok{};
}

// crypt_data is large (about 32 KiB); keep it off the stack and wipe it, as
// it held the password.
struct CryptScratch {
    crypt_data data;
    CryptScratch() { std::memset(&data, 0, sizeof data); }
    ~CryptScratch()
    {
        volatile unsigned char* p = reinterpret_cast<volatile unsigned char*>(&data);
        for (std::size_t i = 0; i < sizeof data; ++i)
            p[i] = 0;
    }
};

// libxcrypt reports a failure as a string beginning with '*' ("*0", "*1"),
// or as a null pointer in some builds.
Result<std::string, std::string> run_crypt(const std::string& password, const std::string& setting)
{
    auto scratch = std::make_unique<CryptScratch>();
    errno = 0;
    const char* out = crypt_r(password.c_str(), setting.c_str(), &scratch->data);
    if (!out || out[0] == '*') {
        std::string why = errno != 0 ? std::strerror(errno) : "setting refused";
        return Err_text("libxcrypt could not hash: " + why);
    }
    return std::string(out);
}

} // namespace

bool contains_nul(std::string_view password) { return password.find('\0') != std::string_view::npos; }

Result<std::string, std::string> hash_password(std::string_view password, unsigned cost, const SaltSource& salt)
{
    if (contains_nul(password))
        return Err_text("password contains U+0000");
    std::string random;
    if (salt) {
        random = TRY(salt(salt_bytes));
        if (random.size() != salt_bytes)
            return Err_text("random source gave " + std::to_string(random.size()) + " salt bytes, expected 16");
    } else {
        random = crypto::random_bytes(salt_bytes);
    }

    char setting[CRYPT_GENSALT_OUTPUT_SIZE];
    errno = 0;
    const char* made = crypt_gensalt_rn("$2b$", cost, random.data(), static_cast<int>(random.size()), setting,
                                        sizeof setting);
    if (!made || made[0] == '*') {
        std::string why = errno != 0 ? std::strerror(errno) : "setting refused";
        return Err_text("libxcrypt could not make a salt: " + why);
    }
    std::string hash = TRY(run_crypt(std::string(password), setting));
    if (hash.size() != hash_length)
        return Err_text("libxcrypt returned a hash of " + std::to_string(hash.size()) + " characters");
    return hash;
}

Result<PasswordCheck, std::string> verify_password_hash(std::string_view password, std::string_view stored)
{
    TRY(check_hash_form(stored));
    // Checked after the form, so a damaged hash is reported as such whatever
    // the password; the password itself cannot match, as no password that
    // could be set holds U+0000.
    if (contains_nul(password))
        return PasswordCheck::Mismatch;
    const std::string computed = TRY(run_crypt(std::string(password), std::string(stored)));
    return crypto::constant_time_equal(computed, stored) ? PasswordCheck::Match : PasswordCheck::Mismatch;
}

} // namespace scribolant::auth
