#pragma once
// The synthetic speakers of tests/fixtures/clustering/ (made by the committed
// script there) and small hand-built embeddings for the pass tables.

#include "diarization/spectral/affinity/affinity.h"
#include "support/sandbox.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace scribolant::testing::clustering {

inline const nlohmann::json& golden()
{
    static const nlohmann::json data = nlohmann::json::parse(
        read_file(source_dir() / "tests" / "fixtures" / "clustering" / "clustering_golden.json"));
    return data;
}

// rows x 192 signed bytes, value = byte / 512 (exact in float).
inline std::vector<diarization::Embedding> speaker_rows(const std::string& set)
{
    const std::string bytes = read_file(source_dir() / "tests" / "fixtures" / "clustering" / (set + ".i8"));
    const std::size_t dim = golden()[set]["dim"].get<std::size_t>();
    std::vector<diarization::Embedding> rows;
    for (std::size_t start = 0; start + dim <= bytes.size(); start += dim) {
        diarization::Embedding row(dim);
        for (std::size_t d = 0; d < dim; ++d)
            row[d] = static_cast<float>(static_cast<std::int8_t>(bytes[start + d])) / 512.0f;
        rows.push_back(std::move(row));
    }
    return rows;
}

inline std::vector<std::size_t> speaker_truth(const std::string& set)
{
    return golden()[set]["truth"].get<std::vector<std::size_t>>();
}

// A 2-d unit vector at the given angle (degrees); cos of the angle between
// two such rows is their similarity.
inline diarization::Embedding at_angle(double degrees)
{
    const double r = degrees * 3.14159265358979323846 / 180.0;
    return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

} // namespace scribolant::testing::clustering
