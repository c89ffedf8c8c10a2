/*
 * Follows the path from speaker embeddings to an estimated speaker count: cosine similarities, a
 * graph that keeps p neighbours per row, its symmetric form, its Laplacian, and the eigenvalue
 * gaps from which nme_evaluate_p picks k and a ratio. Matrices of three to five nodes make each
 * step checkable by hand, including ties, signed zeros, separate groups and a gap of zero. The
 * last two tests compare with stored reference data, the similarities exactly and the ratios
 * within a relative tolerance.
 */
#include "diarization/spectral/affinity/affinity.h"

#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/spectral/support/spectral_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace scribolant::diarization {
namespace {

using testing::spectral::golden;
using testing::spectral::read_embeddings;
using testing::spectral::read_f32;

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();

// Fills the matrix row by row and takes nine values without looking at the length of the list, so
// a call has to give all nine.
FloatMatrix matrix3(std::initializer_list<float> values)
{
    FloatMatrix m(3, 3);
    auto it = values.begin();
    for (Eigen::Index i = 0; i < 3; ++i)
        for (Eigen::Index j = 0; j < 3; ++j)
            m(i, j) = *it++;
    return m;
}

// NaN becomes 0 as well as negative values, because v > 0 is false for it. A -0.0 turns into +0.0.
FloatMatrix clipped(FloatMatrix s)
{
    return s.unaryExpr([](float v) { return v > 0.0f ? v : 0.0f; });
}

// Input without a defined angle, such as a zero vector, vectors of unequal length or empty ones,
// must give 0 and not a division by zero.
TEST(CosineSimilarity, Table)
{
    struct Case {
        const char* name;
        std::vector<float> a, b;
        float expected;
    };
    const Case cases[] = {
        {"same direction", {1, 2, 3}, {2, 4, 6}, 1.0f},
        {"opposite", {1, 0}, {-3, 0}, -1.0f},
        {"orthogonal", {1, 0}, {0, 5}, 0.0f},
        {"zero vector", {0, 0, 0}, {1, 2, 3}, 0.0f},
        {"other zero vector", {1, 2, 3}, {0, 0, 0}, 0.0f},
        {"different lengths", {1, 2}, {1, 2, 3}, 0.0f},
        {"empty", {}, {}, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(cosine_similarity(c.a, c.b), c.expected, 1e-6f) << c.name;

    // A NaN squared norm is not zero, so NaN comes through.
    EXPECT_TRUE(std::isnan(cosine_similarity(std::vector<float>{nan_f, 1}, std::vector<float>{1, 1})));
}

TEST(SimilarityMatrixRow, UpperPartOnly)
{
    const std::vector<Embedding> rows = {{1, 0}, {0, 1}, {1, 1}, {0, 0}};
    const std::vector<float> row = similarity_matrix_row(rows, 1);
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[0], 0.0f);
    EXPECT_EQ(row[1], 1.0f);
    // The dot product of (0, 1) and (1, 1) is 1 and the norms are 1 and √2, which gives √0.5,
    // about 0.707.
    EXPECT_NEAR(row[2], std::sqrt(0.5f), 1e-6f);
    EXPECT_EQ(row[3], 0.0f);
    EXPECT_EQ(similarity_matrix_row(rows, 3)[3], 1.0f);  // zero vector, still 1 on the diagonal
}

TEST(Affinity, WorkedExampleOfThreeNodes)
{
    const FloatMatrix s = matrix3({1, 0.9f, 0.2f, 0.9f, 1, 0.5f, 0.2f, 0.5f, 1});
    const FloatMatrix a = p_neighbor_affinity(s, 1);
    // With p = 1 each row keeps its largest value off the diagonal. Row 2 keeps 0.5 for column 1,
    // but row 1 prefers 0.9 for column 0, so the result is not symmetric yet.
    EXPECT_EQ(a, matrix3({0, 0.9f, 0, 0.9f, 0, 0, 0, 0.5f, 0}));
    const FloatMatrix w = symmetrize(a);
    // Each pair is averaged with its mirror: 0.9 and 0.9 stay 0.9, while 0.5 and 0 become 0.25.
    EXPECT_EQ(w, matrix3({0, 0.9f, 0, 0.9f, 0, 0.25f, 0, 0.25f, 0}));
    const FloatMatrix l = graph_laplacian(w);
    // The diagonal holds the row sums, such as 0.9 + 0.25 = 1.15, and the weights are negated
    // beside it. Each row then adds up to 0, which is why the lowest eigenvalue is 0.
    EXPECT_EQ(l, matrix3({0.9f, -0.9f, 0, -0.9f, 1.15f, -0.25f, 0, -0.25f, 0.25f}));

    const std::vector<double> lambda = full_eigen(l);
    ASSERT_EQ(lambda.size(), 3u);
    EXPECT_NEAR(lambda[0], 0.0, 1e-6);
    // The other two eigenvalues solve x² - 2.3x + 0.675 = 0, where 2.3 is the trace and 0.675 the
    // sum of the three 2x2 principal minors. The discriminant is 5.29 - 2.7 = 2.59, giving about
    // 0.3453 and 1.9547.
    EXPECT_NEAR(lambda[1], (2.3 - std::sqrt(2.59)) / 2, 1e-6);
    EXPECT_NEAR(lambda[2], (2.3 + std::sqrt(2.59)) / 2, 1e-6);

    // Two gaps are searched, 0.3453 and 1.6093. The second is larger, so k = 2, and the ratio is 1
    // / (1.6093 / 1.9547).
    const auto two = nme_evaluate_p(s, 1, 2, 5);
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->p, 1u);
    EXPECT_EQ(two->k, 2u);
    EXPECT_NEAR(two->ratio, 1.2146, 1e-4);

    // Only the first gap may be searched now, so k = 1 and the ratio is 1 / (0.3453 / 1.9547).
    const auto one = nme_evaluate_p(s, 1, 1, 5);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->k, 1u);
    EXPECT_NEAR(one->ratio, 5.660, 1e-3);

    // k is capped by max_speakers.
    EXPECT_EQ(nme_evaluate_p(s, 1, 2, 1)->k, 1u);
}

TEST(Affinity, LargePKeepsEverySimilarityButTheDiagonal)
{
    const FloatMatrix s = matrix3({1, 0.9f, 0.2f, 0.9f, 1, 0.5f, 0.2f, 0.5f, 1});
    FloatMatrix expected = s;
    expected.diagonal().setZero();
    // Three nodes leave two neighbours per row, so p = 2 already keeps them all and a larger p
    // adds nothing.
    EXPECT_EQ(p_neighbor_affinity(s, 2), expected);
    EXPECT_EQ(p_neighbor_affinity(s, 50), expected);
    EXPECT_EQ(p_neighbor_affinity(s, 0), FloatMatrix::Zero(3, 3));
}

TEST(Affinity, EqualSimilaritiesGoToTheLowestColumns)
{
    FloatMatrix s = FloatMatrix::Constant(5, 5, 0.3f);
    s.diagonal().setOnes();
    const FloatMatrix a = p_neighbor_affinity(s, 2);
    for (Eigen::Index i = 0; i < 5; ++i) {
        std::vector<Eigen::Index> kept;
        for (Eigen::Index j = 0; j < 5; ++j)
            if (a(i, j) != 0.0f)
                kept.push_back(j);
        // The diagonal is not a candidate, so row 0 moves on to columns 1 and 2, and row 1 takes 0
        // and 2. From row 2 on, both lowest columns are free.
        const std::vector<Eigen::Index> expected = i == 0 ? std::vector<Eigen::Index>{1, 2}
                                                 : i == 1 ? std::vector<Eigen::Index>{0, 2}
                                                          : std::vector<Eigen::Index>{0, 1};
        EXPECT_EQ(kept, expected) << "row " << i;
    }
}

TEST(Affinity, NegativeZeroRanksBelowPositiveZero)
{
    // Under the total order -0.0 < +0.0, so with p = 1 row 0 keeps column 2.
    const FloatMatrix s = matrix3({1, -0.0f, 0.0f, -0.0f, 1, 0.7f, 0.0f, 0.7f, 1});
    // Comparing with == cannot tell the two zeros apart, so the sign bit shows what happened: a
    // kept -0.0 would still carry it, while an entry left out is +0.0.
    const FloatMatrix a = p_neighbor_affinity(s, 1);
    EXPECT_FALSE(std::signbit(a(0, 1)));  // column 1 (-0.0) was not kept
    EXPECT_EQ(a(0, 2), 0.0f);
    EXPECT_FALSE(std::signbit(a(0, 2)));
}

TEST(Affinity, DisconnectedGraphHasNoEvaluation)
{
    // Two pairs without a single edge between them.
    FloatMatrix s = FloatMatrix::Zero(4, 4);
    s.diagonal().setOnes();
    // A pair joined with weight w has the Laplacian eigenvalues 0 and 2w, so these two pairs give
    // 1.8 and 1.6 next to two zeros.
    s(0, 1) = s(1, 0) = 0.9f;
    s(2, 3) = s(3, 2) = 0.8f;
    EXPECT_FALSE(nme_evaluate_p(s, 1, 3, 5).has_value());
    EXPECT_FALSE(nme_evaluate_p(FloatMatrix::Ones(1, 1), 1, 3, 5).has_value());  // one eigenvalue

    // Scored as separate groups: eigenvalues 0, 0, 1.6, 1.8, the largest of
    // the gaps (0, 1.6, 0.2) after the second, so k = 2 and the ratio
    // 1 / (1.6 / 1.8).
    const auto groups = nme_evaluate_p(s, 1, 3, 5, Connectivity::Ignored);
    ASSERT_TRUE(groups.has_value());
    EXPECT_EQ(groups->k, 2u);
    EXPECT_NEAR(groups->ratio, 1.125, 1e-6);
    EXPECT_FALSE(nme_evaluate_p(FloatMatrix::Ones(1, 1), 1, 3, 5, Connectivity::Ignored).has_value());
}

TEST(Affinity, NoGapToSearchHasNoEvaluation)
{
    const FloatMatrix s = matrix3({1, 0.9f, 0.2f, 0.9f, 1, 0.5f, 0.2f, 0.5f, 1});
    // The third argument limits how many gaps are searched. With 0 there is nothing to choose
    // from, whatever max_speakers allows, and the answer is empty rather than k = 0.
    EXPECT_FALSE(nme_evaluate_p(s, 1, 0, 0).has_value());
    EXPECT_FALSE(nme_evaluate_p(s, 1, 0, 5).has_value());
}

TEST(Affinity, AVanishingLargestGapGivesTheLargestFiniteRatioAndStillAK)
{
    // Equal negative similarities: the two lowest eigenvalues coincide, so the
    // only searched gap is 0 while the graph still counts as connected.
    const FloatMatrix s = matrix3({1, -0.5f, -0.5f, -0.5f, 1, -0.5f, -0.5f, -0.5f, 1});
    // With p = 2 all the weights stay, so each row sums to -1 and the Laplacian has -1 on the
    // diagonal and 0.5 elsewhere. Its eigenvalues are -1.5, -1.5 and 0, and only the first gap is
    // searched.
    const auto evaluation = nme_evaluate_p(s, 2, 1, 5);
    ASSERT_TRUE(evaluation.has_value());
    // This is the largest finite double, so the ratio can still be compared with others where a
    // division by 0 would give infinity.
    EXPECT_EQ(evaluation->ratio, 1.7976931348623157e308);
    EXPECT_EQ(evaluation->k, 1u);
    EXPECT_EQ(evaluation->p, 2u);
}

TEST(Eigengaps, Table)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::vector<double> values, gaps;
    };
    // n values give n - 1 gaps, and fewer than two give none. In the last case both differences
    // involve the NaN, so both count as 0.
    const Case cases[] = {
        {{}, {}},
        {{1.0}, {}},
        {{0.0, 0.5, 2.0}, {0.5, 1.5}},
        {{1.0, 0.5}, {0.0}},  // negative differences count as 0
        {{0.0, nan, 1.0}, {0.0, 0.0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(eigengaps(c.values), c.gaps);
}

TEST(Affinity, GraphStepsMatchTheReferenceBitForBit)
{
    const auto rows = read_embeddings("three_speakers.f32", 192);
    const std::vector<float> expected = read_f32("three_speakers_similarity.f32");
    const FloatMatrix s = similarity_matrix(rows, rows.size());
    ASSERT_EQ(static_cast<std::size_t>(s.size()), expected.size());
    // The reference is stored row after row, so cell (i, j) is at i * cols + j. ASSERT stops at
    // the first differing cell instead of reporting each one.
    for (Eigen::Index i = 0; i < s.rows(); ++i)
        for (Eigen::Index j = 0; j < s.cols(); ++j)
            ASSERT_EQ(s(i, j), expected[static_cast<std::size_t>(i * s.cols() + j)]) << i << "," << j;
}

TEST(NmeEvaluateP, MatchesTheReferenceScores)
{
    // Each set's matrix is built once and looked up by name, since several golden cases may use
    // the same set with another p or speaker limit.
    std::map<std::string, FloatMatrix> matrices;
    for (const char* set : {"three_speakers", "overlap_speakers"}) {
        const auto rows = read_embeddings(std::string(set) + ".f32", 192);
        matrices[set] = clipped(similarity_matrix(rows, rows.size()));
    }
    for (const auto& c : golden()["nme"]) {
        const auto p = c["p"].get<std::size_t>();
        const auto got = nme_evaluate_p(matrices.at(c["set"].get<std::string>()), p,
                                        c["max_gap_count"].get<std::size_t>(), c["max_speakers"].get<std::size_t>());
        const std::string where = c["set"].get<std::string>() + " p=" + std::to_string(p) +
                                  " max_speakers=" + std::to_string(c["max_speakers"].get<std::size_t>());
        // A null result in the golden data means that no evaluation is expected; there is no k or
        // ratio to read then, so the case ends here.
        if (c["result"].is_null()) {
            EXPECT_FALSE(got.has_value()) << where;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << where;
        EXPECT_EQ(got->p, p) << where;
        EXPECT_EQ(got->k, c["result"]["k"].get<std::size_t>()) << where;
        // The tolerance grows with the ratio, which can become very large when the gap is small. A
        // ratio of 5 may be off by 5e-9.
        const double ratio = c["result"]["ratio"].get<double>();
        EXPECT_NEAR(got->ratio, ratio, 1e-9 * ratio) << where;
    }
}

} // namespace
} // namespace scribolant::diarization
