/*
 * Checks k-means on embeddings and the helpers around it: similarities, silhouette scores,
 * centroids, label tidying, submatrices and subsampling. Small inputs have results worked out by
 * hand, and fixture sets are compared with a known truth or reference scores. Label i belongs to
 * row i throughout. Many results are compared as exact label lists, so the numbering of clusters
 * and the way ties fall are fixed here too, not just the grouping. Broken preconditions must throw
 * std::logic_error.
 */
#include "diarization/clustering/embedding_kmeans.h"

#include "diarization/spectral/support/spectral_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace scribolant::diarization {
namespace {

using testing::spectral::adjusted_rand_index;
using testing::spectral::golden;
using testing::spectral::read_embeddings;
using testing::spectral::SplitMix64;
using testing::spectral::truth_of;

using Labels = std::vector<std::size_t>;

// n rows of dim values around `centres` random centres, from a seed.
std::vector<Embedding> synthetic_rows(std::size_t n, std::size_t dim, std::size_t centres, std::uint64_t seed)
{
    // All draws come from this one generator, so the same arguments give the same rows. Changing
    // the order of the draws changes the data of every test that uses it.
    SplitMix64 gen(seed);
    // The shift keeps the top 24 bits, which a float holds exactly; dividing by 2^24 and
    // subtracting 0.5 gives values from -0.5 up to but not including 0.5.
    const auto uniform = [&] { return static_cast<float>(static_cast<double>(gen.next() >> 40) / (1 << 24)) - 0.5f; };
    std::vector<Embedding> centre_rows(centres, Embedding(dim));
    for (auto& c : centre_rows)
        for (float& v : c)
            v = uniform();
    std::vector<Embedding> rows;
    for (std::size_t i = 0; i < n; ++i) {
        // Copies a randomly chosen centre; the noise added next is at most 0.1 per value, so rows
        // stay close to it.
        Embedding row = centre_rows[gen.next() % centres];
        for (float& v : row)
            v += 0.2f * uniform();
        rows.push_back(std::move(row));
    }
    return rows;
}

TEST(EmbeddingKMeans, RecoversThreeSeparatedSpeakers)
{
    const auto rows = read_embeddings("three_speakers.f32", 192);
    const Labels labels = embedding_kmeans(rows, 3, 20);
    // The adjusted Rand index is 1 only for the same grouping, whatever numbers the clusters
    // carry.
    EXPECT_EQ(adjusted_rand_index(labels, truth_of("three_speakers")), 1.0);
    // A second run must give identical labels, so the start may not depend on unseeded randomness.
    EXPECT_EQ(embedding_kmeans(rows, 3, 20), labels);
}

TEST(EmbeddingKMeans, TwoGroupsSplitWithRowZerosGroupFirst)
{
    // Rows 0, 2 and 4 lie near the first axis, the others near the second.
    const std::vector<Embedding> rows = {{1, 0.1f}, {0.1f, 1}, {1, 0}, {0, 1}, {0.9f, 0.2f}, {0, 1}};
    EXPECT_EQ(embedding_kmeans(rows, 2, 20), (Labels{0, 1, 0, 1, 0, 1}));
}

TEST(EmbeddingKMeans, DegenerateInputs)
{
    const std::vector<Embedding> same(5, Embedding{0.3f, -0.2f, 0.9f});
    // Three clusters are asked for, but with identical rows no other centroid is strictly closer
    // than centroid 0.
    EXPECT_EQ(embedding_kmeans(same, 3, 20), Labels(5, 0));

    const std::vector<Embedding> spread = {{1, 0}, {0, 1}, {-1, 0}};
    // With no iterations the labels stay at their starting value 0.
    EXPECT_EQ(embedding_kmeans(spread, 3, 0), Labels(3, 0));
    EXPECT_EQ(embedding_kmeans(spread, 3, 20), (Labels{0, 2, 1}));  // farthest first: row 2, then row 1

    const std::vector<Embedding> empty_rows(4);
    EXPECT_EQ(embedding_kmeans(empty_rows, 2, 20), Labels(4, 0));

    // A zero row has cosine 0 to everything; it stays with centroid 0 unless
    // another centroid is strictly closer.
    const std::vector<Embedding> with_zero = {{1, 0}, {0, 0}, {-1, 0}};
    EXPECT_EQ(embedding_kmeans(with_zero, 2, 20), (Labels{0, 0, 1}));

    // More clusters than rows: the clusters left empty restart from row 0
    // (from the last row, row 2 would move to cluster 3).
    const std::vector<Embedding> few = {{-0.7f, -0.4f, 0.6f}, {0.7f, -0.3f, 0.2f}, {0.1f, 0.4f, 0.4f}};
    EXPECT_EQ(embedding_kmeans(few, 6, 20), (Labels{0, 1, 2}));
}

// There must be at least one row and one cluster, and all rows must have the same length.
TEST(EmbeddingKMeans, BrokenPreconditionsThrow)
{
    EXPECT_THROW(embedding_kmeans({}, 2, 20), std::logic_error);
    EXPECT_THROW(embedding_kmeans(std::vector<Embedding>{{1, 0}}, 0, 20), std::logic_error);
    EXPECT_THROW(embedding_kmeans(std::vector<Embedding>{{1, 0}, {1}}, 2, 20), std::logic_error);
}

TEST(SimilarityMatrix, DiagonalOneSymmetricAndZeroRows)
{
    // Rows 0 and 3 point the same way with lengths 1 and 3, so their similarity is 1: length plays
    // no part.
    const std::vector<Embedding> rows = {{1, 0}, {0, 0}, {1, 1}, {3, 0}};
    const FloatMatrix s = similarity_matrix(rows, 4);
    EXPECT_EQ(s, s.transpose());
    // The diagonal is 1 even for the zero row, whose similarity to the other rows is 0.
    for (Eigen::Index i = 0; i < 4; ++i)
        EXPECT_EQ(s(i, i), 1.0f);
    for (Eigen::Index j : {0, 2, 3})
        EXPECT_EQ(s(1, j), 0.0f);
    EXPECT_NEAR(s(0, 3), 1.0f, 1e-6f);

    // The second argument takes only the first rows, and the result must equal the corner of the
    // full matrix exactly. Asking for more rows than there are throws.
    const FloatMatrix first_two = similarity_matrix(rows, 2);
    EXPECT_EQ(first_two, s.topLeftCorner(2, 2));
    EXPECT_EQ(similarity_matrix(rows, 0).size(), 0);
    EXPECT_THROW(similarity_matrix(rows, 5), std::logic_error);
}

TEST(SilhouetteScore, Table)
{
    FloatMatrix s(3, 3);
    // As distances, 1 - s, rows 0-1, 0-2 and 1-2 are 0.2, 0.8 and 0.6 apart. With labels 0, 0, 1,
    // row 0 scores (0.8 - 0.2) / 0.8 = 0.75, row 1 scores (0.6 - 0.2) / 0.6, about 0.667, and the
    // singleton 1, a mean of about 0.806.
    s << 1, 0.8f, 0.2f, 0.8f, 1, 0.4f, 0.2f, 0.4f, 1;
    struct Case {
        const char* name;
        Labels labels;
        std::size_t n;
        float expected;
    };
    // A single cluster scores 0 under id 0 but -1 under id 1, so in that case the score depends on
    // the numbering. A gap between ids makes no difference.
    const Case cases[] = {
        {"one id, not 0", {1, 1, 1}, 3, -1.0f},
        {"all zero", {0, 0, 0}, 3, 0.0f},
        {"one row", {0, 1, 1}, 1, 0.0f},
        {"no rows", {}, 0, 0.0f},
        // Rows 0 and 1 score 1 - 0.2/0.8 and 1 - 0.2/0.6; the singleton 1.
        {"singleton", {0, 0, 1}, 3, (0.75f + (1.0f - 0.2f / 0.6f) + 1.0f) / 3.0f},
        {"ids with a gap", {0, 0, 2}, 3, (0.75f + (1.0f - 0.2f / 0.6f) + 1.0f) / 3.0f},
        // Every row alone: a = 0 for all, each scores 1.
        {"all singletons", {0, 1, 2}, 3, 1.0f},
        // The only other cluster lies beyond n: nobody is counted.
        {"other cluster outside n", {0, 0, 1}, 2, 0.0f},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(silhouette_score(s, c.labels, c.n), c.expected, 1e-6f) << c.name;
}

TEST(SilhouetteScore, MatchesTheReference)
{
    const auto rows = read_embeddings("overlap_speakers.f32", 192);
    const FloatMatrix s = similarity_matrix(rows, rows.size());
    for (const auto& c : golden()["silhouette"]) {
        const auto labels = c["labels"].get<Labels>();
        EXPECT_NEAR(silhouette_score(s, labels, c["n"].get<std::size_t>()), c["expected"].get<double>(), 1e-5)
            << c["name"].get<std::string>();
    }
    // Compared exactly, unlike the reference scores above: both sides must do the same arithmetic
    // on the same matrix.
    EXPECT_EQ(embedding_silhouette(rows, truth_of("overlap_speakers")),
              silhouette_score(s, truth_of("overlap_speakers"), rows.size()));
}

TEST(SilhouetteScore, BrokenPreconditionsThrow)
{
    // n may exceed neither the number of labels (2 here) nor the size of the matrix (3).
    const FloatMatrix s = FloatMatrix::Identity(3, 3);
    EXPECT_THROW(silhouette_score(s, Labels{0, 1}, 3), std::logic_error);
    EXPECT_THROW(silhouette_score(s, Labels{0, 1, 0, 1}, 4), std::logic_error);
}

TEST(EmbeddingSilhouette, FewerThanTwoRowsIsZero)
{
    EXPECT_EQ(embedding_silhouette({}, {}), 0.0f);
    EXPECT_EQ(embedding_silhouette(std::vector<Embedding>{{1, 0}}, Labels{3}), 0.0f);
}

TEST(ClusterCentroids, UnitMeansAndFlags)
{
    // Rows are averaged at their own length and only the mean is made a unit vector. Cluster 2
    // shows the difference: scaling its rows first would give about (0.38, 0.92) and not (0.32,
    // 0.95).
    const std::vector<Embedding> rows = {{2, 0}, {0, 2}, {4, 0}, {1, 1}};
    const ClusterCentroids out = compute_cluster_centroids(rows, Labels{0, 2, 0, 2}, 3);
    ASSERT_EQ(out.centroids.size(), 3u);
    // Cluster 1 has no rows but keeps its place with a zero centroid, so a centroid's index is
    // still its label.
    EXPECT_EQ(out.has_members, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(out.centroids[0], (Embedding{1, 0}));
    EXPECT_EQ(out.centroids[1], (Embedding{0, 0}));
    EXPECT_NEAR(out.centroids[2][0], 1.0f / std::sqrt(10.0f), 1e-6f);  // mean (0.5, 1.5)
    EXPECT_NEAR(out.centroids[2][1], 3.0f / std::sqrt(10.0f), 1e-6f);

    // Fewer labels than rows: the extra rows are left out.
    const ClusterCentroids partial = compute_cluster_centroids(rows, Labels{1}, 2);
    EXPECT_EQ(partial.has_members, (std::vector<bool>{false, true}));
    EXPECT_EQ(partial.centroids[1], (Embedding{1, 0}));

    // A zero mean stays zero.
    const ClusterCentroids zero = compute_cluster_centroids(std::vector<Embedding>{{1, 0}, {-1, 0}}, Labels{0, 0}, 1);
    // Dividing this mean by its length, 0, would give NaN.
    EXPECT_EQ(zero.centroids[0], (Embedding{0, 0}));
}

TEST(ClusterCentroids, BrokenPreconditionsThrow)
{
    const std::vector<Embedding> rows = {{1, 0}, {0, 1}};
    // In turn: a label beyond the cluster count, more labels than rows, no rows at all, and rows
    // of unequal length.
    EXPECT_THROW(compute_cluster_centroids(rows, Labels{0, 3}, 3), std::logic_error);
    EXPECT_THROW(compute_cluster_centroids(rows, Labels{0, 0, 0}, 1), std::logic_error);
    EXPECT_THROW(compute_cluster_centroids({}, {}, 1), std::logic_error);
    EXPECT_THROW(compute_cluster_centroids(std::vector<Embedding>{{1}, {1, 2}}, Labels{0, 0}, 1), std::logic_error);
}

TEST(Labels, CompactAndMembers)
{
    Labels labels = {5, 5, 2, 7, 2};
    compact_labels(labels);
    // New ids follow first appearance, not size: 5 becomes 0, 2 becomes 1 and 7 becomes 2.
    EXPECT_EQ(labels, (Labels{0, 0, 1, 2, 1}));
    Labels none;
    compact_labels(none);
    EXPECT_TRUE(none.empty());

    EXPECT_EQ(cluster_member_indices(Labels{3, 1, 3, 0, 3}, 3), (Labels{0, 2, 4}));
    EXPECT_TRUE(cluster_member_indices(Labels{3, 1}, 2).empty());
}

TEST(Submatrix, PicksRowsAndColumns)
{
    FloatMatrix m(3, 3);
    // Each value is 10 * row + column, so the result shows where it was taken from. Indices 2, 0
    // keep their order and are not sorted: the first row is (2,2), (2,0).
    m << 0, 1, 2, 10, 11, 12, 20, 21, 22;
    const Labels indices = {2, 0};
    FloatMatrix expected(2, 2);
    expected << 22, 20, 2, 0;
    EXPECT_EQ(submatrix(m, indices), expected);
    EXPECT_EQ(submatrix(m, Labels{}).size(), 0);
    EXPECT_THROW(submatrix(m, Labels{3}), std::logic_error);
}

TEST(StratifiedSubsample, ExactDistinctSortedCounts)
{
    struct Case {
        std::size_t rows, target;
    };
    const auto check = [](const std::vector<Embedding>& rows, std::size_t target) {
        const Labels picked = stratified_subsample(rows, target);
        // Names the failing case in one number: 801 rows with target 800 give 8010800.
        const std::size_t where = rows.size() * 10000 + target;
        EXPECT_EQ(picked.size(), std::min(target, rows.size())) << where;
        EXPECT_TRUE(std::adjacent_find(picked.begin(), picked.end(), std::greater_equal<>()) == picked.end())
            << where;  // strictly ascending, so distinct
        // A target of 0 gives an empty list, on which back() may not be called. As the list
        // ascends, checking the last index covers them all.
        if (!picked.empty()) {
            EXPECT_LT(picked.back(), rows.size()) << where;
        }
        EXPECT_EQ(stratified_subsample(rows, target), picked) << where;
    };
    // The pairs include targets one below the row count, equal to it, above it and zero.
    for (const Case c : {Case{801, 800}, Case{1001, 800}, Case{1001, 500}, Case{60, 10}, Case{60, 59},
                         Case{60, 60}, Case{60, 100}, Case{30, 0}, Case{12, 5}}) {
        check(synthetic_rows(c.rows, 16, 6, c.rows), c.target);
    }
    check(read_embeddings("overlap_speakers.f32", 192), 50);
}

TEST(StratifiedSubsample, TargetAtLeastNGivesEveryRow)
{
    const auto rows = synthetic_rows(7, 4, 2, 1);
    EXPECT_EQ(stratified_subsample(rows, 7), (Labels{0, 1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(stratified_subsample(rows, 70).size(), 7u);
}

TEST(StratifiedSubsample, EveryStratumIsRepresented)
{
    // 1000 rows in 4 tight groups of very different sizes: a 100-row sample
    // keeps at least 5 rows of each.
    std::vector<Embedding> rows;
    // A purely proportional sample would take 1 of the 10 rows in the last group, so finding 5
    // there shows that small groups get a minimum share.
    const std::size_t sizes[] = {850, 100, 40, 10};
    for (std::size_t g = 0; g < 4; ++g) {
        for (std::size_t i = 0; i < sizes[g]; ++i) {
            // The background is 0.00 to 0.06 and one value per group is 1, so rows of one group
            // are nearly parallel and the groups far apart.
            Embedding row(8, 0.01f * static_cast<float>(i % 7));
            row[g] = 1.0f;
            rows.push_back(row);
        }
    }
    const Labels picked = stratified_subsample(rows, 100);
    ASSERT_EQ(picked.size(), 100u);
    std::size_t per_group[4] = {};
    // The groups were added one after another, so the row index tells the group: 850, 950 and 990
    // are the running totals of the sizes.
    for (std::size_t index : picked)
        ++per_group[index < 850 ? 0 : index < 950 ? 1 : index < 990 ? 2 : 3];
    for (std::size_t g = 0; g < 4; ++g)
        EXPECT_GE(per_group[g], 5u) << "group " << g;
}

} // namespace
} // namespace scribolant::diarization
