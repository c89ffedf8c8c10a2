/*
 * Checks the ChaCha generator from two sides: its 20-round block output against libsodium, and the
 * helpers built on it against its own raw words. The comparison tests run two generators from one
 * seed in step, one read through the helper and the other through plainer draws, so both must use
 * up the same number of words per value. The seeds are fixed, so the statistical limits give the
 * same result on every run.
 */
#include "common_rng/chacha_rng.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <vector>

namespace scribolant::rng {
namespace {

std::array<std::uint32_t, 8> key_words(const std::array<unsigned char, 32>& key)
{
    std::array<std::uint32_t, 8> words{};
    std::memcpy(words.data(), key.data(), key.size());  // little-endian host
    return words;
}

// The original ChaCha20 of libsodium has the same layout (64-bit counter,
// 64-bit nonce), so 20 rounds must give its keystream word for word.
TEST(ChaChaRng, TwentyRoundsMatchLibsodiumKeystream)
{
    // sodium_init() returns 1 when the library was already initialised, so only a negative value
    // is a failure.
    ASSERT_GE(sodium_init(), 0);
    std::array<unsigned char, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i)
        key[i] = static_cast<unsigned char>(i * 7 + 3);
    const std::uint64_t nonce = 0x0123456789abcdefULL;
    unsigned char nonce_bytes[8];
    std::memcpy(nonce_bytes, &nonce, sizeof nonce);

    struct Case { std::uint64_t first_block; std::size_t blocks; };
    // The second case crosses the 32-bit boundary: blocks 0xffffffff, 0x100000000 and 0x100000001
    // come out right only if the low counter word carries into the high one. The third starts with
    // a high word of 1, which seek_block must not drop.
    for (const Case c : {Case{0, 5}, Case{0xffffffffULL, 3}, Case{0x123456789ULL, 2}}) {
        std::vector<unsigned char> zeros(64 * c.blocks, 0), expected(64 * c.blocks);
        crypto_stream_chacha20_xor_ic(expected.data(), zeros.data(), zeros.size(), nonce_bytes, c.first_block,
                                      key.data());
        ChaChaRng rng(key_words(key), nonce, 20);
        rng.seek_block(c.first_block);
        for (std::size_t w = 0; w < 16 * c.blocks; ++w) {
            std::uint32_t word;
            std::memcpy(&word, expected.data() + 4 * w, 4);
            ASSERT_EQ(rng.next_u32(), word) << "block " << c.first_block << " word " << w;
        }
    }
}

TEST(ChaChaRng, SameSeedSameStreamOtherSeedOtherStream)
{
    auto a = ChaChaRng::chacha12_from_seed(42);
    auto b = ChaChaRng::chacha12_from_seed(42);
    auto c = ChaChaRng::chacha12_from_seed(43);
    int differing = 0;
    for (int i = 0; i < 100; ++i) {
        const auto x = a.next_u64();
        EXPECT_EQ(x, b.next_u64());
        differing += x != c.next_u64();
    }
    EXPECT_GT(differing, 95);
}

TEST(ChaChaRng, U64IsTwoConsecutiveWordsLowFirst)
{
    auto words = ChaChaRng::chacha12_from_seed(7);
    auto longs = ChaChaRng::chacha12_from_seed(7);
    words.next_u32();  // make the 64-bit reads straddle a block boundary
    longs.next_u32();
    // A block is 16 words. Counting from 0, the eighth read takes words 15 and 16, the last of one
    // block and the first of the next; 40 reads make five such crossings.
    for (int i = 0; i < 40; ++i) {
        const std::uint64_t lo = words.next_u32();
        const std::uint64_t hi = words.next_u32();
        EXPECT_EQ(longs.next_u64(), (hi << 32) | lo);
    }
}

TEST(ChaChaRng, FloatsUse53BitsAndStayBelowOne)
{
    auto floats = ChaChaRng::chacha12_from_seed(1);
    auto raw = ChaChaRng::chacha12_from_seed(1);
    for (int i = 0; i < 1000; ++i) {
        const double f = floats.next_f64();
        // Dropping 11 of 64 bits leaves 53, which a double holds exactly, so no tolerance is
        // needed. The largest result is (2^53 - 1) / 2^53, just below one.
        EXPECT_EQ(f, static_cast<double>(raw.next_u64() >> 11) / 9007199254740992.0);
        EXPECT_GE(f, 0.0);
        EXPECT_LT(f, 1.0);
    }
}

TEST(ChaChaRng, UniformBelowStaysInRangeAndCoversIt)
{
    auto rng = ChaChaRng::chacha12_from_seed(5);
    // The last bound is just over half the 64-bit range, so nearly half of all raw values lie
    // outside it.
    for (std::uint64_t bound : {1ULL, 2ULL, 3ULL, 7ULL, 1000ULL, (1ULL << 63) + 5}) {
        for (int i = 0; i < 500; ++i)
            EXPECT_LT(rng.uniform_below(bound), bound);
    }
    std::vector<int> counts(6, 0);
    for (int i = 0; i < 6000; ++i) {
        ++counts[rng.uniform_below(6)];
        ++counts[rng.uniform_below_u32(6)];
    }
    // 12000 draws over six values give 2000 each; the standard deviation is about 41, so 200 is
    // nearly five of them.
    for (int count : counts)
        EXPECT_NEAR(count, 2000, 200);
    EXPECT_EQ(rng.uniform_below(0), 0u);
}

TEST(ChaChaRng, ShuffleIsADeterministicPermutation)
{
    std::vector<std::size_t> a(50), b(50);
    std::iota(a.begin(), a.end(), std::size_t{0});
    b = a;
    auto ra = ChaChaRng::chacha12_from_seed(42);
    auto rb = ChaChaRng::chacha12_from_seed(42);
    shuffle(a, ra);
    shuffle(b, rb);
    EXPECT_EQ(a, b);
    std::vector<std::size_t> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    for (std::size_t i = 0; i < sorted.size(); ++i)
        EXPECT_EQ(sorted[i], i);
    EXPECT_FALSE(std::is_sorted(a.begin(), a.end()));

    std::vector<std::size_t> one{9};
    shuffle(one, ra);  // draws nothing
    EXPECT_EQ(one, std::vector<std::size_t>{9});
}

} // namespace
} // namespace scribolant::rng
