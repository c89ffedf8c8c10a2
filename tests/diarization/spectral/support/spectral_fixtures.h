#pragma once
// Shared helpers of the spectral clustering tests: the committed fixtures of
// tests/fixtures/spectral/, the seeded symmetric matrices the fixture script
// also builds, and the adjusted Rand index for comparing partitions.

#include "diarization/spectral/affinity/affinity.h"
#include "support/sandbox.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace scribolant::testing::spectral {

inline std::filesystem::path fixture_path(const std::string& name)
{
    return source_dir() / "tests" / "fixtures" / "spectral" / name;
}

inline const nlohmann::json& golden()
{
    static const nlohmann::json data = nlohmann::json::parse(read_file(fixture_path("spectral_golden.json")));
    return data;
}

inline std::vector<float> read_f32(const std::string& name)
{
    const std::string bytes = read_file(fixture_path(name));
    std::vector<float> values(bytes.size() / sizeof(float));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// rows x dim embeddings stored row after row.
inline std::vector<diarization::Embedding> read_embeddings(const std::string& name, std::size_t dim)
{
    const std::vector<float> flat = read_f32(name);
    std::vector<diarization::Embedding> rows;
    for (std::size_t start = 0; start + dim <= flat.size(); start += dim)
        rows.emplace_back(flat.begin() + static_cast<std::ptrdiff_t>(start),
                          flat.begin() + static_cast<std::ptrdiff_t>(start + dim));
    return rows;
}

inline std::vector<std::size_t> truth_of(const std::string& set)
{
    return golden()[set]["truth"].get<std::vector<std::size_t>>();
}

class SplitMix64 {
public:
    explicit SplitMix64(std::uint64_t seed) : m_state(seed) {}
    std::uint64_t next()
    {
        m_state += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = m_state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }

private:
    std::uint64_t m_state;
};

// The fixture script's seeded symmetric matrix: the upper triangle row by row,
// each value (x >> 40) / 2^23 - 1, exact in float.
inline diarization::FloatMatrix seeded_symmetric(std::size_t n, std::uint64_t seed)
{
    SplitMix64 gen(seed);
    const auto size = static_cast<Eigen::Index>(n);
    diarization::FloatMatrix m(size, size);
    for (Eigen::Index i = 0; i < size; ++i) {
        for (Eigen::Index j = i; j < size; ++j) {
            const double v = static_cast<double>(gen.next() >> 40) / static_cast<double>(1 << 23) - 1.0;
            m(i, j) = m(j, i) = static_cast<float>(v);
        }
    }
    return m;
}

// Adjusted Rand index of two labelings of the same rows: 1 for the same
// partition whatever the label ids.
inline double adjusted_rand_index(const std::vector<std::size_t>& a, const std::vector<std::size_t>& b)
{
    std::map<std::pair<std::size_t, std::size_t>, double> table;
    std::map<std::size_t, double> rows, cols;
    for (std::size_t i = 0; i < a.size(); ++i) {
        table[{a[i], b[i]}] += 1;
        rows[a[i]] += 1;
        cols[b[i]] += 1;
    }
    const auto pairs = [](double x) { return x * (x - 1) / 2; };
    double index = 0, sum_rows = 0, sum_cols = 0;
    for (const auto& [key, count] : table)
        index += pairs(count);
    for (const auto& [key, count] : rows)
        sum_rows += pairs(count);
    for (const auto& [key, count] : cols)
        sum_cols += pairs(count);
    const double expected = sum_rows * sum_cols / pairs(static_cast<double>(a.size()));
    const double maximum = (sum_rows + sum_cols) / 2;
    if (maximum == expected)
        return 1.0;
    return (index - expected) / (maximum - expected);
}

} // namespace scribolant::testing::spectral
