#pragma once
// The passes that refine a labelling after spectral clustering: split
// validation, targeted splits towards an expected speaker count and
// small-cluster merges (run inside NME-SC), and the depleted-cluster merge and
// junk-cluster dissolve that the diarization run calls after its
// reclassification passes.
//
// Each pass takes the labels by value and returns them; none fails. Each logs
// its decisions (standard output and the diagnostic log) and, when given a
// diagnostics record, appends what it decided there. Single-threaded apart
// from the toolbox's similarity rows.
//
// Rows (embeddings) and labels go together by position; the similarity
// matrix is similarity_matrix() of the same rows. A caller that breaks these
// pairings gets std::logic_error, never a read outside the data.

#include "diarization/diagnostics/clustering_diagnostics.h"
#include "diarization/spectral/affinity/affinity.h"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace scribolant::diarization {

using ClusterLabels = std::vector<std::size_t>;

struct SplitValidationInput {
    const FloatMatrix& similarity;           // S
    // S with values below 0 set to 0, or S itself: the spectral steps clip
    // the neighbours they keep, with the same result.
    const FloatMatrix& positive_similarity;
    std::size_t k = 0;                       // clusters the labels were made with
    std::size_t p = 0;                       // the neighbour count the sweep selected
    std::size_t max_speakers = 0;
    std::size_t min_split_size = 0;          // smallest acceptable new cluster
};

// Up to four passes: while the widest cluster's spread reaches 0.6, re-cluster
// spectrally with one cluster more and keep the finer labels only when they
// pass the size test (or its silhouette override), the phantom-centroid test
// and the silhouette test. Returned ids stay below the final k.
ClusterLabels validate_splits(std::span<const Embedding> rows, ClusterLabels labels,
                              const SplitValidationInput& input, ClusteringDiagnostics* diagnostics);

// Splits clusters in two by 2-means, best-separated first, while there are
// fewer than `expected` (and max_speakers) clusters and a split passes the gap,
// size, coherence and silhouette tests. Any cluster that can give two halves
// of three lines is a candidate: the voices the count says are missing are
// often quiet ones, merged into a cluster of a few lines. New ids are k, k+1, ...; sets
// min_k_applied to the count reached when given diagnostics.
ClusterLabels targeted_split(std::span<const Embedding> embeddings, const FloatMatrix& similarity,
                             ClusterLabels labels, std::size_t k, std::size_t expected, std::size_t max_speakers,
                             ClusteringDiagnostics* diagnostics);

// Mean cosine similarity over the unordered pairs of the given rows (summed in
// double precision); 1.0 for fewer than two.
float mean_pairwise_similarity(std::span<const Embedding> embeddings, std::span<const std::size_t> indices);

// Folds clusters much smaller than the average into their most similar
// cluster, smallest first, down to min_k active clusters; refuses the last
// 2 -> 1 merge below a cross-similarity of 0.5. Ids are not renumbered.
ClusterLabels small_cluster_merges(ClusterLabels labels, const FloatMatrix& similarity,
                                   ClusteringDiagnostics* diagnostics, std::optional<std::size_t> min_k);

// Splits off, one at a time, a voice hidden in another's cluster: a group of
// two or more lines of 1.5 s or more whose centroid and every line are unlike
// the rest of the cluster, else a single such line of 2 s or more as unlike
// its cluster as unrelated voices (or, with fewer clusters than `expected`,
// the line least like its cluster below 0.5). Stops at `expected` (when
// given) or max_speakers clusters; a split cluster's shorter lines go to the
// nearer of its two voices. Returns compact labels.
ClusterLabels split_hidden_voices(std::span<const Embedding> rows, std::span<const double> durations,
                                  ClusterLabels labels, std::optional<std::size_t> expected,
                                  std::size_t max_speakers);

// Merges the two clusters with the most similar unit centroids, again and
// again, until no more than `count` have members; the larger of the two keeps
// its id (the lower on equal size). Renumbers the result when it merged.
ClusterLabels merge_closest_clusters(std::span<const Embedding> embeddings, ClusterLabels labels,
                                     std::size_t count);

// The share of the lines of clusters a and b (row indices) whose projection
// on the line from a's mean to b's lies in the middle half of the way: one
// voice varying from line to line (pitch, pace) fills the way between any two
// parts of it, about a quarter of its lines lie there; two voices leave it
// nearly empty. 0 when fewer than two lines lie there (one may be a stray)
// or a cluster is empty; 1 when the means coincide.
float middle_share(std::span<const Embedding> rows, std::span<const std::size_t> a, std::span<const std::size_t> b);

// Merges clusters that are one voice, the pair with the largest middle_share
// first, again and again while that share is at least `share`. The larger
// keeps its id; renumbers the result when it merged.
ClusterLabels join_one_voice_clusters(std::span<const Embedding> embeddings, ClusterLabels labels, float share);

// Merges clusters with fewer than min_size lines into the cluster with the
// nearest centroid, lowest id first, unless well separated (silhouette above
// 0.15) or only min_k (2 when absent) clusters are left. Renumbers the result
// unless an input guard returned the labels unchanged.
ClusterLabels merge_depleted_clusters(std::span<const Embedding> embeddings, ClusterLabels labels,
                                      std::size_t min_size, ClusteringDiagnostics& diagnostics,
                                      std::optional<std::size_t> min_k);

// Dissolves incoherent ("low_coherence") and phantom clusters, moving their
// lines to their neighbours' speaker or the nearest remaining centroid, keeps
// at least min_k clusters and undoes everything when the centroid silhouette
// drops by more than 0.05. Renumbers whenever clusters were dissolved.
ClusterLabels junk_cluster_dissolve(std::span<const Embedding> embeddings, ClusterLabels labels,
                                    ClusteringDiagnostics& diagnostics, std::optional<std::size_t> min_k);

// Mean silhouette of the labelled rows against unit cluster centroids (ids at
// or above k are left out); 0 when no row has another non-empty cluster.
float centroid_silhouette(std::span<const Embedding> embeddings, std::span<const std::size_t> labels,
                          std::size_t k);

} // namespace scribolant::diarization
