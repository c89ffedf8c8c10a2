#pragma once
// Helpers shared by the clustering passes: their log lines, label counts and
// the spectral steps that NME-SC and split validation both take.

#include "common/diag.h"
#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/spectral/kmeans/kmeans.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace scribolant::diarization::detail {

using Labels = std::vector<std::size_t>;

// Lines shorter than this give embeddings too unsteady to count speakers or
// tell a voice by: the spectral step over-counts on a meeting of short
// replies, and a hidden voice is looked for among the longer lines only.
inline constexpr double steady_line_s = 1.5;

// Formats the line once, prints it on standard output and hands the same text
// to the diagnostic log.
template <typename... Args>
void log(fmt::format_string<Args...> format, Args&&... args)
{
    const std::string line = fmt::format(format, std::forward<Args>(args)...);
    diag::out(line);
    logger::log_line(line);
}

// a * b, or the largest value when that would wrap.
inline std::size_t saturating_mul(std::size_t a, std::size_t b)
{
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a)
        return std::numeric_limits<std::size_t>::max();
    return a * b;
}

// Largest label + 1; 0 for no labels.
std::size_t label_count(std::span<const std::size_t> labels);

// Members of every id 0..count-1 (ids at or above count are not counted).
std::vector<std::size_t> member_counts(std::span<const std::size_t> labels, std::size_t count);

// Number of ids with at least one member.
std::size_t distinct_labels(std::span<const std::size_t> labels);

// true when the first embedding is not empty and every one has its length.
bool uniform_dimension(std::span<const Embedding> embeddings);

// Throws std::logic_error unless the matrix has at least n rows and columns.
void require_square_at_least(const FloatMatrix& matrix, std::size_t n, const char* operation);

// Throws std::logic_error unless there are as many embeddings as labels.
void require_same_count(std::size_t embeddings, std::size_t labels, const char* operation);

// The k lowest eigenpairs of the Laplacian of the symmetrised p-neighbour
// affinity of a similarity matrix clipped at zero. The matrix may be given
// clipped or not: the neighbours' values are clipped, with the same result.
BottomKEigen laplacian_bottom_k(const FloatMatrix& similarity, std::size_t p, std::size_t k);

// k-means over the unit-length rows of the eigenvectors, with a ChaCha12
// generator freshly seeded with seed.
Labels spectral_kmeans(const DoubleMatrix& eigenvectors, std::size_t k, std::uint64_t seed);

// Labels for every row when a subsample (indices, ascending) was clustered:
// subsample rows keep their label, every other row takes the cluster with
// members whose centroid is most similar (strictly higher wins, so the lowest
// id wins ties; 0 when no cluster qualifies).
Labels extend_to_all_rows(std::span<const Embedding> rows, std::span<const std::size_t> indices,
                          std::span<const Embedding> subsample_rows, std::span<const std::size_t> subsample_labels,
                          std::size_t k);

// The rows at the given indices, in index order.
std::vector<Embedding> rows_at(std::span<const Embedding> rows, std::span<const std::size_t> indices);

// The sweep's choice: among the evaluations whose ratio is within 5 % of the
// smallest (NaN ratios never count), the most speakers, then the smaller
// ratio, then the first (smallest p). Nothing when no evaluation qualifies.
std::optional<NmeEvaluation> select_evaluation(std::span<const std::optional<NmeEvaluation>> evaluations);

// The most speakers a sweep over this many lines may find: a quarter of the
// lines, and never fewer than six.
std::size_t most_plausible_speakers(std::size_t lines);

// select_evaluation, unless its choice finds more speakers than the lines
// allow (most_plausible_speakers): then select_evaluation among the
// evaluations that find no more, when there is one.
std::optional<NmeEvaluation> select_plausible_evaluation(std::span<const std::optional<NmeEvaluation>> evaluations,
                                                         std::size_t lines);

// Every value below 0 (and NaN) replaced by 0.
FloatMatrix clipped_at_zero(const FloatMatrix& similarity);

} // namespace scribolant::diarization::detail
