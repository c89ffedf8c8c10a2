/*
 * Checks bcrypt hashing and verification from both sides: hashes made by another program must
 * verify here, and hashes made here must have the expected layout and verify again. Verification
 * answers in two layers: the outer value says whether the stored hash could be used at all, the
 * inner one is Match or Mismatch. Tests therefore assert the outer value before they dereference
 * it. The salt source can be replaced, which makes both its failure and a fixed salt testable.
 */
#include "auth/password_hash.h"

#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

namespace scribolant::auth {
namespace {

struct Fixture {
    std::string variant;
    std::string password;
    std::string hash;
};

// Hashes made by mkpasswd (tests/fixtures/auth/make_bcrypt_fixtures.sh).
std::vector<Fixture> load_fixtures()
{
    std::ifstream in(testing::source_dir() / "tests/fixtures/auth/bcrypt_hashes.tsv");
    std::vector<Fixture> rows;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Fixture row;
        std::getline(fields, row.variant, '\t');
        std::getline(fields, row.password, '\t');
        std::getline(fields, row.hash, '\t');
        rows.push_back(row);
    }
    return rows;
}

TEST(PasswordHash, HashesOfEveryVariantFromAnotherImplementationVerify)
{
    const auto rows = load_fixtures();
    // A file that cannot be opened yields no rows, and the loop below would then pass without
    // testing anything.
    ASSERT_EQ(rows.size(), 6u);
    for (const Fixture& row : rows) {
        SCOPED_TRACE(row.variant + " " + row.password);
        auto match = verify_password_hash(row.password, row.hash);
        ASSERT_TRUE(match) << match.error();
        EXPECT_EQ(*match, PasswordCheck::Match);

        // The extra byte goes in front because one password is already 72 bytes long: a byte added
        // at its end would not count and the hash would still match.
        auto other = verify_password_hash("x" + row.password, row.hash);
        ASSERT_TRUE(other) << other.error();
        EXPECT_EQ(*other, PasswordCheck::Mismatch);
    }
}

TEST(PasswordHash, OnlyTheFirst72BytesCount)
{
    const auto rows = load_fixtures();
    // Relies on the fixture file ending with the 72-byte password; the size check catches a
    // reordered file.
    const Fixture& long_row = rows.back();
    ASSERT_EQ(long_row.password.size(), 72u);
    auto longer = verify_password_hash(long_row.password + "anything after byte 72", long_row.hash);
    ASSERT_TRUE(longer);
    EXPECT_EQ(*longer, PasswordCheck::Match);

    auto made = hash_password(std::string(72, 'q') + "one", 4);
    ASSERT_TRUE(made);
    auto same_prefix = verify_password_hash(std::string(72, 'q') + "two", *made);
    ASSERT_TRUE(same_prefix);
    EXPECT_EQ(*same_prefix, PasswordCheck::Match);
}

TEST(PasswordHash, NewHashesAreVariant2bAtTheGivenCostWithAFreshSalt)
{
    auto first = hash_password("geheim-wachtwoord", 12);
    auto second = hash_password("geheim-wachtwoord", 4);
    auto third = hash_password("geheim-wachtwoord", 4);
    ASSERT_TRUE(first && second && third);
    // 7 characters of variant and cost, 22 of salt and 31 of digest make 60.
    EXPECT_EQ(first->size(), 60u);
    EXPECT_EQ(first->substr(0, 7), "$2b$12$");
    EXPECT_EQ(second->substr(0, 7), "$2b$04$");
    // Both hashes share password and cost, so the 22 salt characters after the prefix are where
    // they have to differ.
    EXPECT_NE(second->substr(7, 22), third->substr(7, 22));
    auto check = verify_password_hash("geheim-wachtwoord", *first);
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, PasswordCheck::Match);
}

TEST(PasswordHash, SaltComesFromTheGivenSourceAndItsFailureIsAnError)
{
    SaltSource broken = [](std::size_t) -> Result<std::string, std::string> { return Err_text("no entropy"); };
    auto failed = hash_password("geheim-wachtwoord", 4, broken);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no entropy");

    // With a constant salt the hash depends on password and cost alone, so two calls must agree.
    SaltSource fixed = [](std::size_t n) -> Result<std::string, std::string> { return std::string(n, '\x42'); };
    auto a = hash_password("geheim-wachtwoord", 4, fixed);
    auto b = hash_password("geheim-wachtwoord", 4, fixed);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
}

TEST(PasswordHash, AZeroByteIsNeverHashedAndNeverMatches)
{
    using namespace std::string_literals;
    // The s suffix keeps all 17 bytes; a plain literal would be cut at the zero byte and pass as
    // "geheim".
    auto refused = hash_password("geheim\0wachtwoord"s, 4);
    ASSERT_FALSE(refused);

    // Through a C string this password would hash exactly like "geheim".
    auto stored = hash_password("geheim", 4);
    ASSERT_TRUE(stored);
    auto check = verify_password_hash("geheim\0anything"s, *stored);
    ASSERT_TRUE(check);
    // The stored hash itself is usable, so the refused password gives a mismatch and not an error.
    EXPECT_EQ(*check, PasswordCheck::Mismatch);
}

TEST(PasswordHash, UnusableStoredHashesAreErrorsNotMismatches)
{
    const std::string good = "$2b$05$kF1aiHGhytZBGxI.p6PGbOlTexnqde8/kFM.K.rsh2tmKoQEnvt8m";
    struct Case {
        std::string name;
        std::string stored;
    };
    // From the unknown variant down, each row keeps the length of 60, so a length check alone
    // cannot refuse it.
    const std::vector<Case> cases = {
        {"empty", ""},
        {"libxcrypt failure token", "*0"},
        {"other failure token", "*1"},
        {"truncated", good.substr(0, 59)},
        {"one too long", good + "A"},
        {"unknown variant", "$2c" + good.substr(3)},
        {"other scheme", "$6$" + good.substr(3)},
        {"cost below range", "$2b$03" + good.substr(6)},
        {"cost above range", "$2b$32" + good.substr(6)},
        {"cost not digits", "$2b$1x" + good.substr(6)},
        {"character outside the alphabet", good.substr(0, 20) + "!" + good.substr(21)},
        {"missing separator", "$2b$05-" + good.substr(7)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto check = verify_password_hash("correct horse battery", c.stored);
        EXPECT_FALSE(check);
    }
}

} // namespace
} // namespace scribolant::auth
