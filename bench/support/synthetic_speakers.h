#pragma once
// Seeded synthetic speaker embeddings for the clustering benchmarks: random
// centres in [-0.5, 0.5)^dim, row i around centre i % speakers with uniform
// noise of the given amplitude. The same seed gives the same rows everywhere.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace scribolant::bench {

inline std::vector<std::vector<float>> synthetic_speakers(std::size_t n, std::size_t dim, std::size_t speakers,
                                                          std::uint64_t seed, float noise)
{
    std::uint64_t state = seed;
    const auto next = [&] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<float>(static_cast<double>(state >> 40) / (1 << 24)) - 0.5f;
    };
    std::vector<std::vector<float>> centres(speakers, std::vector<float>(dim));
    for (auto& c : centres)
        for (float& v : c)
            v = next();
    std::vector<std::vector<float>> rows;
    rows.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<float> row = centres[i % speakers];
        for (float& v : row)
            v += noise * next();
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace scribolant::bench
