#pragma once
// The toolbox every clustering pass works with: spherical k-means over
// speaker embeddings, the cosine-similarity matrix, silhouettes, centroids,
// label renumbering, member lists, a stratified subsample and submatrices.
//
// All of it is single precision, deterministic and free of shared state.
// Preconditions (stated per function) are the caller's obligation; a
// violation is a programming error and throws std::logic_error instead of
// reading outside the data, which the diarization run reports as its error.

#include "diarization/spectral/affinity/affinity.h"

#include <cstddef>
#include <span>
#include <vector>

namespace scribolant::diarization {

// Spherical k-means with farthest-point seeding from row 0. Returns one label
// in 0..k-1 per row. Requires at least one row, k >= 1 and every row at least
// as long as row 0 (the dimension).
std::vector<std::size_t> embedding_kmeans(std::span<const Embedding> rows, std::size_t k,
                                          std::size_t max_iterations);

// The n x n cosine-similarity matrix of the first n rows: diagonal exactly
// 1.0, exactly symmetric. Rows are computed on the data-parallel pool.
// Requires n <= rows.size().
FloatMatrix similarity_matrix(std::span<const Embedding> rows, std::size_t n);

// Mean silhouette of the first n rows, distances read as 1 - similarity.
// 0.0 for n < 2 or fewer than two label values (K = largest label + 1);
// -1.0 when fewer than two ids have members. A singleton scores 1 when its
// nearest other cluster is at a positive mean distance. Requires at least n
// labels and an n x n (or larger) matrix.
float silhouette_score(const FloatMatrix& similarity, std::span<const std::size_t> labels, std::size_t n);

struct ClusterCentroids {
    std::vector<std::vector<float>> centroids;  // k vectors of the dimension
    std::vector<bool> has_members;              // one flag per cluster id
};

// The unit-length mean of every cluster 0..k-1 (a zero vector when it has no
// members or its mean is zero). Row j goes with labels[j]. Requires at least
// one row, no more labels than rows, every label below k and no row longer
// than row 0.
ClusterCentroids compute_cluster_centroids(std::span<const Embedding> rows, std::span<const std::size_t> labels,
                                           std::size_t k);

// Renumbers ids 0, 1, 2 ... in order of first appearance.
void compact_labels(std::span<std::size_t> labels);

// Ascending positions whose label is the given cluster id.
std::vector<std::size_t> cluster_member_indices(std::span<const std::size_t> labels, std::size_t cluster);

// Exactly min(target, n) distinct row indices in ascending order, drawn in
// proportion to 20 k-means pre-clusters with a ChaCha12 generator seeded 42.
std::vector<std::size_t> stratified_subsample(std::span<const Embedding> rows, std::size_t target);

// silhouette_score of the labels over similarity_matrix(rows); 0.0 for fewer
// than two rows. Requires at least as many labels as rows.
float embedding_silhouette(std::span<const Embedding> rows, std::span<const std::size_t> labels);

// out[i][j] = matrix[indices[i]][indices[j]]. Requires every index to lie
// inside the matrix.
FloatMatrix submatrix(const FloatMatrix& matrix, std::span<const std::size_t> indices);

} // namespace scribolant::diarization
