#include "diarization/clustering/refinement_passes.h"

#include "common/diag.h"
#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/clustering/speaker_clustering.h"
#include "clustering_fixtures.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <optional>

namespace scribolant::diarization {
namespace {

using testing::clustering::at_angle;
using Labels = std::vector<std::size_t>;

bool has_line(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Unit vector i of a space with `dim` axes.
Embedding axis(std::size_t dim, std::size_t i, float scale = 1.0f)
{
    Embedding v(dim, 0.0f);
    v[i] = scale;
    return v;
}

// A similarity matrix from the group of every line: value(g, h) between lines
// of groups g and h, 1.0 on the diagonal.
FloatMatrix block_similarity(const Labels& groups, const std::function<float(std::size_t, std::size_t)>& value)
{
    const auto n = static_cast<Eigen::Index>(groups.size());
    FloatMatrix s(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j)
            s(i, j) = i == j ? 1.0f : value(groups[static_cast<std::size_t>(i)], groups[static_cast<std::size_t>(j)]);
    return s;
}

// `count` lines of each group in turn: {0 x c0, 1 x c1, ...}.
Labels groups_of(const std::vector<std::size_t>& counts)
{
    Labels labels;
    for (std::size_t g = 0; g < counts.size(); ++g)
        labels.insert(labels.end(), counts[g], g);
    return labels;
}

// ------------------------------------------------------------ one-voice joins

// Lines at the given positions along one axis (a second axis holds a small
// alternating offset, as lines never lie exactly on one line).
std::vector<Embedding> lines_at(const std::vector<float>& positions)
{
    std::vector<Embedding> rows;
    for (std::size_t i = 0; i < positions.size(); ++i)
        rows.push_back({positions[i], i % 2 == 0 ? 0.05f : -0.05f});
    return rows;
}

// n positions evenly from `from` to `to`.
std::vector<float> evenly(std::size_t n, float from, float to)
{
    std::vector<float> out;
    for (std::size_t i = 0; i < n; ++i)
        out.push_back(from + (to - from) * static_cast<float>(i) / static_cast<float>(n - 1));
    return out;
}

std::vector<std::size_t> indices(std::size_t from, std::size_t to)
{
    std::vector<std::size_t> out;
    for (std::size_t i = from; i < to; ++i)
        out.push_back(i);
    return out;
}

// One voice spread evenly fills the way between the centres of any two of
// its parts; two voices leave it empty, and a single line there is a stray.
TEST(OneVoiceJoin, MiddleShare)
{
    std::vector<float> two_voices = evenly(10, -0.1f, 0.1f);
    for (float x : evenly(10, 0.9f, 1.1f))
        two_voices.push_back(x);
    std::vector<float> one_stray = two_voices;
    one_stray[9] = 0.5f;
    std::vector<float> two_strays = one_stray;
    two_strays[8] = 0.55f;
    struct Case {
        const char* name;
        std::vector<float> positions;
        std::size_t split;  // lines before it are cluster a, the rest b
        float share;
    };
    for (const Case& c : {
             // Lines i/15 for i = 0..15, halves centred at 3.5/15 and 11.5/15:
             // the lines 6/15 to 9/15 lie in the middle half between.
             Case{"one voice spread evenly, in halves", evenly(16, 0.0f, 1.0f), 8, 0.25f},
             // Lines i/20, parts centred at 3/20 and 13.5/20: 6/20 to 10/20.
             Case{"one voice, a third and two thirds", evenly(21, 0.0f, 1.0f), 7, 5.0f / 21.0f},
             Case{"two voices", two_voices, 10, 0.0f},
             Case{"two voices, one line between", one_stray, 10, 0.0f},
             Case{"two voices, two lines between", two_strays, 10, 0.1f},
         }) {
        SCOPED_TRACE(c.name);
        const std::vector<Embedding> rows = lines_at(c.positions);
        EXPECT_FLOAT_EQ(middle_share(rows, indices(0, c.split), indices(c.split, rows.size())), c.share);
    }
    const std::vector<Embedding> rows = lines_at(evenly(4, 0.0f, 1.0f));
    EXPECT_FLOAT_EQ(middle_share(rows, {}, indices(0, 4)), 0.0f);
    EXPECT_FLOAT_EQ(middle_share(std::vector<Embedding>(4, Embedding{1.0f, 0.0f}), indices(0, 2), indices(2, 4)),
                    1.0f);
}

// Parts of one voice are joined, the pair with the fullest middle first, down
// to one cluster a voice; distinct voices stay apart; the larger part keeps
// its id and the result is renumbered.
TEST(OneVoiceJoin, JoinsThePartsOfAVoice)
{
    std::vector<float> positions = evenly(24, 0.0f, 1.0f);  // one voice in three parts
    for (float x : evenly(6, 2.9f, 3.1f))                    // another, far away
        positions.push_back(x);
    const std::vector<Embedding> rows = lines_at(positions);
    struct Case {
        const char* name;
        Labels labels;
        Labels joined;
    };
    const auto repeat = [](std::vector<std::pair<std::size_t, std::size_t>> runs) {
        Labels out;
        for (const auto& [label, count] : runs)
            out.insert(out.end(), count, label);
        return out;
    };
    for (const Case& c : {
             Case{"three parts and a voice", repeat({{2, 8}, {0, 8}, {1, 8}, {3, 6}}),
                  repeat({{0, 24}, {1, 6}})},
             Case{"two unequal parts", repeat({{0, 6}, {1, 18}, {2, 6}}), repeat({{0, 24}, {1, 6}})},
             Case{"already one cluster a voice", repeat({{1, 24}, {0, 6}}), repeat({{1, 24}, {0, 6}})},
         }) {
        SCOPED_TRACE(c.name);
        diag::Capture capture;
        EXPECT_EQ(join_one_voice_clusters(rows, c.labels, 0.125f), c.joined);
        EXPECT_EQ(capture.contains("are one voice"), c.labels != c.joined);
    }
    // Two voices each split in two: each voice's halves are joined, the
    // voices stay two.
    std::vector<float> two = evenly(12, 0.0f, 1.0f);
    for (float x : evenly(12, 3.0f, 4.0f))
        two.push_back(x);
    EXPECT_EQ(join_one_voice_clusters(lines_at(two), repeat({{0, 6}, {1, 6}, {2, 6}, {3, 6}}), 0.125f),
              repeat({{0, 12}, {1, 12}}));
    EXPECT_THROW(join_one_voice_clusters(rows, Labels{0, 1}, 0.125f), std::logic_error);
}

// ---------------------------------------------------------------- small merges

TEST(SmallClusterMerges, ThresholdsRefusalsAndMinimum)
{
    // Similarity 0.9 inside a group, `cross` between groups.
    const auto similarity = [](const Labels& groups, float cross) {
        return block_similarity(groups, [cross](std::size_t g, std::size_t h) { return g == h ? 0.9f : cross; });
    };
    struct Case {
        const char* name;
        Labels labels;
        float cross;
        std::optional<std::size_t> min_k;
        Labels expected;
        std::vector<std::string> lines;  // all lines, in order
        std::vector<ClusterMergeRecord> records;
    };
    const std::vector<Case> cases = {
        {"three lines", {0, 1, 2}, 0.9f, std::nullopt, {0, 1, 2}, {}, {}},
        {"all in cluster 0", Labels(10, 0), 0.9f, std::nullopt, Labels(10, 0), {}, {}},
        {"n 100, largest label 4: threshold 5", groups_of({20, 20, 20, 20, 20}), 0.1f, std::nullopt,
         groups_of({20, 20, 20, 20, 20}), {"[Clustering] Small cluster threshold: 5 segments (expected avg: 20, k=5)"}, {}},
        {"n 60, largest label 4: threshold 3", groups_of({12, 12, 12, 12, 12}), 0.1f, std::nullopt,
         groups_of({12, 12, 12, 12, 12}), {"[Clustering] Small cluster threshold: 3 segments (expected avg: 12, k=5)"}, {}},
        {"2 -> 1 at 0.49 is refused", groups_of({40, 2}), 0.49f, std::nullopt, groups_of({40, 2}),
         {"[Clustering] Small cluster threshold: 5 segments (expected avg: 21, k=2)",
          "[Clustering] Refusing 2→1 merge: cross-cluster sim 0.490 < 0.5 threshold"},
         {}},
        {"2 -> 1 at 0.5 merges", groups_of({40, 2}), 0.5f, std::nullopt, Labels(42, 0),
         {"[Clustering] Small cluster threshold: 5 segments (expected avg: 21, k=2)",
          "[Clustering] Merging small cluster 1 (2 segments) into cluster 0 (sim: 0.500)"},
         {{1, 0, 2, 0.5f}}},
        {"min_k 3 keeps three clusters", groups_of({20, 20, 1}), 0.5f, 3, groups_of({20, 20, 1}),
         {"[Clustering] Small cluster threshold: 3 segments (expected avg: 13, k=3)",
          "[Clustering] min_k=3: stopping small_cluster_merges at 3 active clusters"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diag::Capture capture;
        ClusteringDiagnostics diagnostics;
        const Labels groups = c.labels;
        EXPECT_EQ(small_cluster_merges(c.labels, similarity(groups, c.cross), &diagnostics, c.min_k), c.expected);
        EXPECT_EQ(capture.texts(), c.lines);
        ASSERT_EQ(diagnostics.small_cluster_merges.size(), c.records.size());
        for (std::size_t i = 0; i < c.records.size(); ++i) {
            EXPECT_EQ(diagnostics.small_cluster_merges[i].merged_cluster, c.records[i].merged_cluster);
            EXPECT_EQ(diagnostics.small_cluster_merges[i].merged_into, c.records[i].merged_into);
            EXPECT_EQ(diagnostics.small_cluster_merges[i].merged_segment_count, c.records[i].merged_segment_count);
            EXPECT_EQ(diagnostics.small_cluster_merges[i].similarity, c.records[i].similarity);
        }
    }
}

TEST(SmallClusterMerges, SmallestFirstLowestIdOnTiesAndGapsStay)
{
    // Groups 0..5 with sizes 20, 2, 20, 2, 0, 20 (id 4 unused). Group 1 is
    // equally similar (0.6) to groups 2 and 5 and merges into 2; group 3 is
    // nearest to 5.
    const Labels labels = groups_of({20, 2, 20, 2, 0, 20});
    const auto value = [](std::size_t g, std::size_t h) {
        if (g == h)
            return 0.9f;
        const std::size_t lo = std::min(g, h);
        const std::size_t hi = std::max(g, h);
        if (lo == 1 && (hi == 2 || hi == 5))
            return 0.6f;
        if (lo == 3 && hi == 5)
            return 0.7f;
        return 0.1f;
    };
    const FloatMatrix s = block_similarity(labels, value);
    for (const bool with_record : {true, false}) {
        diag::Capture capture;
        ClusteringDiagnostics diagnostics;
        const Labels merged = small_cluster_merges(labels, s, with_record ? &diagnostics : nullptr, std::nullopt);
        EXPECT_EQ(merged, groups_of({20, 0, 22, 0, 0, 22}));
        EXPECT_EQ(capture.texts(),
                  (std::vector<std::string>{
                      "[Clustering] Small cluster threshold: 3 segments (expected avg: 10, k=6)",
                      "[Clustering] Merging small cluster 1 (2 segments) into cluster 2 (sim: 0.600)",
                      "[Clustering] Merging small cluster 3 (2 segments) into cluster 5 (sim: 0.700)"}));
        EXPECT_EQ(diagnostics.small_cluster_merges.size(), with_record ? 2u : 0u);
    }
}

// A speaker with a few lines of their own: a group of 2 lines beside two
// groups of 15. It is kept when it is no closer to its nearest cluster than
// the two large clusters are to each other (0.4) and its lines are closer to
// each other than to that cluster; otherwise it is folded as before.
TEST(SmallClusterMerges, FewLinesAsFarAsDistinctVoicesStayApart)
{
    struct Case {
        const char* name;
        std::size_t small_lines;
        float small_within;  // between the small group's own lines
        float small_to_0;    // nearest cluster
        bool merged;
        std::string line;
        float distinct = 0.4f;  // between the two large clusters
    };
    const std::vector<Case> cases = {
        {"as far as distinct voices", 2, 0.9f, 0.3f, false,
         "[Clustering] Keeping small cluster 2 (2 segments) apart: sim 0.300 to cluster 0 is no closer than "
         "distinct clusters (0.400)"},
        {"exactly as far", 2, 0.9f, 0.4f, false,
         "[Clustering] Keeping small cluster 2 (2 segments) apart: sim 0.400 to cluster 0 is no closer than "
         "distinct clusters (0.400)"},
        {"closer than distinct voices", 2, 0.9f, 0.45f, true,
         "[Clustering] Merging small cluster 2 (2 segments) into cluster 0 (sim: 0.450)"},
        {"lines unlike each other", 2, 0.2f, 0.3f, true,
         "[Clustering] Merging small cluster 2 (2 segments) into cluster 0 (sim: 0.300)"},
        {"a single line", 1, 0.9f, 0.3f, true,
         "[Clustering] Merging small cluster 2 (1 segments) into cluster 0 (sim: 0.300)"},
        // The voices found are far apart (centred on the voices, distinct
        // ones are near 0): a quiet voice of two lines, as unlike the nearest
        // cluster as two voices are, still stays.
        {"unlike every cluster, voices far apart", 2, 0.8f, 0.05f, false,
         "[Clustering] Keeping small cluster 2 (2 segments) apart: sim 0.050 to cluster 0 is below 0.100, as unlike "
         "as two voices",
         -0.1f},
        // One voice's lines scattered by noise: a pair a little nearer.
        {"near a cluster, voices far apart", 2, 0.8f, 0.15f, true,
         "[Clustering] Merging small cluster 2 (2 segments) into cluster 0 (sim: 0.150)", -0.1f},
        {"a single line unlike every cluster", 1, 0.9f, 0.05f, true,
         "[Clustering] Merging small cluster 2 (1 segments) into cluster 0 (sim: 0.050)", -0.1f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Labels labels = groups_of({15, 15, c.small_lines});
        const FloatMatrix s = block_similarity(labels, [&](std::size_t g, std::size_t h) {
            if (g == h)
                return g == 2 ? c.small_within : 0.9f;
            const std::size_t lo = std::min(g, h);
            const std::size_t hi = std::max(g, h);
            if (lo == 0 && hi == 1)
                return c.distinct;
            return lo == 0 ? c.small_to_0 : std::min(0.1f, c.small_to_0 - 0.05f);
        });
        diag::Capture capture;
        ClusteringDiagnostics diagnostics;
        Labels expected = labels;
        if (c.merged)
            std::replace(expected.begin(), expected.end(), std::size_t{2}, std::size_t{0});
        EXPECT_EQ(small_cluster_merges(labels, s, &diagnostics, std::nullopt), expected);
        EXPECT_TRUE(has_line(capture.texts(), c.line)) << c.line;
        EXPECT_EQ(diagnostics.small_cluster_merges.size(), c.merged ? 1u : 0u);
    }
}

// ------------------------------------------------------------- depleted merge

TEST(DepletedMerge, ProtectionMergeAndRenumbering)
{
    // Cluster 1: four lines at +-78.46 degrees around the y axis in the y-z
    // plane, silhouette cos(78.46) = 0.20 (both other centroids are at right
    // angles). Cluster 2: three lines around the x axis, centroid on cluster
    // 0's, silhouette 0: it merges into 0.
    const float c = std::cos(78.463f * 3.14159265f / 180.0f);
    const float s = std::sin(78.463f * 3.14159265f / 180.0f);
    const float c10 = std::cos(10.0f * 3.14159265f / 180.0f);
    const float s10 = std::sin(10.0f * 3.14159265f / 180.0f);
    std::vector<Embedding> rows;
    Labels labels;
    const auto add = [&](std::size_t label, Embedding e) {
        labels.push_back(label);
        rows.push_back(std::move(e));
    };
    add(2, {c10, s10, 0});
    add(1, {0, c, s});
    add(1, {0, c, -s});
    for (int i = 0; i < 20; ++i)
        add(0, {1, 0, 0});
    add(1, {0, c, s});
    add(2, {c10, -s10, 0});
    add(1, {0, c, -s});
    add(2, {1, 0, 0});

    diag::Capture capture;
    ClusteringDiagnostics diagnostics;
    const Labels merged = merge_depleted_clusters(rows, labels, 6, diagnostics, std::nullopt);
    Labels expected;
    for (std::size_t label : labels)
        expected.push_back(label == 1 ? 1 : 0);
    EXPECT_EQ(merged, expected);  // 2 -> 0, then renumbered by first appearance
    ASSERT_EQ(diagnostics.depleted_cluster_merges.size(), 2u);
    const DepletedMergeRecord& protection = diagnostics.depleted_cluster_merges[0];
    EXPECT_EQ(protection.depleted_cluster, 1u);
    EXPECT_EQ(protection.merged_into, 1u);
    EXPECT_EQ(protection.segment_count, 4u);
    EXPECT_NEAR(protection.similarity, 0.20f, 1e-4f);
    const DepletedMergeRecord& merge = diagnostics.depleted_cluster_merges[1];
    EXPECT_EQ(merge.depleted_cluster, 2u);
    EXPECT_EQ(merge.merged_into, 0u);
    EXPECT_EQ(merge.segment_count, 3u);
    EXPECT_NEAR(merge.similarity, 1.0f, 1e-6f);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "[Diarization] Post-reclassification: cluster 1 has 4 segments (< 6) but silhouette 0.200 > 0.150, "
                  "PROTECTED",
                  "[Diarization] Post-reclassification: cluster 2 has 3 segments (min=6), merging with cluster 0 "
                  "(similarity=1.000)",
                  "[Diarization] Post-reclassification: all clusters ≥6 segments (or protected), no more merges"}));
}

TEST(DepletedMerge, GuardsAndClusterMinimum)
{
    const Embedding x = at_angle(0);
    const Embedding y = at_angle(90);
    std::vector<Embedding> thirty_three(30, x);
    thirty_three.insert(thirty_three.end(), 3, y);
    Labels one_then_zero(3, 1);  // cluster 1 first: the result is renumbered
    one_then_zero.insert(one_then_zero.end(), 30, 0);
    std::vector<Embedding> ordered(3, y);
    ordered.insert(ordered.end(), 30, x);

    std::vector<Embedding> four_clusters;
    Labels four_labels;
    for (std::size_t c = 0; c < 4; ++c) {
        const std::size_t size = c == 3 ? 2 : 10;
        four_clusters.insert(four_clusters.end(), size, at_angle(20.0 * static_cast<double>(c)));
        four_labels.insert(four_labels.end(), size, c);
    }
    std::vector<Embedding> uneven(4, x);
    uneven[2] = {1, 0, 0};
    // A single line is merged even though it is far from everything.
    std::vector<Embedding> single(10, x);
    single.insert(single.end(), 10, at_angle(10));
    single.push_back(at_angle(170));

    struct Case {
        const char* name;
        std::vector<Embedding> rows;
        Labels labels;
        std::optional<std::size_t> min_k;
        Labels expected;
        std::vector<std::string> lines;
        std::size_t records;
    };
    const std::vector<Case> cases = {
        {"no labels", {x}, {}, std::nullopt, {}, {}, 0},
        {"all in cluster 0", {x, y}, {0, 0}, std::nullopt, {0, 0}, {}, 0},
        {"40 embeddings, 39 labels", std::vector<Embedding>(40, x), Labels(39, 1), std::nullopt, Labels(39, 1),
         {"[Diarization] Post-reclassification: embeddings.len()=40 != labels.len()=39, skipping merge"}, 0},
        {"uneven lengths", uneven, {0, 1, 0, 1}, std::nullopt, {0, 1, 0, 1},
         {"[Diarization] Post-reclassification: skipping merge (non-uniform embedding dimension)"}, 0},
        {"two active clusters", ordered, one_then_zero, std::nullopt, groups_of({3, 30}),
         {"[Diarization] Post-reclassification: cluster 1 has 3 segments but only 2 active clusters (min_k=2), "
          "skipping merge"},
         0},
        {"min_k 4", four_clusters, four_labels, 4, four_labels,
         {"[Diarization] Post-reclassification: cluster 3 has 2 segments but only 4 active clusters (min_k=4), "
          "skipping merge"},
         0},
        {"single line", single, groups_of({10, 10, 1}), std::nullopt, groups_of({10, 11}),
         {"[Diarization] Post-reclassification: cluster 2 has 1 segments (min=6), merging with cluster 1 "
          "(similarity=-0.940)",
          "[Diarization] Post-reclassification: all clusters ≥6 segments (or protected), no more merges"},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        diag::Capture capture;
        ClusteringDiagnostics diagnostics;
        EXPECT_EQ(merge_depleted_clusters(c.rows, c.labels, 6, diagnostics, c.min_k), c.expected);
        EXPECT_EQ(capture.texts(), c.lines);
        EXPECT_EQ(diagnostics.depleted_cluster_merges.size(), c.records);
    }
}


// ---------------------------------------------------------------- junk dissolve

struct JunkRun {
    Labels labels;
    ClusteringDiagnostics diagnostics;
    std::vector<std::string> lines;
};

JunkRun run_junk(const std::vector<Embedding>& rows, const Labels& labels, std::optional<std::size_t> min_k)
{
    diag::Capture capture;
    ClusteringDiagnostics diagnostics;
    Labels out = junk_cluster_dissolve(rows, labels, diagnostics, min_k);
    return JunkRun{std::move(out), std::move(diagnostics), capture.texts()};
}

TEST(JunkDissolve, InputGuardsLeaveEverythingAlone)
{
    const Embedding x = at_angle(0);
    std::vector<Embedding> uneven(4, x);
    uneven[3] = {1, 0, 0};
    struct Case {
        const char* name;
        std::vector<Embedding> rows;
        Labels labels;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"all in cluster 0", std::vector<Embedding>(5, x), Labels(5, 0), {}},
        {"one line", {x}, {0}, {}},
        {"10 embeddings, 9 labels", std::vector<Embedding>(10, x), Labels(9, 1),
         {"[Diarization] junk_cluster_dissolve: skipping (embeddings=10, labels=9)"}},
        {"no embeddings", {}, {}, {"[Diarization] junk_cluster_dissolve: skipping (embeddings=0, labels=0)"}},
        {"uneven lengths", uneven, {1, 0, 1, 0}, {"[Diarization] junk_cluster_dissolve: skipping (non-uniform embedding dimension)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JunkRun run = run_junk(c.rows, c.labels, std::nullopt);
        EXPECT_EQ(run.labels, c.labels);
        EXPECT_EQ(run.lines, c.lines);
        EXPECT_FALSE(run.diagnostics.junk_cluster_dissolve);
    }
}

// A phantom: 50 weakly alike lines (shared direction e1, cosine 0.1 apart)
// of which `misassigned` also lean towards the centroid of the 60 lines of
// the largest cluster (shared direction e0, cosine 0.2 apart). Every line has
// a private axis of its own.
std::pair<std::vector<Embedding>, Labels> phantom_case(std::size_t misassigned)
{
    const std::size_t dim = 2 + 110;
    std::vector<Embedding> rows;
    Labels labels;
    for (std::size_t i = 0; i < 50; ++i) {  // the phantom first: renumbering shows
        Embedding e = axis(dim, 2 + rows.size(), i < misassigned ? std::sqrt(0.41f) : std::sqrt(0.9f));
        e[1] = std::sqrt(0.1f);
        if (i < misassigned)
            e[0] = 0.7f;
        rows.push_back(std::move(e));
        labels.push_back(1);
    }
    for (std::size_t i = 0; i < 60; ++i) {
        Embedding e = axis(dim, 2 + rows.size(), std::sqrt(0.8f));
        e[0] = std::sqrt(0.2f);
        rows.push_back(std::move(e));
        labels.push_back(0);
    }
    return {rows, labels};
}

TEST(JunkDissolve, PhantomAtTwentyTwoPercentButNotTwenty)
{
    {
        const auto [rows, labels] = phantom_case(10);
        const JunkRun run = run_junk(rows, labels, std::nullopt);
        EXPECT_EQ(run.labels, labels);  // not renumbered
        EXPECT_EQ(run.lines, std::vector<std::string>{"[Diarization] No junk clusters detected (threshold ratio=0.45)"});
        ASSERT_TRUE(run.diagnostics.junk_cluster_dissolve);
        EXPECT_TRUE(run.diagnostics.junk_cluster_dissolve->detected_junk_clusters.empty());
        EXPECT_FALSE(run.diagnostics.junk_cluster_dissolve->silhouette_before);
    }
    const auto [rows, labels] = phantom_case(11);
    const JunkRun run = run_junk(rows, labels, std::nullopt);
    ASSERT_TRUE(run.diagnostics.junk_cluster_dissolve);
    const JunkDissolveRecord& record = *run.diagnostics.junk_cluster_dissolve;
    ASSERT_EQ(record.detected_junk_clusters.size(), 1u);
    const JunkClusterDetection& d = record.detected_junk_clusters[0];
    EXPECT_EQ(d.cluster_id, 1u);
    EXPECT_EQ(d.segment_count, 50u);
    EXPECT_EQ(d.detection_reason, JunkReason::PhantomMisassignment);
    EXPECT_EQ(d.misassignment_fraction, 0.22f);
    EXPECT_LT(d.mean_intra_similarity, 0.15f);
    EXPECT_GE(d.ratio, 0.45f);
    EXPECT_LT(d.ratio, 1.0f);
    EXPECT_TRUE(run.lines[0].starts_with("[Diarization] Junk cluster detected (phantom_misassignment): cluster 1 (50 segments, intra_sim="));
    EXPECT_TRUE(run.lines[0].ends_with(", misassign_frac=0.220)"));
    // Every phantom line moves to the one cluster left, which leaves no
    // silhouette at all: the drop undoes the dissolve, and the labels come
    // back renumbered by first appearance.
    EXPECT_TRUE(record.rollback_triggered);
    EXPECT_TRUE(record.reassignments.empty());
    EXPECT_EQ(record.silhouette_after, 0.0f);
    EXPECT_GT(*record.silhouette_before, 0.05f);
    EXPECT_TRUE(run.lines[1].starts_with("[Diarization] Junk dissolve ROLLBACK: silhouette dropped "));
    EXPECT_EQ(run.labels, groups_of({50, 60}));
}

// Two clusters on the axes of a plane; the junk one (5 lines) has a negative
// intra similarity. `along_x` lines of the large cluster lie on its centroid
// and score 1, the 34 lines on +-y score 0.5 and -1, the junk lines 1, -1,
// -1, 0.5, 0.5: the centroid silhouette is (along_x - 8.5) / (along_x + 39).
// After the dissolve one cluster is left and the silhouette is 0.
std::pair<std::vector<Embedding>, Labels> coherence_case(std::size_t along_x)
{
    const Embedding x = at_angle(0);
    const Embedding y = {0.0f, 1.0f};
    const Embedding minus_x = {-1.0f, 0.0f};
    const Embedding minus_y = {0.0f, -1.0f};
    std::vector<Embedding> rows = {y, x, x, minus_x, minus_x};
    Labels labels(5, 1);
    for (std::size_t i = 0; i < along_x; ++i)
        rows.push_back(x);
    for (int i = 0; i < 17; ++i) {
        rows.push_back(y);
        rows.push_back(minus_y);
    }
    labels.resize(rows.size(), 0);
    return {rows, labels};
}

TEST(JunkDissolve, LowCoherenceAndTheRollbackLimit)
{
    struct Case {
        std::size_t along_x;
        bool rollback;
        float before;
    };
    // 11 lines: exactly 2.5 / 50 = 0.05f, accepted; 12: 3.5 / 51, undone.
    for (const Case& c : {Case{11, false, 0.05f}, Case{12, true, static_cast<float>(3.5 / 51.0)}}) {
        SCOPED_TRACE(c.along_x);
        const auto [rows, labels] = coherence_case(c.along_x);
        const JunkRun run = run_junk(rows, labels, std::nullopt);
        ASSERT_TRUE(run.diagnostics.junk_cluster_dissolve);
        const JunkDissolveRecord& record = *run.diagnostics.junk_cluster_dissolve;
        ASSERT_EQ(record.detected_junk_clusters.size(), 1u);
        const JunkClusterDetection& d = record.detected_junk_clusters[0];
        EXPECT_EQ(d.detection_reason, JunkReason::LowCoherence);
        EXPECT_FALSE(d.misassignment_fraction);
        EXPECT_EQ(d.mean_intra_similarity, -0.2f);
        EXPECT_TRUE(run.lines[0].ends_with(", misassign_frac=0.000)")) << run.lines[0];
        EXPECT_EQ(record.silhouette_before, c.before);
        EXPECT_EQ(record.silhouette_after, 0.0f);
        EXPECT_EQ(record.rollback_triggered, c.rollback);
        EXPECT_EQ(record.reassignments.size(), c.rollback ? 0u : 5u);
        EXPECT_EQ(run.labels, c.rollback ? groups_of({5, rows.size() - 5}) : Labels(rows.size(), 0));
    }
}

TEST(JunkDissolve, ReassignmentTable)
{
    // Three tight clusters on axes 0, 1 and 2 (ids 0, 3 and 2) and a junk
    // cluster 1 whose lines lean weakly towards one of the axes, each with a
    // private axis of its own.
    const std::size_t dim = 3 + 8;
    std::size_t next_private = 3;
    const auto junk_towards = [&](std::size_t towards) {
        Embedding e = axis(dim, next_private++, 0.9f);
        e[towards] = std::sqrt(1.0f - 0.81f);
        return e;
    };
    std::vector<Embedding> rows;
    Labels labels;
    const auto add = [&](std::size_t label, Embedding e) {
        labels.push_back(label);
        rows.push_back(std::move(e));
    };
    add(1, junk_towards(2));  // 0: no earlier line, next is cluster 2
    add(1, junk_towards(0));  // 1: line 0 (now 2) before, cluster 2 after
    add(2, axis(dim, 2));     // 2
    add(1, junk_towards(2));  // 3: 2 before, 0 after, nearest 2
    for (int i = 0; i < 12; ++i)
        add(0, axis(dim, 0)); // 4..15
    add(1, junk_towards(2));  // 16: 0 before, 2 after, nearest 2 = next
    add(2, axis(dim, 2));     // 17
    add(1, junk_towards(1));  // 18: 2 before, 0 after, nearest 3 = neither
    add(0, axis(dim, 0));     // 19
    for (int i = 0; i < 6; ++i)
        add(3, axis(dim, 1)); // 20..25
    add(1, junk_towards(1));  // 26: 3 before, nothing after
    add(2, axis(dim, 2));     // 27: keeps cluster 2 ahead of the junk in size
    add(2, axis(dim, 2));
    add(1, junk_towards(0));  // 29: nothing after

    const JunkRun run = run_junk(rows, labels, std::nullopt);
    ASSERT_TRUE(run.diagnostics.junk_cluster_dissolve);
    const JunkDissolveRecord& record = *run.diagnostics.junk_cluster_dissolve;
    ASSERT_EQ(record.detected_junk_clusters.size(), 1u);
    EXPECT_EQ(record.detected_junk_clusters[0].detection_reason, JunkReason::LowCoherence);
    ASSERT_FALSE(record.rollback_triggered) << *record.silhouette_before << " " << *record.silhouette_after;

    struct Move {
        std::size_t index;
        std::size_t to;
        ReassignMethod method;
    };
    const std::vector<Move> expected = {
        {0, 2, ReassignMethod::TemporalTiebreak},  {1, 2, ReassignMethod::TemporalSame},
        {3, 2, ReassignMethod::TemporalTiebreak},  {16, 2, ReassignMethod::CentroidFallback},
        {18, 3, ReassignMethod::CentroidFallback}, {26, 3, ReassignMethod::TemporalTiebreak},
        {29, 2, ReassignMethod::TemporalTiebreak},
    };
    ASSERT_EQ(record.reassignments.size(), expected.size());
    Labels moved = labels;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].index);
        EXPECT_EQ(record.reassignments[i].segment_index, expected[i].index);
        EXPECT_EQ(record.reassignments[i].from_cluster, 1u);
        EXPECT_EQ(record.reassignments[i].to_cluster, expected[i].to);
        EXPECT_EQ(record.reassignments[i].method, expected[i].method);
        moved[expected[i].index] = expected[i].to;
    }
    compact_labels(moved);
    EXPECT_EQ(run.labels, moved);
}

TEST(JunkDissolve, MinimumClusterCountKeepsTheMostCoherentJunk)
{
    // Cluster 0 tight (12 lines on axis 0); clusters 1 and 2 incoherent, 2
    // less so (its lines share a little of axis 1).
    const std::size_t dim = 2 + 10;
    std::vector<Embedding> rows;
    Labels labels;
    for (std::size_t i = 0; i < 5; ++i) {
        rows.push_back(axis(dim, 2 + i));
        labels.push_back(2 - (i % 2));  // 2, 1, 2, 1, 2: first appearance is not id order
    }
    for (std::size_t i = 5; i < 10; ++i) {
        rows.push_back(axis(dim, 2 + i));
        labels.push_back(i % 2 == 0 ? 2 : 1);
    }
    for (Embedding& e : rows)
        e[1] = 0.0f;
    for (std::size_t i = 0; i < rows.size(); ++i)
        if (labels[i] == 2)
            rows[i][1] = 0.3f;
    for (int i = 0; i < 12; ++i) {
        rows.push_back(axis(dim, 0));
        labels.push_back(0);
    }

    {
        const JunkRun run = run_junk(rows, labels, 3);
        EXPECT_EQ(run.labels, labels);  // untouched and not renumbered
        EXPECT_TRUE(has_line(run.lines, "[DIAR-7] min_k=3: keeping 2 of 2 junk clusters to maintain floor"));
        EXPECT_EQ(run.lines.back(), "[Diarization] No junk clusters detected (threshold ratio=0.45)");
        ASSERT_TRUE(run.diagnostics.junk_cluster_dissolve);
        EXPECT_TRUE(run.diagnostics.junk_cluster_dissolve->detected_junk_clusters.empty());
        EXPECT_FALSE(run.diagnostics.junk_cluster_dissolve->rollback_triggered);
    }
    const JunkRun run = run_junk(rows, labels, 2);
    EXPECT_TRUE(has_line(run.lines, "[DIAR-7] min_k=2: keeping 1 of 2 junk clusters to maintain floor"));
    ASSERT_TRUE(run.diagnostics.junk_cluster_dissolve);
    const auto& detected = run.diagnostics.junk_cluster_dissolve->detected_junk_clusters;
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0].cluster_id, 1u);  // the lower ratio is dissolved
    for (const JunkReassignment& r : run.diagnostics.junk_cluster_dissolve->reassignments)
        EXPECT_EQ(r.from_cluster, 1u);
}

TEST(JunkDissolve, LargestAndSingleLineClustersAreNeverJunk)
{
    // Clusters 0 and 1 equally large and both incoherent: 1 (the higher id)
    // is exempt, 0 is junk; cluster 2 is a single line.
    const std::size_t dim = 12;
    std::vector<Embedding> rows;
    Labels labels;
    for (std::size_t i = 0; i < 10; ++i) {
        rows.push_back(axis(dim, i));
        labels.push_back(i % 2);
    }
    rows.push_back(axis(dim, 10));
    labels.push_back(2);
    for (int i = 0; i < 2; ++i) {  // a tight pair keeps the global mean positive
        rows.push_back(axis(dim, 11));
        labels.push_back(3);
    }
    const JunkRun run = run_junk(rows, labels, std::nullopt);
    ASSERT_TRUE(run.diagnostics.junk_cluster_dissolve);
    const auto& detected = run.diagnostics.junk_cluster_dissolve->detected_junk_clusters;
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_EQ(detected[0].cluster_id, 0u);
}


// ------------------------------------------------------------ targeted split

struct SplitRun {
    Labels labels;
    ClusteringDiagnostics diagnostics;
    std::vector<std::string> lines;
};

SplitRun run_targeted(const std::vector<Embedding>& rows, const Labels& labels, std::size_t expected,
                      std::size_t max_speakers, bool with_diagnostics = true)
{
    diag::Capture capture;
    ClusteringDiagnostics diagnostics;
    const std::size_t k = *std::max_element(labels.begin(), labels.end()) + 1;
    Labels out = targeted_split(rows, similarity_matrix(rows, rows.size()), labels, k, expected, max_speakers,
                                with_diagnostics ? &diagnostics : nullptr);
    return SplitRun{std::move(out), std::move(diagnostics), capture.texts()};
}

// Clusters given as lists of axes, one line per entry (identical lines on
// one axis are perfectly coherent; lines on two axes split cleanly in two).
std::pair<std::vector<Embedding>, Labels> axis_clusters(const std::vector<std::vector<std::size_t>>& clusters,
                                                        std::size_t dim)
{
    std::vector<Embedding> rows;
    Labels labels;
    for (std::size_t c = 0; c < clusters.size(); ++c) {
        for (std::size_t a : clusters[c]) {
            rows.push_back(axis(dim, a));
            labels.push_back(c);
        }
    }
    return {rows, labels};
}

std::vector<std::size_t> repeated(std::initializer_list<std::pair<std::size_t, std::size_t>> axes_and_counts)
{
    std::vector<std::size_t> out;
    for (const auto& [a, count] : axes_and_counts)
        out.insert(out.end(), count, a);
    return out;
}

TEST(TargetedSplit, SplitsTowardsTheExpectedCountWithNewIds)
{
    // Clusters 0 and 2 are two clean halves each; cluster 1 cannot split.
    const auto [rows, labels] =
        axis_clusters({repeated({{0, 6}, {1, 6}}), repeated({{2, 12}}), repeated({{3, 6}, {4, 6}})}, 5);
    for (const bool with_diagnostics : {true, false}) {
        const SplitRun run = run_targeted(rows, labels, 5, 20, with_diagnostics);
        Labels expected = labels;
        for (std::size_t i = 6; i < 12; ++i)
            expected[i] = 3;
        for (std::size_t i = 30; i < 36; ++i)
            expected[i] = 4;
        EXPECT_EQ(run.labels, expected);
        EXPECT_TRUE(has_line(run.lines, "[DIAR-7] Split cluster 0 → 0 + 3 (new k=4)"));
        EXPECT_TRUE(has_line(run.lines, "[DIAR-7] Split cluster 2 → 2 + 4 (new k=5)"));
        EXPECT_EQ(run.lines.back(), "[DIAR-7] Targeted splitting done: k=5 (target was 5)");
        EXPECT_TRUE(run.lines[0].starts_with("[DIAR-7] Iteration 0: cluster 0 (12 segs), gap=1.000, "
                                             "parent_intra=0.455, sub_a_intra=1.000(6), sub_b_intra=1.000(6), sil "));
        EXPECT_TRUE(run.lines[0].ends_with(", ACCEPTED"));
        if (!with_diagnostics) {
            EXPECT_FALSE(run.diagnostics.min_k_applied);
            continue;
        }
        EXPECT_EQ(run.diagnostics.min_k_applied, 5u);
        const auto& attempts = run.diagnostics.targeted_split_attempts;
        ASSERT_EQ(attempts.size(), 2u);
        EXPECT_EQ(attempts[0].iteration, 0u);
        EXPECT_EQ(attempts[0].candidate_cluster, 0u);
        EXPECT_EQ(attempts[1].iteration, 1u);
        EXPECT_EQ(attempts[1].candidate_cluster, 2u);
        EXPECT_TRUE(attempts[1].accepted);
        EXPECT_FALSE(attempts[1].rejection_reason);
        EXPECT_GT(attempts[1].global_sil_after, attempts[1].global_sil_before);
    }

    const SplitRun capped = run_targeted(rows, labels, 5, 4);
    EXPECT_EQ(capped.lines.back(), "[DIAR-7] Targeted splitting done: k=4 (target was 5)");
    EXPECT_EQ(capped.diagnostics.min_k_applied, 4u);
}

TEST(TargetedSplit, RejectionTexts)
{
    // Half A: six lines sharing axis 0 with cosine 0.3 between them, each with
    // a private axis; half B: six identical lines at cosine 0.35 to axis 0.
    // The parent's mean similarity is 0.4, so A fails 0.85 x parent.
    std::vector<Embedding> coherent;
    const std::size_t dim = 8;
    for (std::size_t i = 0; i < 6; ++i) {
        Embedding e = axis(dim, 2 + i, std::sqrt(0.7f));
        e[0] = std::sqrt(0.3f);
        coherent.push_back(e);
    }
    for (std::size_t i = 0; i < 6; ++i) {
        const float c = 0.19167f / std::sqrt(0.3f);
        coherent.push_back(Embedding{c, std::sqrt(1.0f - c * c), 0, 0, 0, 0, 0, 0});
    }

    struct Case {
        const char* name;
        std::vector<Embedding> rows;
        Labels labels;
        std::string reason;
        std::size_t sub_a;
        std::size_t sub_b;
    };
    const auto [one_axis, one_axis_labels] = axis_clusters({repeated({{0, 12}}), repeated({{1, 3}})}, 3);
    const auto [big_first, big_first_labels] = axis_clusters({repeated({{0, 15}, {1, 1}}), repeated({{2, 3}})}, 3);
    const auto [small_first, small_first_labels] = axis_clusters({repeated({{1, 1}, {0, 15}}), repeated({{2, 3}})}, 3);
    Labels coherent_labels(12, 0);
    std::vector<Embedding> coherent_rows = coherent;
    for (int i = 0; i < 3; ++i) {
        coherent_rows.push_back(axis(dim, 1));
        coherent_labels.push_back(1);
    }
    const std::vector<Case> cases = {
        {"one half empty", one_axis, one_axis_labels, "gap_score 0.000 < minimum 0.150", 12, 0},
        {"half B of 1", big_first, big_first_labels, "sub_b has 1 segments (min 2)", 15, 1},
        {"half A of 1", small_first, small_first_labels, "sub_a has 1 segments (min 2)", 1, 15},
        {"half A below 0.85 x parent", coherent_rows, coherent_labels, "sub_a intra_sim 0.300 < parent*0.85 0.340", 6, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const SplitRun run = run_targeted(c.rows, c.labels, 3, 20);
        EXPECT_EQ(run.labels, c.labels);
        EXPECT_TRUE(has_line(run.lines, "[DIAR-7] Rejection reason: " + c.reason));
        EXPECT_TRUE(has_line(run.lines, "[DIAR-7] No valid splits found at k=2, stopping (target was 3)"));
        EXPECT_EQ(run.diagnostics.min_k_applied, 2u);
        ASSERT_EQ(run.diagnostics.targeted_split_attempts.size(), 1u);
        const TargetedSplitAttempt& attempt = run.diagnostics.targeted_split_attempts[0];
        EXPECT_FALSE(attempt.accepted);
        EXPECT_EQ(attempt.rejection_reason, c.reason);
        EXPECT_EQ(attempt.sub_a_size, c.sub_a);
        EXPECT_EQ(attempt.sub_b_size, c.sub_b);
        EXPECT_EQ(attempt.global_sil_before, 0.0f);  // not computed after an earlier rejection
    }
    const SplitRun gap = run_targeted(one_axis, one_axis_labels, 3, 20);
    EXPECT_EQ(gap.diagnostics.targeted_split_attempts[0].parent_intra_sim, 0.0f);

    const auto [small, small_labels] = axis_clusters({repeated({{0, 2}, {1, 1}}), repeated({{2, 3}})}, 3);
    const SplitRun none = run_targeted(small, small_labels, 4, 20);
    EXPECT_EQ(none.lines, (std::vector<std::string>{"[DIAR-7] No candidates with >= 4 segments for splitting, stopping",
                                                    "[DIAR-7] Targeted splitting done: k=2 (target was 4)"}));
    EXPECT_EQ(none.diagnostics.min_k_applied, 2u);
}

// Two quiet voices merged into one cluster of a few lines, beside a leading
// voice of many: the count splits the small cluster, however small, as long
// as each half has two lines.
TEST(TargetedSplit, SmallMergedClustersAreCandidates)
{
    struct Case {
        const char* name;
        std::size_t quiet_a;
        std::size_t quiet_b;
        std::size_t speakers;
    };
    for (const Case& c : {Case{"4 and 4 lines", 4, 4, 3}, Case{"3 and 3 lines", 3, 3, 3},
                          Case{"5 and 5 lines", 5, 5, 3}, Case{"2 and 2 lines", 2, 2, 3},
                          Case{"3 and 1 lines: too few", 3, 1, 2}}) {
        SCOPED_TRACE(c.name);
        const auto [rows, labels] = axis_clusters({repeated({{0, 30}}), repeated({{1, c.quiet_a}, {2, c.quiet_b}})}, 3);
        const SplitRun run = run_targeted(rows, labels, 3, 20);
        EXPECT_EQ(*std::max_element(run.labels.begin(), run.labels.end()) + 1, c.speakers);
        if (c.speakers == 3) {
            for (std::size_t i = 0; i < rows.size(); ++i)
                EXPECT_EQ(run.labels[i], i < 30 ? 0u : i < 30 + c.quiet_a ? 1u : 2u) << i;
        }
    }
}

// ------------------------------------------------------------- hidden voices

constexpr std::size_t voice_dim = 48;

// A line of voice v: its own axis and a scatter of its own, so that two lines
// of one voice have a cosine near 0.8 and lines of two voices near 0.
Embedding voice_row(std::size_t v, std::size_t line)
{
    Embedding row = axis(voice_dim, v);
    for (std::size_t d = 8; d < voice_dim; ++d)
        row[d] = 0.12f * std::sin(static_cast<float>(line * 7919 + d * 104729) * 0.37f);
    return row;
}

// A line between voices a and b, `degrees` from a towards b.
Embedding between(std::size_t a, std::size_t b, double degrees, std::size_t line)
{
    Embedding row = voice_row(a, line);
    const double r = degrees * 3.14159265358979 / 180.0;
    row[a] = static_cast<float>(std::cos(r));
    row[b] = static_cast<float>(std::sin(r));
    return row;
}

// `count` lines of voice v, numbered from `from`.
std::vector<Embedding> voice(std::size_t v, std::size_t count, std::size_t from = 100)
{
    std::vector<Embedding> rows;
    for (std::size_t i = 0; i < count; ++i)
        rows.push_back(voice_row(v, from + i));
    return rows;
}

// Cluster 0 holds voice 0's twenty lines, cluster 1 voice 1's `voice1_lines`,
// all of 3 s, and the further lines go to cluster 1 too.
struct HiddenMeeting {
    std::vector<Embedding> rows;
    std::vector<double> durations;
    Labels labels;
};

HiddenMeeting hidden_meeting(const std::vector<Embedding>& extra, const std::vector<double>& extra_durations,
                             std::size_t voice1_lines = 7)
{
    HiddenMeeting m{voice(0, 20), std::vector<double>(20, 3.0), Labels(20, 0)};
    for (const Embedding& row : voice(1, voice1_lines)) {
        m.rows.push_back(row);
        m.durations.push_back(3.0);
        m.labels.push_back(1);
    }
    m.rows.insert(m.rows.end(), extra.begin(), extra.end());
    m.durations.insert(m.durations.end(), extra_durations.begin(), extra_durations.end());
    m.labels.insert(m.labels.end(), extra.size(), 1);
    return m;
}

struct HiddenCase {
    const char* name;
    std::vector<Embedding> extra;  // further lines of cluster 1
    std::vector<double> extra_durations;
    std::optional<std::size_t> expected;
    std::size_t speakers;
    // The speaker of every further line when it is not the new one (2) the
    // split makes; empty: all 2 when the voice was split off.
    Labels extra_labels = {};
};

TEST(HiddenVoices, AVoiceInAnothersClusterIsSplitOff)
{
    // Lines far from voice 1's, but joined to them by lines between: one
    // voice drifting, not two.
    std::vector<Embedding> drift;
    for (std::size_t i = 0; i < 8; ++i)
        drift.push_back(between(1, 3, i < 2 ? 45.0 : 90.0, 300 + i));
    // Three steady lines of voice 2, then two short ones of voice 2 and two
    // short ones of voice 1: each short line goes with the voice it is.
    std::vector<Embedding> with_short = voice(2, 5);
    for (const Embedding& row : voice(1, 2, 500))
        with_short.push_back(row);
    const std::vector<HiddenCase> cases = {
        {"two lines of another voice", voice(2, 2), {3.0, 3.0}, std::nullopt, 3},
        {"two lines of another voice, the count reached", voice(2, 2), {3.0, 3.0}, 2, 2},
        {"three lines of another voice, count 3", voice(2, 3), {3.0, 3.0, 3.0}, 3, 3},
        {"two short lines of another voice", voice(2, 2), {1.0, 1.2}, std::nullopt, 2},
        {"short lines go to the nearer voice", with_short, {3.0, 3.0, 3.0, 1.0, 1.2, 1.0, 1.2}, std::nullopt, 3,
         {2, 2, 2, 2, 2, 1, 1}},
        {"one line of an unrelated voice", voice(2, 1), {3.0}, std::nullopt, 3},
        {"one such line under 2 s", voice(2, 1), {1.8}, std::nullopt, 2},
        {"one line partly alike", {between(1, 2, 72.0, 400)}, {3.0}, std::nullopt, 2},
        {"one line partly alike, the count says one is missing", {between(1, 2, 72.0, 400)}, {3.0}, 3, 3},
        {"lines far off, joined by lines between", drift, std::vector<double>(8, 3.0), std::nullopt, 2},
        {"no further lines", {}, {}, std::nullopt, 2},
    };
    for (const HiddenCase& c : cases) {
        SCOPED_TRACE(c.name);
        const HiddenMeeting m = hidden_meeting(c.extra, c.extra_durations);
        diag::Capture capture;
        const Labels out = split_hidden_voices(m.rows, m.durations, m.labels, c.expected, 20);
        const std::size_t speakers = *std::max_element(out.begin(), out.end()) + 1;
        EXPECT_EQ(speakers, c.speakers) << ::testing::PrintToString(capture.texts());
        // The first voices keep their lines together and apart.
        for (std::size_t i = 0; i < 27; ++i)
            EXPECT_EQ(out[i], i < 20 ? out[0] : out[20]) << i;
        EXPECT_NE(out[0], out[20]);
        if (speakers == 3 && c.extra.size() > 0) {
            for (std::size_t i = 27; i < out.size(); ++i)
                EXPECT_EQ(out[i], c.extra_labels.empty() ? 2u : c.extra_labels[i - 27]) << i;
        }
    }
    // Lines of a voice that has its own cluster, put in another's, join
    // their voice rather than make a second speaker of it.
    {
        const HiddenMeeting m = hidden_meeting(voice(0, 3, 200), std::vector<double>(3, 3.0));
        diag::Capture capture;
        Labels expected(20, 0);
        expected.insert(expected.end(), 7, 1);
        expected.insert(expected.end(), 3, 0);
        EXPECT_EQ(split_hidden_voices(m.rows, m.durations, m.labels, std::nullopt, 20), expected);
    }

    // An id a pass left unused is not counted as a speaker.
    std::vector<Embedding> two_voices = voice(0, 4);
    for (const Embedding& row : voice(1, 4))
        two_voices.push_back(row);
    EXPECT_EQ(split_hidden_voices(two_voices, std::vector<double>(8, 3.0), groups_of({0, 4, 0, 4}), std::nullopt, 20),
              groups_of({4, 4}));
    const std::vector<double> two = {3.0, 3.0};
    EXPECT_THROW(split_hidden_voices(voice(0, 3), two, Labels{0, 0, 0}, std::nullopt, 20), std::logic_error);
}

// The lines of one voice, centred on their own mean as the run centres them
// when the clustering finds one voice: every line and every part of them
// points away from the rest, yet they are one speaker, whatever the count.
TEST(HiddenVoices, OneVoiceStaysOne)
{
    const std::vector<Embedding> rows = centre_rows(voice(0, 20)).rows;
    for (const std::optional<std::size_t> expected : {std::optional<std::size_t>{}, std::optional<std::size_t>{2}}) {
        SCOPED_TRACE(expected ? "count 2" : "no count");
        diag::Capture capture;
        EXPECT_EQ(split_hidden_voices(rows, std::vector<double>(20, 3.0), Labels(20, 0), expected, 20), Labels(20, 0))
            << ::testing::PrintToString(capture.texts());
    }
}

// A cluster of more lines than are searched by linkage: the lines least like
// its centroid are the ones searched, and there the other voice is. Its lines
// are too short (under 2 s) to be taken one at a time.
TEST(HiddenVoices, ALargeClusterIsSearchedWhereItIsLeastAlike)
{
    for (const std::size_t voice1_lines : {std::size_t{100}, std::size_t{160}, std::size_t{300}}) {
        SCOPED_TRACE(voice1_lines);
        const HiddenMeeting m = hidden_meeting(voice(2, 3), {1.8, 1.8, 1.8}, voice1_lines);
        diag::Capture capture;
        const Labels out = split_hidden_voices(m.rows, m.durations, m.labels, std::nullopt, 20);
        Labels expected = m.labels;
        std::fill(expected.end() - 3, expected.end(), 2u);
        EXPECT_EQ(out, expected);
    }
}

// The unit vector of the rows' summed direction.
Embedding unit_sum(std::span<const Embedding> rows)
{
    Embedding sum(rows.front().size(), 0.0f);
    for (const Embedding& row : rows)
        for (std::size_t d = 0; d < sum.size(); ++d)
            sum[d] += row[d];
    float norm = 0.0f;
    for (float v : sum)
        norm += v * v;
    for (float& v : sum)
        v /= std::sqrt(norm);
    return sum;
}

// a * u + sqrt(1 - a^2) * w for unit u and w at right angles: a line whose
// cosine with u is a.
Embedding towards(const Embedding& u, const Embedding& w, double a)
{
    Embedding row(u.size());
    const double b = std::sqrt(std::max(0.0, 1.0 - a * a));
    for (std::size_t d = 0; d < row.size(); ++d)
        row[d] = static_cast<float>(a * u[d] + b * w[d]);
    return row;
}

// The value in [0, 1] at which the rising function reaches the target.
double solve_rising(const std::function<double(double)>& f, double target)
{
    double lo = 0.0;
    double hi = 1.0;
    for (int i = 0; i < 60; ++i) {
        const double mid = (lo + hi) / 2.0;
        (f(mid) < target ? lo : hi) = mid;
    }
    return (lo + hi) / 2.0;
}

struct ThresholdCase {
    const char* name;
    double value;  // the measure the row puts beside its threshold
    std::optional<std::size_t> expected;
    std::size_t speakers;
};

// A group of three steady lines in voice 1's cluster becomes a voice when
// its centroid is less alike the rest's than 0.35 and no line of it is as
// alike a line of the rest as 0.5; a lone line of 2 s or more when it is less
// alike the rest than 0.1, or 0.5 when the count says a speaker is missing.
TEST(HiddenVoices, ThresholdsOfAHiddenVoice)
{
    const std::vector<Embedding> rest = voice(1, 7);
    const Embedding u = unit_sum(rest);
    // Directions no line of voices 0 and 1 has any part in.
    const auto apart = [](std::size_t i) {
        Embedding w = axis(voice_dim, 4);
        w[5 + i] = 0.3f;
        return unit_sum(std::vector<Embedding>{w});
    };

    // Three lines, each at cosine a with the rest's centroid.
    const auto even_group = [&](double a) {
        return std::vector<Embedding>{towards(u, apart(0), a), towards(u, apart(1), a), towards(u, apart(2), a)};
    };
    const auto group_centroid = [&](const std::vector<Embedding>& group) {
        return static_cast<double>(cosine_similarity(unit_sum(group), u));
    };
    // Two lines at right angles to the rest and one leaning towards it: the
    // closest pair across is that line and the rest's most alike line.
    const auto leaning_group = [&](double a) {
        return std::vector<Embedding>{towards(u, apart(0), a), towards(u, apart(1), 0.0), towards(u, apart(2), 0.0)};
    };
    const auto closest_pair = [&](const std::vector<Embedding>& group) {
        float closest = -1.0f;
        for (const Embedding& g : group)
            for (const Embedding& r : rest)
                closest = std::max(closest, cosine_similarity(g, r));
        return static_cast<double>(closest);
    };

    struct Kind {
        const char* name;
        std::function<std::vector<Embedding>(double)> make;
        std::function<double(const std::vector<Embedding>&)> measure;
        std::vector<ThresholdCase> cases;
        // A group's other measure, which stays below its threshold.
        std::function<double(const std::vector<Embedding>&)> other = {};
        double other_below = 0.0;
    };
    const std::vector<Kind> kinds = {
        {"group centroid (0.35)", even_group, group_centroid,
         {{"well below", 0.30, std::nullopt, 3},
          {"just below", 0.345, std::nullopt, 3},
          {"just above", 0.355, std::nullopt, 2},
          {"well above", 0.40, std::nullopt, 2}},
         closest_pair, 0.5},
        {"closest pair across (0.5)", leaning_group, closest_pair,
         {{"well below", 0.45, std::nullopt, 3},
          {"just below", 0.495, std::nullopt, 3},
          {"just above", 0.505, std::nullopt, 2},
          {"well above", 0.55, std::nullopt, 2}},
         group_centroid, 0.35},
        {"lone line (0.1)", [&](double a) { return std::vector<Embedding>{towards(u, apart(0), a)}; },
         [&](const std::vector<Embedding>& line) { return static_cast<double>(cosine_similarity(line[0], u)); },
         {{"well below", 0.05, std::nullopt, 3},
          {"just below", 0.095, std::nullopt, 3},
          {"just above", 0.105, std::nullopt, 2},
          {"well above", 0.15, std::nullopt, 2},
          {"with the count, well below 0.5", 0.45, 3, 3},
          {"with the count, just below 0.5", 0.495, 3, 3},
          {"with the count, just above 0.5", 0.505, 3, 2},
          {"with the count, well above 0.5", 0.55, 3, 2}}},
    };
    for (const Kind& kind : kinds) {
        for (const ThresholdCase& c : kind.cases) {
            SCOPED_TRACE(fmt::format("{}: {} ({})", kind.name, c.name, c.value));
            const double a = solve_rising([&](double x) { return kind.measure(kind.make(x)); }, c.value);
            const std::vector<Embedding> extra = kind.make(a);
            ASSERT_NEAR(kind.measure(extra), c.value, 1e-4);
            if (kind.other) {
                EXPECT_LT(kind.other(extra), kind.other_below);
            }
            const HiddenMeeting m = hidden_meeting(extra, std::vector<double>(extra.size(), 3.0));
            diag::Capture capture;
            const Labels out = split_hidden_voices(m.rows, m.durations, m.labels, c.expected, 20);
            Labels expected = m.labels;
            if (c.speakers == 3)
                std::fill(expected.end() - static_cast<std::ptrdiff_t>(extra.size()), expected.end(), 2u);
            EXPECT_EQ(out, expected) << ::testing::PrintToString(capture.texts());
        }
    }
}

// ----------------------------------------------------------- split validation

struct ValidationCase {
    std::vector<Embedding> rows;
    Labels blocks;          // the clusters the affinity graph shows
    Labels labels;          // the labelling under test
    FloatMatrix similarity;
    std::size_t max_speakers = 20;
    std::size_t min_split_size = 3;
};

struct ValidationRun {
    Labels labels;
    std::vector<SplitValidationRecord> records;
    std::vector<std::string> lines;
};

ValidationRun run_validation(const ValidationCase& c)
{
    // Blocks strongly tied inside, weakly between: spectral clustering at
    // k + 1 finds the blocks.
    const FloatMatrix positive =
        block_similarity(c.blocks, [](std::size_t g, std::size_t h) { return g == h ? 1.0f : 0.001f; });
    diag::Capture capture;
    ClusteringDiagnostics diagnostics;
    const std::size_t k = *std::max_element(c.labels.begin(), c.labels.end()) + 1;
    const SplitValidationInput input{c.similarity, positive, k, c.rows.size(), c.max_speakers, c.min_split_size};
    Labels out = validate_splits(c.rows, c.labels, input, &diagnostics);
    return ValidationRun{std::move(out), std::move(diagnostics.split_validations), capture.texts()};
}

// Blocks of the given sizes on their own axes; the labelling joins blocks 0
// and 1 into cluster 0 and numbers the others from 1. In S a block is 0.9
// alike inside, `joined` between blocks 0 and 1 and -0.5 elsewhere.
ValidationCase joined_blocks(const std::vector<std::size_t>& sizes, float joined)
{
    ValidationCase c;
    c.blocks = groups_of(sizes);
    for (std::size_t b : c.blocks) {
        c.rows.push_back(axis(sizes.size(), b));
        c.labels.push_back(b == 0 ? 0 : b - 1);
    }
    c.similarity = block_similarity(c.blocks, [joined](std::size_t g, std::size_t h) {
        if (g == h)
            return 0.9f;
        return std::max(g, h) == 1 && std::min(g, h) == 0 ? joined : -0.5f;
    });
    return c;
}

bool same_partition(const Labels& a, const Labels& b)
{
    Labels x = a;
    Labels y = b;
    compact_labels(x);
    compact_labels(y);
    return x == y;
}

TEST(SplitValidation, OutcomesAndRecords)
{
    struct Case {
        const char* name;
        ValidationCase input;
        std::vector<SplitOutcome> outcomes;
        bool split;  // whether the returned labels are the blocks
    };
    std::vector<Case> cases;
    {
        ValidationCase c = joined_blocks({8, 8, 8}, 0.9f);  // cluster 0 homogeneous
        cases.push_back({"no split needed", c, {SplitOutcome::NoSplitNeeded}, false});
    }
    {
        ValidationCase c = joined_blocks({8, 8, 8}, -0.2f);
        c.max_speakers = 2;
        cases.push_back({"max speakers", c, {SplitOutcome::RejectedMaxSpeakers}, false});
    }
    cases.push_back({"accepted, then homogeneous", joined_blocks({8, 8, 8}, -0.2f),
                     {SplitOutcome::Accepted, SplitOutcome::NoSplitNeeded}, true});
    // Two alike voices in cluster 0 (0.5 between them): its spread, 0.31, is
    // far under 0.6 but three times the other cluster's 0.1, so it is tried
    // and split. At 0.8 between them (spread 0.15) it is not tried.
    cases.push_back({"twice the typical spread", joined_blocks({8, 8, 8}, 0.5f),
                     {SplitOutcome::Accepted, SplitOutcome::NoSplitNeeded}, true});
    cases.push_back({"a little wider than the others", joined_blocks({8, 8, 8}, 0.8f),
                     {SplitOutcome::NoSplitNeeded}, false});
    {
        // S sees cluster 0 as evenly alike (0.3): splitting it loses silhouette.
        ValidationCase c = joined_blocks({8, 8, 8}, 0.3f);
        c.similarity = block_similarity(c.blocks, [](std::size_t g, std::size_t h) {
            if (g == 2 || h == 2)
                return g == h ? 0.9f : -0.5f;
            return 0.3f;
        });
        cases.push_back({"silhouette drop", c, {SplitOutcome::RejectedSilhouette}, false});
    }
    {
        ValidationCase c = joined_blocks({8, 8, 8}, -0.2f);
        for (std::size_t i = 8; i < 16; ++i)
            c.rows[i] = {std::cos(0.1f), std::sin(0.1f), 0.0f};  // block 1 beside block 0
        cases.push_back({"phantom", c, {SplitOutcome::RejectedCentroidSeparation}, false});
    }
    cases.push_back({"one-line block", joined_blocks({4, 1, 8}, -1.0f), {SplitOutcome::RejectedTooSmall}, false});
    cases.push_back({"small but clean block", joined_blocks({4, 2, 8}, -1.0f),
                     {SplitOutcome::AcceptedSilhouetteOverride, SplitOutcome::NoSplitNeeded}, true});
    {
        ValidationCase c = joined_blocks({4, 2, 8}, -1.0f);
        for (std::size_t i = 4; i < 6; ++i)
            c.rows[i] = {std::cos(0.35f), std::sin(0.35f), 0.0f};  // 20 degrees from block 0
        cases.push_back({"small block too close", c, {SplitOutcome::RejectedTooSmall}, false});
    }

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ValidationRun run = run_validation(c.input);
        std::vector<SplitOutcome> outcomes;
        for (const SplitValidationRecord& r : run.records)
            outcomes.push_back(r.outcome);
        EXPECT_EQ(outcomes, c.outcomes);
        EXPECT_EQ(run.labels, c.split ? run.labels : c.input.labels);
        if (c.split) {
            EXPECT_TRUE(same_partition(run.labels, c.input.blocks));
        }

        for (std::size_t i = 0; i < run.records.size(); ++i) {
            const SplitValidationRecord& r = run.records[i];
            const std::size_t k = c.input.labels == run.labels || i == 0 ? 2 : 3;
            EXPECT_EQ(r.iteration, i);
            EXPECT_EQ(r.spread_threshold, 0.6f);
            EXPECT_EQ(r.min_split_cluster_size, c.input.min_split_size);
            const bool tried = r.outcome != SplitOutcome::NoSplitNeeded;
            EXPECT_EQ(r.tried_k, tried ? k + 1 : k);
            const bool reclustered = tried && r.outcome != SplitOutcome::RejectedMaxSpeakers;
            EXPECT_EQ(r.smallest_new_cluster_size.has_value(), reclustered);
            if (!reclustered) {
                EXPECT_EQ(r.silhouette_before, 0.0f);
            }
            const bool has_after = r.outcome == SplitOutcome::Accepted ||
                                   r.outcome == SplitOutcome::RejectedSilhouette ||
                                   r.outcome == SplitOutcome::AcceptedSilhouetteOverride;
            EXPECT_EQ(r.silhouette_after.has_value(), has_after);
            const bool override_fields =
                r.outcome == SplitOutcome::RejectedTooSmall || r.outcome == SplitOutcome::AcceptedSilhouetteOverride;
            EXPECT_EQ(r.silhouette_override_attempted.has_value(), override_fields);
            EXPECT_EQ(r.small_cluster_silhouette.has_value(), override_fields);
            EXPECT_EQ(r.override_rejected_reason.has_value(), r.outcome == SplitOutcome::RejectedTooSmall);
        }
    }
}

TEST(SplitValidation, OverrideDetailsAndLogLines)
{
    {
        const ValidationRun run = run_validation(joined_blocks({4, 1, 8}, -1.0f));
        const SplitValidationRecord& r = run.records.at(0);
        EXPECT_EQ(r.smallest_new_cluster_size, 1u);
        EXPECT_EQ(r.silhouette_override_attempted, false);
        EXPECT_EQ(r.small_cluster_silhouette, 0.0f);
        EXPECT_EQ(r.small_cluster_centroid_separation, 0.0f);
        EXPECT_EQ(r.override_rejected_reason, "smallest<2");
        EXPECT_TRUE(has_line(run.lines, "[Split-validation] k+1=3: smallest=1 < 2, no silhouette override possible"));
        EXPECT_TRUE(has_line(run.lines,
                             "[Split-validation] k+1=3: smallest cluster has 1 segments (min=3), REJECTED (too small)"));
    }
    {
        const ValidationRun run = run_validation(joined_blocks({4, 2, 8}, -1.0f));
        const SplitValidationRecord& r = run.records.at(0);
        EXPECT_EQ(r.silhouette_override_attempted, true);
        EXPECT_EQ(r.small_cluster_silhouette, 1.0f);
        EXPECT_EQ(r.small_cluster_centroid_separation, 1.0f);
        EXPECT_FALSE(r.override_rejected_reason);
        EXPECT_TRUE(has_line(run.lines, "[Split-validation] Accepted k=3 via silhouette override (sil=1.000, sep=1.000)"));
        EXPECT_TRUE(has_line(run.lines, "[Split-validation] Cluster k=3: spreads [0.10, 0.10, 0.10] → worst=0.100 "
                                        "(cluster 2)"));
    }
    {
        ValidationCase c = joined_blocks({4, 2, 8}, -1.0f);
        for (std::size_t i = 4; i < 6; ++i)
            c.rows[i] = {std::cos(0.35f), std::sin(0.35f), 0.0f};
        const ValidationRun run = run_validation(c);
        const SplitValidationRecord& r = run.records.at(0);
        EXPECT_EQ(r.silhouette_override_attempted, true);
        ASSERT_TRUE(r.override_rejected_reason);
        EXPECT_TRUE(r.override_rejected_reason->ends_with(" sep=0.061<0.100")) << *r.override_rejected_reason;
        EXPECT_NEAR(*r.small_cluster_centroid_separation, 1.0f - std::cos(0.35f), 1e-5f);
    }
    {
        const ValidationRun run = run_validation(joined_blocks({8, 8, 8}, -0.2f));
        EXPECT_EQ(run.lines.at(0), "[Split-validation] Cluster k=2: spreads [0.69, 0.10] → worst=0.687 (cluster 0)");
        EXPECT_EQ(run.lines.at(1), "[Split-validation] Iteration 1: worst spread 0.687 >= 0.600, trying k=3");
        EXPECT_TRUE(has_line(run.lines, "[Split-validation] k+1=3: smallest cluster has 8 segments (min=3), size OK"));
    }
}

} // namespace
} // namespace scribolant::diarization
