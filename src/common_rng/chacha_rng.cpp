/*
 * Produces a repeatable sequence of random numbers with the ChaCha block function, and draws
 * bounded integers, fractions and shuffles from it. The input block holds constants, key, block
 * counter and stream number; refill mixes it into 16 output words, which next_u32 hands out one by
 * one. Every other draw goes through next_u32, so the order and kind of calls decide which values
 * come out.
 */
#include "common_rng/chacha_rng.h"

#include <bit>
#include <limits>
#include <utility>

namespace scribolant::rng {

namespace {

// Words 0 to 3 of every input block; a change here changes every sequence.
constexpr std::array<std::uint32_t, 4> sigma = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d)
{
    // Each step uses the result of the one before, so the order is fixed. The additions wrap at 32
    // bits on purpose.
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

std::uint32_t pcg32_step(std::uint64_t& state)
{
    constexpr std::uint64_t mul = 6364136223846793005ULL;
    constexpr std::uint64_t inc = 11634580027462260723ULL;
    // The state advances before the output is formed, so seed 0 already yields a mixed word.
    state = state * mul + inc;
    const std::uint64_t s = state;
    const auto xorshifted = static_cast<std::uint32_t>(((s >> 18) ^ s) >> 27);
    // The top five bits give a rotation of 0 to 31.
    const auto rot = static_cast<int>(s >> 59);
    return std::rotr(xorshifted, rot);
}

} // namespace

ChaChaRng::ChaChaRng(const std::array<std::uint32_t, 8>& key, std::uint64_t stream, unsigned rounds)
    : m_rounds(rounds)
{
    for (std::size_t i = 0; i < 4; ++i)
        m_input[i] = sigma[i];
    for (std::size_t i = 0; i < 8; ++i)
        m_input[4 + i] = key[i];
    m_input[12] = 0;
    m_input[13] = 0;
    m_input[14] = static_cast<std::uint32_t>(stream);
    m_input[15] = static_cast<std::uint32_t>(stream >> 32);
}

ChaChaRng ChaChaRng::chacha12_from_seed(std::uint64_t seed)
{
    // Each PCG32 output is stored little-endian, so it is one key word as is.
    std::array<std::uint32_t, 8> key{};
    // The seed is this function's own copy and serves as the running state: eight steps fill the
    // eight key words.
    for (auto& word : key)
        word = pcg32_step(seed);
    return ChaChaRng(key, 0, chacha12_rounds);
}

void ChaChaRng::refill()
{
    std::array<std::uint32_t, 16> x = m_input;
    // One pass is two rounds, four columns and then four diagonals, so an odd round count would be
    // rounded up.
    for (unsigned r = 0; r < m_rounds; r += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    // Adding the input back keeps the mixing from being undone from the output.
    for (std::size_t i = 0; i < 16; ++i)
        m_block[i] = x[i] + m_input[i];
    m_index = 0;
    // The 64-bit counter spans words 12 and 13.
    if (++m_input[12] == 0)
        ++m_input[13];
}

void ChaChaRng::seek_block(std::uint64_t block)
{
    m_input[12] = static_cast<std::uint32_t>(block);
    m_input[13] = static_cast<std::uint32_t>(block >> 32);
    // Marks the block as used up, so the next draw refills at the new counter; words left from the
    // old block are dropped.
    m_index = 16;
}

std::uint32_t ChaChaRng::next_u32()
{
    if (m_index >= 16)
        refill();
    return m_block[m_index++];
}

std::uint64_t ChaChaRng::next_u64()
{
    // Separate statements fix the order, low word first. The pair may straddle two blocks.
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return (hi << 32) | lo;
}

double ChaChaRng::next_f64()
{
    constexpr double scale = 1.0 / 9007199254740992.0;  // 2^-53
    // The top 53 bits fit a double exactly, so the result runs from 0 up to 1 - 2^-53 and never
    // reaches 1.
    return static_cast<double>(next_u64() >> 11) * scale;
}

std::uint64_t ChaChaRng::uniform_below(std::uint64_t bound)
{
    if (bound == 0)
        return 0;
    // The high half of draw * bound is the candidate; a low half above the
    // zone would make some results more likely than others, so it is drawn
    // again. The zone is conservative: it rejects a little more than needed.
    const std::uint64_t zone = (bound << std::countl_zero(bound)) - 1;
    for (;;) {
        const unsigned __int128 product = static_cast<unsigned __int128>(next_u64()) * bound;
        const auto lo = static_cast<std::uint64_t>(product);
        if (lo <= zone)
            return static_cast<std::uint64_t>(product >> 64);
    }
}

std::uint32_t ChaChaRng::uniform_below_u32(std::uint32_t bound)
{
    if (bound == 0)
        return 0;
    // For bound 10 the zone is (10 << 28) - 1 = 0x9FFFFFFF, which leaves exactly 2^28 accepted
    // draws for each result.
    const std::uint32_t zone = (bound << std::countl_zero(bound)) - 1;
    for (;;) {
        const std::uint64_t product = static_cast<std::uint64_t>(next_u32()) * bound;
        const auto lo = static_cast<std::uint32_t>(product);
        if (lo <= zone)
            return static_cast<std::uint32_t>(product >> 32);
    }
}

void shuffle(std::span<std::size_t> items, ChaChaRng& rng)
{
    // Walks from the last item down to index 1, swapping each with one at or before it; lists of 0
    // or 1 items draw nothing.
    for (std::size_t i = items.size(); i-- > 1;) {
        const std::uint64_t bound = static_cast<std::uint64_t>(i) + 1;
        // The narrow version takes one word per try instead of two, so this choice also shapes the
        // sequence.
        const std::size_t j = bound <= std::numeric_limits<std::uint32_t>::max()
                                  ? rng.uniform_below_u32(static_cast<std::uint32_t>(bound))
                                  : static_cast<std::size_t>(rng.uniform_below(bound));
        std::swap(items[i], items[j]);
    }
}

} // namespace scribolant::rng
