#include "diarization/clustering/embedding_kmeans.h"

#include "diarization/spectral/support/spectral_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace scribolant::diarization {
namespace {

bool same_bits(float a, float b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// The matrix is built sixteen columns at a time where the rows allow it;
// every element must keep the bits of the pairwise rule, whatever the rows
// hold.
TEST(SimilarityMatrix, SameBitsAsThePairwiseRule)
{
    testing::spectral::SplitMix64 gen(7);
    std::vector<Embedding> rows;
    for (std::size_t i = 0; i < 53; ++i) {
        Embedding row(192);
        for (float& v : row)
            v = static_cast<float>(static_cast<double>(gen.next() >> 40) / (1 << 24)) - 0.5f;
        rows.push_back(std::move(row));
    }
    rows[3].assign(192, 0.0f);                              // zero row
    rows[11].resize(100);                                   // shorter row
    rows[12].clear();                                       // empty row
    rows[20][5] = std::numeric_limits<float>::quiet_NaN();  // not a number
    rows[27].assign(192, 1e-30f);                           // squared norm underflows to 0
    rows[40].assign(192, 0.0f);

    const FloatMatrix s = similarity_matrix(rows, rows.size());
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const std::vector<float> row = similarity_matrix_row(rows, r);
        for (std::size_t i = r; i < rows.size(); ++i) {
            const auto a = static_cast<Eigen::Index>(r);
            const auto b = static_cast<Eigen::Index>(i);
            EXPECT_TRUE(same_bits(s(a, b), row[i])) << r << "," << i;
            EXPECT_TRUE(same_bits(s(b, a), row[i])) << i << "," << r;
        }
    }
}

} // namespace
} // namespace scribolant::diarization
