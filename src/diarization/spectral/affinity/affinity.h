#pragma once
// Cosine-similarity graphs of speaker embeddings: similarity rows, the
// p-neighbour affinity, its symmetrisation, the graph Laplacian, eigengaps and
// the normalised-maximum-eigengap (NME) score of one neighbour count p.
//
// All functions are pure; p_neighbor_affinity computes its rows on the
// data-parallel pool (oneTBB, the caller's arena) and its result does not
// depend on the number of threads.

#include "diarization/spectral/eigen/eigen.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace scribolant::diarization {

// One line's speaker embedding (192 values from the speaker model; nothing
// here relies on that length or on unit length).
using Embedding = std::vector<float>;

// dot(a, b) / (sqrt(|a|^2) * sqrt(|b|^2)) in single precision, accumulated in
// index order, not clamped. 0 when the lengths differ, a vector is empty, or
// a squared norm is exactly 0 (a NaN squared norm counts as non-zero).
float cosine_similarity(std::span<const float> a, std::span<const float> b);

// Row r of the similarity matrix: element r is 1.0, element i > r the cosine
// similarity of embeddings r and i, elements i < r are 0.0.
std::vector<float> similarity_matrix_row(std::span<const Embedding> embeddings, std::size_t r);

// Row i keeps its min(p, n-1) largest off-diagonal similarities (stable under
// the IEEE total order of floats, so equal values go to the lower column) with
// their own values; everything else, the diagonal included, is 0.0.
FloatMatrix p_neighbor_affinity(const FloatMatrix& similarity, std::size_t p);

// (A + A^T) / 2, element by element.
FloatMatrix symmetrize(const FloatMatrix& affinity);

// L[i][j] = -W[i][j] off the diagonal; L[i][i] = the sum of the whole row i of
// W (the diagonal of W included, which is 0 for every affinity built here).
FloatMatrix graph_laplacian(const FloatMatrix& affinity);

// gap[i] = max(values[i+1] - values[i], 0.0); a NaN difference gives 0.0.
std::vector<double> eigengaps(std::span<const double> values);

struct NmeEvaluation {
    std::size_t p = 0;
    std::size_t k = 0;      // estimated number of speakers
    double ratio = 0.0;     // p / normalised maximum eigengap; smaller is better
};

// Whether a graph of more than one connected part is scored: the sweep
// requires one; when no p gives one, NME-SC scores the separate groups, whose
// zero eigenvalues then count like any other in the eigengaps.
enum class Connectivity { Required, Ignored };

// Scores one neighbour count p of the NME sweep over the (clipped) similarity
// matrix. Absent when the Laplacian has fewer than two eigenvalues, when two
// or more eigenvalues are below 1e-6 in magnitude (the graph is not
// connected) and connectivity is required, or when no gap may be searched
// (max_gap_count 0).
std::optional<NmeEvaluation> nme_evaluate_p(const FloatMatrix& similarity, std::size_t p,
                                            std::size_t max_gap_count, std::size_t max_speakers,
                                            Connectivity connectivity = Connectivity::Required);

} // namespace scribolant::diarization
