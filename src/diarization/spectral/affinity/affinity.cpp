/*
 * Scores how well a neighbour graph over embeddings separates into speakers. Similarities are
 * thinned to the strongest p per row, made symmetric and turned into a Laplacian, whose widest
 * early eigenvalue gap gives the speaker count. nme_evaluate_p runs that chain for a single p, so
 * results for several can be compared. The functions keep no state, and only the thinning runs in
 * parallel.
 */
#include "diarization/spectral/affinity/affinity.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

namespace scribolant::diarization {

namespace {

// Rounding leaves eigenvalues that are zero in theory slightly off, so anything smaller in
// magnitude counts as zero.
constexpr double connected_eigenvalue_limit = 1e-6;
// Keeps the division defined when the largest eigenvalue is 0, as in a graph without links.
constexpr double gap_normaliser_epsilon = 1e-10;
constexpr double smallest_normalised_gap = 1e-10;

// Key whose integer order is the IEEE-754 total order of floats.
std::int32_t total_order_key(float value)
{
    const auto bits = std::bit_cast<std::int32_t>(value);
    // For negative values the mask flips every bit but the sign, so a larger magnitude gives a
    // smaller key: -2.0f becomes 0xBFFFFFFF, below 0xC07FFFFF for -1.0f. Positive values pass
    // unchanged. NaN gets a fixed place too, which a plain float comparison would not give the
    // sort.
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

} // namespace

// Vectors of unequal length, empty or all zero give 0 instead of NaN. {3, 4} and {4, 3} give 24 /
// (5 * 5) = 0.96.
float cosine_similarity(std::span<const float> a, std::span<const float> b)
{
    if (a.size() != b.size() || a.empty())
        return 0.0f;
    float dot = 0.0f;
    float norm_a = 0.0f;
    float norm_b = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += a[i] * b[i];
        norm_a += a[i] * a[i];
        norm_b += b[i] * b[i];
    }
    if (norm_a == 0.0f || norm_b == 0.0f)
        return 0.0f;
    return dot / (std::sqrt(norm_a) * std::sqrt(norm_b));
}

// Fills only the diagonal and the columns right of it; those to the left stay 0 for the caller to
// mirror. An r out of range gives all zeros.
std::vector<float> similarity_matrix_row(std::span<const Embedding> embeddings, std::size_t r)
{
    std::vector<float> row(embeddings.size(), 0.0f);
    if (r >= embeddings.size())
        return row;
    row[r] = 1.0f;
    for (std::size_t i = r + 1; i < embeddings.size(); ++i)
        row[i] = cosine_similarity(embeddings[r], embeddings[i]);
    return row;
}

// The result is usually lopsided, as row i may keep j while row j drops i. The diagonal stays 0.
FloatMatrix p_neighbor_affinity(const FloatMatrix& similarity, std::size_t p)
{
    const Eigen::Index n = similarity.rows();
    FloatMatrix affinity = FloatMatrix::Zero(n, n);
    if (n < 2)
        return affinity;
    // Capped so that the partial sort never reaches past the candidates: p = 10 with 4 rows keeps
    // 3.
    const auto keep = static_cast<Eigen::Index>(std::min<std::size_t>(p, static_cast<std::size_t>(n - 1)));
    if (keep == 0)
        return affinity;

    // Each task writes only its own rows, so no lock is needed.
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, n), [&](const tbb::blocked_range<Eigen::Index>& range) {
        std::vector<std::pair<std::int32_t, Eigen::Index>> candidates;
        candidates.reserve(static_cast<std::size_t>(n - 1));
        for (Eigen::Index i = range.begin(); i != range.end(); ++i) {
            candidates.clear();
            for (Eigen::Index j = 0; j < n; ++j) {
                if (j != i)
                    candidates.emplace_back(total_order_key(similarity(i, j)), j);
            }
            // Largest value first, equal values in ascending column order:
            // with the column as second key the order is total, so a partial
            // sort picks exactly the prefix a stable full sort would.
            const auto before = [](const auto& a, const auto& b) {
                return a.first != b.first ? a.first > b.first : a.second < b.second;
            };
            std::partial_sort(candidates.begin(), candidates.begin() + keep, candidates.end(), before);
            for (Eigen::Index c = 0; c < keep; ++c) {
                const Eigen::Index j = candidates[static_cast<std::size_t>(c)].second;
                affinity(i, j) = similarity(i, j);
            }
        }
    });
    return affinity;
}

// A link kept by one side survives at half weight: 0.8 and 0 give 0.4. Writing in place would
// average values already replaced.
FloatMatrix symmetrize(const FloatMatrix& affinity)
{
    const Eigen::Index n = affinity.rows();
    FloatMatrix out(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j)
            out(i, j) = (affinity(i, j) + affinity(j, i)) / 2.0f;
    return out;
}

FloatMatrix graph_laplacian(const FloatMatrix& affinity)
{
    const Eigen::Index n = affinity.rows();
    FloatMatrix laplacian(n, n);
    for (Eigen::Index i = 0; i < n; ++i) {
        float degree = 0.0f;
        for (Eigen::Index j = 0; j < n; ++j) {
            degree += affinity(i, j);
            laplacian(i, j) = -affinity(i, j);
        }
        // Has to follow the loop, which also writes the diagonal.
        laplacian(i, i) = degree;
    }
    return laplacian;
}

// Expects ascending values; gap i lies between values i and i + 1, so {0, 0.1, 0.9} gives about
// {0.1, 0.8}.
std::vector<double> eigengaps(std::span<const double> values)
{
    std::vector<double> gaps;
    if (values.size() < 2)
        return gaps;
    gaps.reserve(values.size() - 1);
    for (std::size_t i = 0; i + 1 < values.size(); ++i) {
        const double gap = values[i + 1] - values[i];
        gaps.push_back(gap > 0.0 ? gap : 0.0);  // NaN fails the test and gives 0
    }
    return gaps;
}

// With p = 4 and eigenvalues {0, 0.1, 0.9, 1.0}, the widest gap is 0.8 at index 1, giving k = 2
// and a ratio near 4 / 0.8 = 5. A wider gap or a smaller p lowers the ratio.
std::optional<NmeEvaluation> nme_evaluate_p(const FloatMatrix& similarity, std::size_t p,
                                            std::size_t max_gap_count, std::size_t max_speakers,
                                            Connectivity connectivity)
{
    const FloatMatrix laplacian = graph_laplacian(symmetrize(p_neighbor_affinity(similarity, p)));
    const std::vector<double> lambda = full_eigen(laplacian);
    if (lambda.size() < 2)
        return std::nullopt;

    // A Laplacian has one zero eigenvalue per connected part, so two or more mean the graph has
    // fallen apart.
    const auto near_zero = std::count_if(lambda.begin(), lambda.end(),
                                         [](double v) { return std::abs(v) < connected_eigenvalue_limit; });
    if (near_zero >= 2 && connectivity == Connectivity::Required)
        return std::nullopt;

    const std::vector<double> gaps = eigengaps(lambda);
    const std::size_t searched = std::min(max_gap_count, gaps.size());
    if (searched == 0)
        return std::nullopt;

    // Highest index wins among equal largest gaps.
    std::size_t best = 0;
    for (std::size_t i = 1; i < searched; ++i) {
        if (!total_order_less(gaps[i], gaps[best]))
            best = i;
    }

    // Relies on ascending eigenvalues, with the largest last.
    const double normalised = gaps[best] / (lambda.back() + gap_normaliser_epsilon);
    const double ratio = normalised > smallest_normalised_gap ? static_cast<double>(p) / normalised
                                                              : std::numeric_limits<double>::max();
    const std::size_t k = std::min(std::max<std::size_t>(best + 1, 1), max_speakers);
    return NmeEvaluation{p, k, ratio};
}

} // namespace scribolant::diarization
