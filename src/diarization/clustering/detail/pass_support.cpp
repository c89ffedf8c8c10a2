/*
 * Building blocks for clustering passes: they check input sizes, count labels, run the spectral
 * step, spread a subsample's labels over all rows and choose among sweep evaluations. The
 * eigenvectors that laplacian_bottom_k finds are the kind of input spectral_kmeans expects, while
 * rows_at and extend_to_all_rows serve the case where only a subsample is clustered. The two
 * selection functions work in layers, the plausible one calling the plain one again on a reduced
 * list. No function here keeps state of its own between calls.
 */
#include "diarization/clustering/detail/pass_support.h"

#include <algorithm>
#include <stdexcept>

namespace scribolant::diarization::detail {

std::size_t label_count(std::span<const std::size_t> labels)
{
    return labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
}

std::vector<std::size_t> member_counts(std::span<const std::size_t> labels, std::size_t count)
{
    std::vector<std::size_t> counts(count, 0);
    for (std::size_t label : labels) {
        // Without this test a label at or above count would write past the end of counts.
        if (label < count)
            ++counts[label];
    }
    return counts;
}

std::size_t distinct_labels(std::span<const std::size_t> labels)
{
    // Sizing the counts by label_count means no label is dropped. For labels 0, 2, 2 the counts
    // are 1, 0, 2, which gives two distinct ids although the highest label is 2.
    const std::vector<std::size_t> counts = member_counts(labels, label_count(labels));
    return static_cast<std::size_t>(std::count_if(counts.begin(), counts.end(), [](std::size_t c) { return c > 0; }));
}

bool uniform_dimension(std::span<const Embedding> embeddings)
{
    // This test comes first because the comparison below reads embeddings[0].
    if (embeddings.empty() || embeddings[0].empty())
        return false;
    return std::all_of(embeddings.begin(), embeddings.end(),
                       [&](const Embedding& e) { return e.size() == embeddings[0].size(); });
}

void require_square_at_least(const FloatMatrix& matrix, std::size_t n, const char* operation)
{
    // A larger matrix passes, since callers may use only its leading n rows and columns. Eigen's
    // sizes are signed, hence the casts before comparing with n.
    if (static_cast<std::size_t>(matrix.rows()) < n || static_cast<std::size_t>(matrix.cols()) < n)
        throw std::logic_error(fmt::format("internal error: {} of {} rows got a {}x{} similarity matrix", operation,
                                           n, matrix.rows(), matrix.cols()));
}

void require_same_count(std::size_t embeddings, std::size_t labels, const char* operation)
{
    if (embeddings != labels)
        throw std::logic_error(
            fmt::format("internal error: {} got {} embeddings for {} labels", operation, embeddings, labels));
}

BottomKEigen laplacian_bottom_k(const FloatMatrix& similarity, std::size_t p, std::size_t k)
{
    // Clipping the kept neighbours gives what the neighbours of the clipped
    // matrix give: a row's positive values rank alike in both, and whatever
    // else a row keeps is 0 either way.
    FloatMatrix affinity = p_neighbor_affinity(similarity, p);
    affinity = clipped_at_zero(affinity);
    return bottom_k_eigen(graph_laplacian(symmetrize(affinity)), k);
}

Labels spectral_kmeans(const DoubleMatrix& eigenvectors, std::size_t k, std::uint64_t seed)
{
    // The generator is created anew on each call, so earlier calls cannot shift the random
    // sequence this one draws.
    auto generator = rng::ChaChaRng::chacha12_from_seed(seed);
    return kmeans(normalize_rows(eigenvectors), k, generator).labels;
}

Labels extend_to_all_rows(std::span<const Embedding> rows, std::span<const std::size_t> indices,
                          std::span<const Embedding> subsample_rows, std::span<const std::size_t> subsample_labels,
                          std::size_t k)
{
    // This call throws when subsample_rows is empty or a subsample label is not below k, so both
    // must hold before any row is labelled.
    const ClusterCentroids centroids = compute_cluster_centroids(subsample_rows, subsample_labels, k);
    Labels labels(rows.size(), 0);
    // Membership needs its own flags because label 0 is both the starting value and a real cluster
    // id.
    std::vector<bool> in_subsample(rows.size(), false);
    for (std::size_t j = 0; j < indices.size(); ++j) {
        // The indices are not checked here: they must lie below rows.size(), and subsample_labels
        // needs an entry for each of them.
        labels[indices[j]] = subsample_labels[j];
        in_subsample[indices[j]] = true;
    }
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (in_subsample[i])
            continue;
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c < k; ++c) {
            // A cluster without members has an all-zero centroid, which must not compete with real
            // ones.
            if (!centroids.has_members[c])
                continue;
            const float s = cosine_similarity(rows[i], centroids.centroids[c]);
            if (s > best) {
                best = s;
                labels[i] = c;
            }
        }
    }
    return labels;
}

std::vector<Embedding> rows_at(std::span<const Embedding> rows, std::span<const std::size_t> indices)
{
    std::vector<Embedding> out;
    out.reserve(indices.size());
    // Indices must be in range; a repeated index yields its row again.
    for (std::size_t index : indices)
        out.push_back(rows[index]);
    return out;
}

std::optional<NmeEvaluation> select_evaluation(std::span<const std::optional<NmeEvaluation>> evaluations)
{
    constexpr double tolerance = 1.05;
    double r_min = std::numeric_limits<double>::max();
    for (const auto& e : evaluations) {
        if (e && e->ratio < r_min)
            r_min = e->ratio;
    }
    // With ratios 0.100, 0.104 and 0.110 the threshold is 0.105, so the first two stay in play,
    // and the second wins if it has the larger k.
    const double threshold = r_min * tolerance;
    std::optional<NmeEvaluation> chosen;
    for (const auto& e : evaluations) {
        // Written as a negated <= so that a NaN ratio, for which the comparison is false, is
        // skipped too.
        if (!e || !(e->ratio <= threshold))
            continue;
        if (!chosen || e->k > chosen->k || (e->k == chosen->k && e->ratio < chosen->ratio))
            chosen = e;
    }
    return chosen;
}

std::size_t most_plausible_speakers(std::size_t lines)
{
    // On average a speaker the sweep finds has at least four lines; a k that
    // leaves fewer is the sweep splitting lines, not finding voices. Six
    // speakers are never doubted, however few the lines.
    constexpr std::size_t fewest_lines_per_found_speaker = 4;
    constexpr std::size_t always_plausible_k = 6;
    // For example, 40 lines allow 10 speakers, while 20 lines would give 5 and are raised to 6.
    return std::max(always_plausible_k, lines / fewest_lines_per_found_speaker);
}

std::optional<NmeEvaluation> select_plausible_evaluation(std::span<const std::optional<NmeEvaluation>> evaluations,
                                                         std::size_t lines)
{
    std::optional<NmeEvaluation> chosen = select_evaluation(evaluations);
    const std::size_t most = most_plausible_speakers(lines);
    if (!chosen || chosen->k <= most)
        return chosen;
    // Entries are emptied in a copy rather than removed, so the order that settles ties stays the
    // same. The second selection takes its smallest ratio from the remaining entries alone, so its
    // threshold can be higher than the first one.
    std::vector<std::optional<NmeEvaluation>> bounded(evaluations.begin(), evaluations.end());
    for (auto& e : bounded)
        if (e && e->k > most)
            e.reset();
    if (auto fewer = select_evaluation(bounded))
        return fewer;
    // When no evaluation stays within the bound, the implausible choice is still returned rather
    // than nothing.
    return chosen;
}

FloatMatrix clipped_at_zero(const FloatMatrix& similarity)
{
    // NaN fails the comparison and so becomes 0 as well.
    return similarity.unaryExpr([](float v) { return v > 0.0f ? v : 0.0f; });
}

} // namespace scribolant::diarization::detail
