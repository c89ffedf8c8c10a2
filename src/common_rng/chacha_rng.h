#pragma once
// A small seedable ChaCha generator for reproducible clustering: the same seed
// gives the same stream on every machine and every build.
//
// The stream is the ChaCha block function (12 rounds for ChaCha12) with a
// 256-bit key, a 64-bit block counter in words 12-13 and a 64-bit stream id in
// words 14-15, read as consecutive little-endian 32-bit words. A 64-bit draw
// takes two consecutive words, the first one as the low half.
//
// from_seed() expands a u64 seed into the key with PCG32 (multiplier
// 6364136223846793005, increment 11634580027462260723, state advanced before
// each output), the widespread convention for seeding a ChaCha12 stream from
// a number, so seed 42 means the same stream here as in other ChaCha12 users.
//
// Not thread-safe: one generator belongs to one caller.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace scribolant::rng {

class ChaChaRng {
public:
    static constexpr unsigned chacha12_rounds = 12;

    // rounds must be even (8, 12 or 20 in practice).
    ChaChaRng(const std::array<std::uint32_t, 8>& key, std::uint64_t stream, unsigned rounds);

    // A ChaCha12 stream whose key is expanded from the seed.
    static ChaChaRng chacha12_from_seed(std::uint64_t seed);

    std::uint32_t next_u32();
    std::uint64_t next_u64();

    // Uniform in [0, 1) with 53 random bits: (next_u64() >> 11) * 2^-53.
    double next_f64();

    // Uniform in [0, bound) without bias, by widening multiplication of 64-bit
    // draws with rejection. bound 0 draws nothing and returns 0.
    std::uint64_t uniform_below(std::uint64_t bound);

    // The same with 32-bit draws, for bounds that fit in 32 bits.
    std::uint32_t uniform_below_u32(std::uint32_t bound);

    // Moves to the start of the given block (64 bytes each); for tests.
    void seek_block(std::uint64_t block);

private:
    void refill();

    std::array<std::uint32_t, 16> m_input{};
    std::array<std::uint32_t, 16> m_block{};
    std::size_t m_index = 16;  // next unread word of m_block
    unsigned m_rounds;
};

// Fisher-Yates from the last position down: for i = len-1 .. 1, swap i with a
// position drawn uniformly from 0..i. Draws are 32-bit while i + 1 fits in 32
// bits and 64-bit beyond, so shuffles agree with the common ChaCha12 users.
void shuffle(std::span<std::size_t> items, ChaChaRng& rng);

} // namespace scribolant::rng
