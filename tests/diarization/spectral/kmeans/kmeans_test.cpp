/*
 * Checks row normalisation and k-means on small hand-written matrices, and the whole spectral path
 * on speaker embeddings from fixture files. That path turns embeddings into similarities, a
 * neighbour graph, its Laplacian and normalised eigenvector rows, which k-means then clusters. The
 * tests pass the random generator in, so a fixed seed fixes the result, and the generator's next
 * value afterwards shows whether a call drew from it. Agreement with the true speakers is measured
 * by adjusted Rand index, which ignores label ids.
 */
#include "diarization/spectral/kmeans/kmeans.h"

#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/spectral/support/spectral_fixtures.h"

#include <gtest/gtest.h>

#include <numeric>

namespace scribolant::diarization {
namespace {

using testing::spectral::adjusted_rand_index;
using testing::spectral::golden;
using testing::spectral::read_embeddings;
using testing::spectral::truth_of;

// Every call returns a fresh generator, so seeded().next_u64() is the first value of one that
// nothing has drawn from.
rng::ChaChaRng seeded(std::uint64_t seed = 42) { return rng::ChaChaRng::chacha12_from_seed(seed); }

// Unit-length rows of the bottom-k eigenvectors of the p-neighbour graph.
DoubleMatrix spectral_embedding(const std::vector<Embedding>& rows, std::size_t p, std::size_t k)
{
    FloatMatrix s = similarity_matrix(rows, rows.size());
    // Negative similarities become 0 here, so p_neighbor_affinity sees no value below zero.
    s = s.unaryExpr([](float v) { return v > 0.0f ? v : 0.0f; });
    const FloatMatrix l = graph_laplacian(symmetrize(p_neighbor_affinity(s, p)));
    return normalize_rows(bottom_k_eigen(l, k).eigenvectors);
}

TEST(NormalizeRows, ScalesRowsAboveTheLimitOnly)
{
    DoubleMatrix u(4, 2);
    u << 3, 4, 0, 0, 1e-10, 0, 2e-10, 0;
    const DoubleMatrix original = u;
    const DoubleMatrix out = normalize_rows(u);
    EXPECT_EQ(u, original);
    EXPECT_DOUBLE_EQ(out(0, 0), 0.6);
    EXPECT_DOUBLE_EQ(out(0, 1), 0.8);
    EXPECT_EQ(out.row(1), original.row(1));      // all zeros stay zeros
    EXPECT_EQ(out(2, 0), 1e-10);                 // norm 1e-10 is not above the limit
    EXPECT_DOUBLE_EQ(out(3, 0), 1.0);            // just above it is divided
}

TEST(KMeans, KAtLeastNGivesEveryRowItsOwnClusterWithoutDrawing)
{
    DoubleMatrix u(3, 2);
    u << 1, 0, 0, 1, 1, 1;
    // k = 3 equals the row count and k = 5 exceeds it; both must return three centroids, not k of
    // them.
    for (std::size_t k : {3u, 5u}) {
        auto generator = seeded();
        const KMeansResult result = kmeans(u, k, generator);
        EXPECT_EQ(result.labels, (std::vector<std::size_t>{0, 1, 2}));
        EXPECT_EQ(result.centroids, u);
        EXPECT_EQ(generator.next_u64(), seeded().next_u64());
    }
}

TEST(KMeans, NothingToClusterGivesNothing)
{
    auto generator = seeded();
    EXPECT_TRUE(kmeans(DoubleMatrix(0, 2), 3, generator).labels.empty());
    const KMeansResult none = kmeans(DoubleMatrix::Ones(4, 2), 0, generator);
    EXPECT_TRUE(none.labels.empty());
    EXPECT_EQ(none.centroids.rows(), 0);
    // One generator served both calls, so a draw in either the no-rows or the k = 0 case would
    // show here.
    EXPECT_EQ(generator.next_u64(), seeded().next_u64());
}

TEST(KMeans, IdenticalRowsAllGoToClusterZero)
{
    const DoubleMatrix u = DoubleMatrix::Constant(6, 3, 0.5);
    auto generator = seeded();
    const KMeansResult result = kmeans(u, 3, generator);
    EXPECT_EQ(result.labels, std::vector<std::size_t>(6, 0));
    ASSERT_EQ(result.centroids.rows(), 3);
    for (Eigen::Index c = 0; c < 3; ++c)
        EXPECT_EQ(result.centroids.row(c), u.row(0));
}

TEST(KMeans, EmptyClustersRestartOnRowsDrawnFromTheGenerator)
{
    // Two distinct rows three times each and five clusters: three clusters
    // stay empty and each gets a copy of a row at a drawn index, so with
    // seed 42 they hold both rows, not row 0 three times.
    DoubleMatrix u(6, 2);
    u << 0.2, 0.9, 0.2, 0.9, 0.2, 0.9, -0.7, 0.1, -0.7, 0.1, -0.7, 0.1;
    auto generator = seeded();
    const KMeansResult result = kmeans(u, 5, generator);
    // Rows 0 to 2 carry label 4 and rows 3 to 5 label 0, so clusters 1, 2 and 3 are the empty
    // ones; their centroids below start with -0.7, 0.2 and -0.7.
    EXPECT_EQ(result.labels, (std::vector<std::size_t>{4, 4, 4, 0, 0, 0}));
    DoubleMatrix expected(5, 2);
    expected << -0.7, 0.1, -0.7, 0.1, 0.2, 0.9, -0.7, 0.1, 0.2, 0.9;
    EXPECT_TRUE(result.centroids.isApprox(expected, 1e-12)) << result.centroids;
}

TEST(KMeans, SameSeedSameLabels)
{
    const auto rows = read_embeddings("overlap_speakers.f32", 192);
    const DoubleMatrix u = spectral_embedding(rows, 12, 4);
    auto first_generator = seeded();
    auto second_generator = seeded();
    const auto first = kmeans(u, 4, first_generator).labels;
    EXPECT_EQ(kmeans(u, 4, second_generator).labels, first);
    // Equal next values show that both runs also left their generators at the same point.
    EXPECT_EQ(first_generator.next_u64(), second_generator.next_u64());
}

TEST(KMeans, RecoversThreeSeparatedSpeakers)
{
    const auto rows = read_embeddings("three_speakers.f32", 192);
    const auto truth = truth_of("three_speakers");
    const auto reference = golden()["three_speakers"]["reference_spectral_labels"].get<std::vector<std::size_t>>();
    for (std::size_t p : {10u, 20u}) {
        auto generator = seeded();
        const KMeansResult result = kmeans(spectral_embedding(rows, p, 3), 3, generator);
        // For equal partitions the pair count equals its maximum, so the index divides a number by
        // itself and is exactly 1.0.
        EXPECT_EQ(adjusted_rand_index(result.labels, truth), 1.0) << "p=" << p;
        EXPECT_EQ(adjusted_rand_index(result.labels, reference), 1.0) << "p=" << p;
    }
}

TEST(KMeans, RowsOnTwoPointsSplitCleanly)
{
    // Four rows on each of two points: whatever the seeding, the clusters
    // end as the two points and each centroid sits on its point.
    DoubleMatrix u(8, 2);
    u << 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1;
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        auto generator = seeded(seed);
        const KMeansResult result = kmeans(u, 2, generator);
        for (std::size_t i = 2; i < 8; ++i)
            EXPECT_EQ(result.labels[i], result.labels[i % 2]) << "seed " << seed;
        EXPECT_NE(result.labels[0], result.labels[1]) << "seed " << seed;
        // The mean of four equal values of 0 or 1 is exact, so this needs no tolerance.
        EXPECT_EQ(result.centroids.row(static_cast<Eigen::Index>(result.labels[0])), u.row(0));
    }
}

} // namespace
} // namespace scribolant::diarization
