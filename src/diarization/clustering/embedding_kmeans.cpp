/*
 * Clusters embeddings by cosine similarity and supplies the measures and index helpers that go
 * with it. embedding_kmeans uses no random numbers; stratified_subsample runs it to split the rows
 * into strata and then draws from them with a generator of fixed seed. similarity_matrix yields
 * the pairwise values that silhouette_score reads, and embedding_silhouette chains the two. Inputs
 * that break a checked size or range rule end in std::logic_error through contract_violation.
 * Working data is local to each call, and only similarity_matrix spreads its work over threads.
 */
#include "diarization/clustering/embedding_kmeans.h"

#include "common_rng/chacha_rng.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <string_view>

namespace scribolant::diarization {

namespace {

constexpr std::size_t pre_cluster_count = 20;
constexpr std::size_t pre_cluster_iterations = 5;
// With at most 20 strata, the first draw takes at most 100 rows.
constexpr std::size_t rows_per_stratum = 5;
constexpr std::uint64_t subsample_seed = 42;
// Starting value for the searches for a maximum. NaN compares false against it, so a NaN score
// never replaces the index held so far.
constexpr float lowest_float = std::numeric_limits<float>::lowest();

// Dot products computed side by side in similarity_matrix: `lanes` of them
// in four vectors of four. Each lane is one ordinary sequential sum, so the
// result has the bits of the scalar loop.
typedef float FourFloats __attribute__((vector_size(4 * sizeof(float))));
// The kernel below is written for exactly 16 lanes: the offsets 4, 8 and 12 and the lookup by l /
// 4 and l % 4 all depend on it.
constexpr std::size_t lanes = 16;

[[noreturn]] void contract_violation(const std::string& what)
{
    throw std::logic_error("internal error: " + what);
}

// k-means reads the first `dimension` values of every row.
void require_rows_at_least(std::span<const Embedding> rows, std::size_t dimension, std::string_view operation)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() < dimension)
            contract_violation(fmt::format("{}: row {} has {} values, fewer than the dimension {}", operation, i,
                                           rows[i].size(), dimension));
    }
}

// Centroid sums have `dimension` slots and take every value of a row.
void require_rows_at_most(std::span<const Embedding> rows, std::size_t dimension, std::string_view operation)
{
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].size() > dimension)
            contract_violation(fmt::format("{}: row {} has {} values, more than the dimension {}", operation, i,
                                           rows[i].size(), dimension));
    }
}

// Divides by the L2 norm when the squared norm is above 0.
void normalise(std::vector<float>& v)
{
    float squared = 0.0f;
    for (float x : v)
        squared += x * x;
    // An all-zero vector stays as it is instead of turning into NaN by 0 / 0.
    if (squared > 0.0f) {
        const float norm = std::sqrt(squared);
        for (float& x : v)
            x /= norm;
    }
}

// The seeding distance of a row: the smallest 1 - cosine over the chosen
// centroids; NaN as soon as any of them is NaN, so such a row is never picked.
float seeding_distance(const Embedding& row, const std::vector<std::vector<float>>& centroids)
{
    // An empty row counts as unrelated to every centroid, the distance a cosine of 0 would give.
    if (row.empty())
        return 1.0f;
    float best = std::numeric_limits<float>::infinity();
    for (const auto& centroid : centroids) {
        const float d = 1.0f - cosine_similarity(row, centroid);
        // The early return is needed because std::min(best, d) keeps best when d is NaN, which
        // would hide it.
        if (std::isnan(d))
            return d;
        best = std::min(best, d);
    }
    return best;
}

} // namespace

// Alternates between giving rows to their most similar centroid and rebuilding the centroids, for
// at most max_iterations passes. The outcome depends on row order, since row 0 is the first seed
// and ties go to the lowest index. Ids lie below k, but some may have no rows, for example when k
// exceeds the number of distinct rows. With max_iterations 0 all labels are 0.
std::vector<std::size_t> embedding_kmeans(std::span<const Embedding> rows, std::size_t k,
                                          std::size_t max_iterations)
{
    if (rows.empty())
        contract_violation("embedding_kmeans needs at least one row");
    if (k == 0)
        contract_violation("embedding_kmeans needs k >= 1");
    const std::size_t dimension = rows[0].size();
    require_rows_at_least(rows, dimension, "embedding_kmeans");
    const std::size_t n = rows.size();

    std::vector<std::vector<float>> centroids;
    centroids.reserve(k);
    centroids.push_back(rows[0]);
    // Each further seed is the row farthest from its nearest existing seed. For rows (1,0), (0,1),
    // (-1,0) the distances to row 0 are 0, 1 and 2, so row 2 comes next; after that row 1 leads
    // with distance 1. If all distances are NaN, row 0 is taken again.
    while (centroids.size() < k) {
        float best = lowest_float;
        std::size_t chosen = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const float d = seeding_distance(rows[i], centroids);
            if (d > best) {
                best = d;
                chosen = i;
            }
        }
        centroids.push_back(rows[chosen]);
    }

    std::vector<std::size_t> labels(n, 0);
    for (std::size_t pass = 0; pass < max_iterations; ++pass) {
        bool changed = false;
        for (std::size_t i = 0; i < n; ++i) {
            std::size_t label = 0;
            if (!rows[i].empty()) {
                float best = lowest_float;
                for (std::size_t c = 0; c < k; ++c) {
                    const float s = cosine_similarity(rows[i], centroids[c]);
                    // Strictly greater, so equal similarities go to the lowest id and a duplicate
                    // seed attracts no rows. A row whose similarities are all NaN keeps label 0,
                    // as does an empty one.
                    if (s > best) {
                        best = s;
                        label = c;
                    }
                }
            }
            if (labels[i] != label) {
                labels[i] = label;
                changed = true;
            }
        }
        // After an update, unchanged labels would only rebuild the same centroids, so more passes
        // are pointless. In the first pass the comparison is with the initial zeros: if all rows
        // land in cluster 0, the loop ends with the seeds never averaged.
        if (!changed)
            break;

        // The sums start afresh in each pass, because the finished ones are moved into centroids
        // at its end.
        std::vector<std::vector<float>> sums(k, std::vector<float>(dimension, 0.0f));
        std::vector<std::size_t> counts(k, 0);
        for (std::size_t i = 0; i < n; ++i) {
            auto& sum = sums[labels[i]];
            for (std::size_t d = 0; d < dimension; ++d)
                sum[d] += rows[i][d];
            ++counts[labels[i]];
        }
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] == 0) {
                // An emptied cluster starts again from row 0.
                centroids[c] = rows[0];
                continue;
            }
            const auto count = static_cast<float>(counts[c]);
            for (float& x : sums[c])
                x /= count;
            // Only the direction of the mean is kept. Members that cancel out, such as (1,0) and
            // (-1,0), leave a zero vector, which normalise does not touch.
            normalise(sums[c]);
            centroids[c] = std::move(sums[c]);
        }
    }
    return labels;
}

// Fills the upper triangle in parallel for the first n rows, then mirrors it. Rows from n on are
// ignored, and n = 0 gives an empty matrix.
FloatMatrix similarity_matrix(std::span<const Embedding> rows, std::size_t n)
{
    if (n > rows.size())
        contract_violation(fmt::format("similarity_matrix of {} rows asked for {}", rows.size(), n));
    const auto first = rows.first(n);
    const auto size = static_cast<Eigen::Index>(n);
    FloatMatrix matrix = FloatMatrix::Zero(size, size);

    // The same values cosine_similarity gives pair by pair: every squared
    // norm and every dot product is accumulated in index order. Norms are
    // computed once per row, and the dot products of a row with a group of
    // `lanes` rows run side by side, one sequential sum per lane, over the
    // group stored value by value.
    std::vector<float> squared(n, 0.0f);
    std::vector<float> root(n, 0.0f);
    for (std::size_t i = 0; i < n; ++i) {
        for (float x : first[i])
            squared[i] += x * x;
        root[i] = std::sqrt(squared[i]);
    }
    // Only full groups are packed. With 35 rows there are two groups, and rows 32 to 34 are
    // handled pair by pair.
    const std::size_t groups = n / lanes;
    std::vector<std::size_t> group_length(groups, 0);  // 0: rows of unequal length
    std::vector<std::vector<float>> packed(groups);
    for (std::size_t g = 0; g < groups; ++g) {
        const std::size_t length = first[g * lanes].size();
        bool equal = true;
        for (std::size_t l = 1; l < lanes; ++l)
            equal = equal && first[g * lanes + l].size() == length;
        if (!equal)
            continue;
        group_length[g] = length;
        // Value d of lane l goes to d * lanes + l, so one step of d reads 16 adjacent floats, one
        // from each row of the group.
        packed[g].resize(length * lanes);
        for (std::size_t l = 0; l < lanes; ++l)
            for (std::size_t d = 0; d < length; ++d)
                packed[g][d * lanes + l] = first[g * lanes + l][d];
    }

    // No locking is needed: a task writes only to its own matrix rows, and the norms and packed
    // groups are no longer changed at this point.
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n), [&](const tbb::blocked_range<std::size_t>& range) {
        for (std::size_t r = range.begin(); r != range.end(); ++r) {
            const Embedding& a = first[r];
            const auto row = static_cast<Eigen::Index>(r);
            // The diagonal is set rather than computed, so it is 1 even for an empty or all-zero
            // row.
            matrix(row, row) = 1.0f;
            std::size_t i = r + 1;
            // Single steps up to the next group boundary. For r = 5 and n = 40, columns 6 to 15
            // are done singly, 16 to 31 as one group, and 32 to 39 singly by the last loop.
            for (; i < n && i % lanes != 0; ++i)
                matrix(row, static_cast<Eigen::Index>(i)) = cosine_similarity(a, first[i]);
            for (; i + lanes <= n; i += lanes) {
                const std::size_t g = i / lanes;
                // The kernel reads a.size() values from each lane, so it needs a group of exactly
                // that length. The test for an empty row is separate because length 0 also marks a
                // group of unequal rows.
                if (a.empty() || group_length[g] != a.size()) {
                    for (std::size_t l = 0; l < lanes; ++l)
                        matrix(row, static_cast<Eigen::Index>(i + l)) = cosine_similarity(a, first[i + l]);
                    continue;
                }
                // Four accumulators kept apart so they stay in registers.
                FourFloats d0 = {}, d1 = {}, d2 = {}, d3 = {};
                const float* column = packed[g].data();
                for (std::size_t d = 0; d < a.size(); ++d, column += lanes) {
                    FourFloats v0, v1, v2, v3;
                    // Copying with memcpy avoids assuming that the float buffer has the alignment
                    // of the vector type.
                    std::memcpy(&v0, column, sizeof v0);
                    std::memcpy(&v1, column + 4, sizeof v1);
                    std::memcpy(&v2, column + 8, sizeof v2);
                    std::memcpy(&v3, column + 12, sizeof v3);
                    const float x = a[d];
                    d0 += x * v0;
                    d1 += x * v1;
                    d2 += x * v2;
                    d3 += x * v3;
                }
                const FourFloats dot[4] = {d0, d1, d2, d3};
                for (std::size_t l = 0; l < lanes; ++l) {
                    const std::size_t j = i + l;
                    // A zero norm would make the division 0 / 0, so such pairs are set to 0. Lane
                    // l is found in vector l / 4 at place l % 4, lane 6 for instance in dot[1][2].
                    const bool zero = squared[r] == 0.0f || squared[j] == 0.0f;
                    matrix(row, static_cast<Eigen::Index>(j)) = zero ? 0.0f : dot[l / 4][l % 4] / (root[r] * root[j]);
                }
            }
            for (; i < n; ++i)
                matrix(row, static_cast<Eigen::Index>(i)) = cosine_similarity(a, first[i]);
        }
    });
    // The mirroring relies on parallel_for returning only after the whole upper triangle is
    // written.
    for (Eigen::Index i = 0; i < size; ++i)
        for (Eigen::Index j = i + 1; j < size; ++j)
            matrix(j, i) = matrix(i, j);
    return matrix;
}

// Averages a score per row that compares its mean distance a to its own cluster with b, the lowest
// mean distance to another cluster, where distance is 1 - similarity. Only the first n rows and
// labels enter the averages, and the matrix may be larger than n. The cost grows with the square
// of n.
float silhouette_score(const FloatMatrix& similarity, std::span<const std::size_t> labels, std::size_t n)
{
    if (n < 2)
        return 0.0f;
    if (labels.size() < n)
        contract_violation(fmt::format("silhouette_score of {} rows got {} labels", n, labels.size()));
    if (static_cast<std::size_t>(similarity.rows()) < n || static_cast<std::size_t>(similarity.cols()) < n)
        contract_violation(fmt::format("silhouette_score of {} rows got a {}x{} matrix", n, similarity.rows(),
                                       similarity.cols()));

    const std::size_t label_values = labels.empty() ? 1 : *std::max_element(labels.begin(), labels.end()) + 1;
    if (label_values < 2)
        return 0.0f;
    std::vector<std::size_t> members(label_values, 0);
    for (std::size_t label : labels)
        ++members[label];
    // Ids may have gaps, so the highest label does not tell how many clusters exist: labels 1, 1,
    // 1 span two ids but fill only one.
    if (std::count_if(members.begin(), members.end(), [](std::size_t m) { return m > 0; }) < 2)
        return -1.0f;

    std::vector<float> sums(label_values);
    std::vector<std::size_t> counts(label_values);
    float total = 0.0f;
    std::size_t counted = 0;
    for (std::size_t i = 0; i < n; ++i) {
        std::fill(sums.begin(), sums.end(), 0.0f);
        std::fill(counts.begin(), counts.end(), 0);
        for (std::size_t j = 0; j < n; ++j) {
            // The row's zero distance to itself would pull its own cluster's mean down.
            if (j == i)
                continue;
            sums[labels[j]] += 1.0f - similarity(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
            ++counts[labels[j]];
        }
        const std::size_t own = labels[i];
        // A row with no companion among the first n would divide by zero; its a is 0 instead.
        const float a = counts[own] > 0 ? sums[own] / static_cast<float>(counts[own]) : 0.0f;

        bool found = false;
        float b = 0.0f;
        for (std::size_t d = 0; d < label_values; ++d) {
            if (d == own || counts[d] == 0)
                continue;
            const float mean = sums[d] / static_cast<float>(counts[d]);
            if (!found || mean < b) {
                b = mean;
                found = true;
            }
        }
        // This happens when the other clusters have members only at or beyond n. The row is then
        // left out of the average, not counted as 0.
        if (!found)
            continue;

        float s = 0.0f;
        // This is (b - a) / max(a, b) in two branches: a = 0.2 and b = 0.8 give 0.75, swapped they
        // give -0.75. Equal values, including two zeros, skip both divisions and score 0.
        if (b > a)
            s = 1.0f - a / b;
        else if (a > b)
            s = b / a - 1.0f;
        total += s;
        ++counted;
    }
    return counted == 0 ? 0.0f : total / static_cast<float>(counted);
}

// Sums the labelled rows by cluster, divides by the member count and scales to unit length. There
// may be fewer labels than rows; the rows after the last label are ignored. A cluster without
// members keeps an all-zero centroid, so check has_members before using one.
ClusterCentroids compute_cluster_centroids(std::span<const Embedding> rows, std::span<const std::size_t> labels,
                                           std::size_t k)
{
    if (rows.empty())
        contract_violation("compute_cluster_centroids needs at least one row");
    if (labels.size() > rows.size())
        contract_violation(fmt::format("compute_cluster_centroids got {} labels for {} rows", labels.size(),
                                       rows.size()));
    const std::size_t dimension = rows[0].size();
    require_rows_at_most(rows.first(labels.size()), dimension, "compute_cluster_centroids");

    ClusterCentroids out;
    out.centroids.assign(k, std::vector<float>(dimension, 0.0f));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t j = 0; j < labels.size(); ++j) {
        // Checked before the label is used as an index into centroids and counts.
        if (labels[j] >= k)
            contract_violation(fmt::format("compute_cluster_centroids: label {} at {} is not below k = {}",
                                           labels[j], j, k));
        auto& sum = out.centroids[labels[j]];
        // A row shorter than the dimension adds to the leading slots only, yet counts as a full
        // member in the mean.
        for (std::size_t d = 0; d < rows[j].size(); ++d)
            sum[d] += rows[j][d];
        ++counts[labels[j]];
    }
    out.has_members.resize(k);
    for (std::size_t c = 0; c < k; ++c) {
        out.has_members[c] = counts[c] != 0;
        if (counts[c] == 0)
            continue;
        const auto count = static_cast<float>(counts[c]);
        for (float& x : out.centroids[c])
            x /= count;
        normalise(out.centroids[c]);
    }
    return out;
}

// Renumbers the labels in place to 0, 1, 2 and so on by first appearance: 7, 3, 7, 9 becomes 0, 1,
// 0, 2.
void compact_labels(std::span<std::size_t> labels)
{
    std::map<std::size_t, std::size_t> renumbered;
    for (std::size_t& label : labels) {
        // The size is read before the insertion, so a new label gets the number of labels seen so
        // far; a known label keeps its earlier number.
        const auto [it, inserted] = renumbered.try_emplace(label, renumbered.size());
        label = it->second;
    }
}

std::vector<std::size_t> cluster_member_indices(std::span<const std::size_t> labels, std::size_t cluster)
{
    std::vector<std::size_t> members;
    // Scanning in order gives ascending indices; an id that no row has gives an empty list.
    for (std::size_t i = 0; i < labels.size(); ++i) {
        if (labels[i] == cluster)
            members.push_back(i);
    }
    return members;
}

// Returns exactly target distinct row indices in ascending order, or all of them when target is at
// least the row count. It draws a few rows from each stratum, then more in proportion to stratum
// size, and finally evens out the count.
std::vector<std::size_t> stratified_subsample(std::span<const Embedding> rows, std::size_t target)
{
    const std::size_t n = rows.size();
    std::vector<std::size_t> selected;
    // Past this point there is at least one row, which embedding_kmeans requires.
    if (target >= n) {
        selected.resize(n);
        std::iota(selected.begin(), selected.end(), std::size_t{0});
        return selected;
    }

    const std::vector<std::size_t> pre_labels = embedding_kmeans(rows, pre_cluster_count, pre_cluster_iterations);
    std::vector<std::vector<std::size_t>> strata(pre_cluster_count);
    for (std::size_t i = 0; i < n; ++i)
        strata[pre_labels[i]].push_back(i);
    std::erase_if(strata, [](const auto& stratum) { return stratum.empty(); });

    // One generator serves all the shuffles in turn, so changing their order or number changes
    // which rows are drawn.
    auto generator = rng::ChaChaRng::chacha12_from_seed(subsample_seed);
    for (auto& stratum : strata) {
        // The stratum stays shuffled: its first five entries are taken here, and the later top-up
        // continues at the sixth, so no row is drawn twice.
        rng::shuffle(stratum, generator);
        const std::size_t take = std::min(rows_per_stratum, stratum.size());
        selected.insert(selected.end(), stratum.begin(), stratum.begin() + static_cast<std::ptrdiff_t>(take));
    }

    // This counts five rows even for a smaller stratum. With strata of 2 and 50 rows and a target
    // of 20, base is 10 though 7 rows are selected; the quota adds 10, and the 3 still missing
    // come from the final random draw.
    const std::size_t base = rows_per_stratum * strata.size();
    if (base < target) {
        const std::size_t remaining = target - base;
        std::size_t headroom = 0;
        for (const auto& stratum : strata)
            headroom += stratum.size() > rows_per_stratum ? stratum.size() - rows_per_stratum : 0;
        if (headroom > 0) {
            for (const auto& stratum : strata) {
                if (stratum.size() <= rows_per_stratum)
                    continue;
                const std::size_t extra = stratum.size() - rows_per_stratum;
                // Spare rows of 30 and 10 with 20 remaining give quotas of 15 and 5. Rounding can
                // miss the total: three strata with 1 spare row each and 2 remaining get 1 each.
                const double quota = std::round(static_cast<double>(extra) / static_cast<double>(headroom) *
                                                static_cast<double>(remaining));
                // The quota can exceed the spare rows when more is wanted than all strata have
                // left.
                const auto take = std::min(extra, static_cast<std::size_t>(quota));
                const auto from = stratum.begin() + static_cast<std::ptrdiff_t>(rows_per_stratum);
                selected.insert(selected.end(), from, from + static_cast<std::ptrdiff_t>(take));
            }
        }
    }

    // The walk that gathers the unselected rows compares against the next selected index and works
    // only in ascending order.
    std::sort(selected.begin(), selected.end());
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());

    if (selected.size() < target) {
        std::vector<std::size_t> rest;
        rest.reserve(n - selected.size());
        std::size_t next = 0;
        for (std::size_t i = 0; i < n; ++i) {
            if (next < selected.size() && selected[next] == i)
                ++next;
            else
                rest.push_back(i);
        }
        rng::shuffle(rest, generator);
        // Since target is below n, the unselected rows are enough to fill the gap.
        const std::size_t missing = target - selected.size();
        selected.insert(selected.end(), rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(missing));
        std::sort(selected.begin(), selected.end());
    } else {
        // Rounded quotas can overshoot; the smallest indices stay.
        selected.resize(target);
    }
    return selected;
}

// Builds the full square matrix for one score; a caller that already has the matrix can pass it to
// silhouette_score directly. Labels must cover all rows, or that call throws.
float embedding_silhouette(std::span<const Embedding> rows, std::span<const std::size_t> labels)
{
    if (rows.size() < 2)
        return 0.0f;
    return silhouette_score(similarity_matrix(rows, rows.size()), labels, rows.size());
}

// Uses one index list for both rows and columns, so a symmetric matrix stays symmetric. For
// indices 4, 1 the entry (0, 1) is matrix(4, 1); the order of the list is kept and repeats are
// allowed.
FloatMatrix submatrix(const FloatMatrix& matrix, std::span<const std::size_t> indices)
{
    const auto size = static_cast<Eigen::Index>(indices.size());
    // All indices are checked before anything is copied, against both sides, because each serves
    // as a row and as a column.
    for (std::size_t index : indices) {
        if (index >= static_cast<std::size_t>(matrix.rows()) || index >= static_cast<std::size_t>(matrix.cols()))
            contract_violation(fmt::format("submatrix index {} outside a {}x{} matrix", index, matrix.rows(),
                                           matrix.cols()));
    }
    FloatMatrix out(size, size);
    for (Eigen::Index i = 0; i < size; ++i)
        for (Eigen::Index j = 0; j < size; ++j)
            out(i, j) = matrix(static_cast<Eigen::Index>(indices[static_cast<std::size_t>(i)]),
                               static_cast<Eigen::Index>(indices[static_cast<std::size_t>(j)]));
    return out;
}

} // namespace scribolant::diarization
