#pragma once
// Line embeddings become speaker labels.
//
// mono_check answers, before any clustering, whether a meeting has a single
// speaker. cluster_speakers runs NME-SC spectral clustering (nme_sc_cluster:
// similarity graph, a sweep of the neighbour count p scored by the normalised
// maximum eigengap, k-means on the bottom eigenvectors, then split validation,
// targeted splits towards the expected count and small-cluster merges) and,
// when that fails, a silhouette search over spherical k-means.
//
// Everything runs on the calling thread except the similarity rows, the
// affinity rows and the p sweep, which run on oneTBB in the caller's arena;
// results are gathered in a fixed order, so the labels do not depend on the
// number of threads. Every k-means and subsample draws from a freshly seeded
// generator: the same input gives the same labels on every call.
//
// A broken precondition of the embedding toolbox (std::logic_error) is not
// caught here; the diarization run reports it as its clustering error.

#include "common/result.h"
#include "diarization/diagnostics/clustering_diagnostics.h"
#include "diarization/spectral/affinity/affinity.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace scribolant::diarization {

// The run's progress percentage, read by the pipeline's relay on another
// thread. Clustering only stores into it (78, 84, 87, 89); null for none.
using ProgressCell = std::atomic<std::uint32_t>*;

// The rows minus their mean (element by element, over the first row's
// length), each then scaled to unit length; a row equal to the mean stays
// zero. The diarization run clusters its lines so, and the mono check looks
// for groups there.
struct CentredRows {
    std::vector<float> mean;
    std::vector<Embedding> rows;
};
CentredRows centre_rows(std::span<const Embedding> rows);

// The rows minus the given centre, each then scaled to unit length, as
// centre_rows does with the rows' own mean.
std::vector<Embedding> centre_rows_on(std::span<const Embedding> rows, std::span<const float> centre);

// The mean of the raw rows of every group of at least three lines, each group
// weighing the same however many lines it holds: the centre of the voices,
// not of the lines. Absent when fewer than two groups are that large.
std::optional<std::vector<float>> balanced_centre(std::span<const Embedding> rows,
                                                  std::span<const std::size_t> labels);

// A meeting's lines as speakers. The raw rows are centred (first on their
// own mean, given as `centred`) and clustered by cluster_speakers; then they
// are centred again on the balanced centre of the groups found and clustered
// anew, up to three times while the groups change. Centring on the lines'
// mean alone follows whoever talks most: with one voice holding most of the
// lines, that voice's own direction is subtracted away (its lines scatter and
// get split) and every quieter voice points away from it alike (two of them
// get merged). So groups that are parts of one voice, judged in the raw rows
// (join_one_voice_clusters), are then merged and the rows centred on what
// remains, and a count the user gave merges the groups most alike in the raw
// rows. Lines shorter than 1.5 s, whose embeddings are too unsteady to
// count speakers by, join the nearest speaker of the longer lines when at
// least ten lines are that long. The diagnostics hold the last clustering's
// record; progress moves during the first only.
struct SpeakerLines {
    std::vector<float> mean;  // the centre of the returned rows
    std::vector<Embedding> rows;
    std::vector<std::size_t> labels;
};
SpeakerLines cluster_lines(std::span<const Embedding> raw, CentredRows centred, std::span<const double> durations,
                           std::size_t max_speakers, ProgressCell progress, ClusteringDiagnostics* diagnostics,
                           std::optional<std::size_t> expected_speakers);

// true when the rows look like one speaker: the 10th percentile of all pair
// similarities is above 0.55 and the rows, centred on their mean, do not
// split into 2 to 4 groups of at least two lines with a silhouette above 0.5,
// so that a channel lifting every similarity alike does not make several
// voices one. Fewer than two rows are one speaker; a count of 1 the user gave
// is one speaker, while a larger count is only the most there are: the lines
// decide as without it.
bool mono_check(std::span<const Embedding> rows, std::optional<std::size_t> expected_speakers);

// One label per row, dense 0..K-1. Never fails: an NME-SC error is logged
// and replaced by the silhouette search, which tries from 2 (or the expected
// count) up to a third of the rows groups and merges no further than the
// expected count. The expected count is the number of people present: a
// result with more groups has its most alike groups merged down to it.
// Writes expected_speakers into the diagnostics and hands them (and the
// progress cell) to NME-SC.
std::vector<std::size_t> cluster_speakers(std::vector<Embedding> rows, std::size_t max_speakers,
                                          ProgressCell progress, ClusteringDiagnostics* diagnostics,
                                          std::optional<std::size_t> expected_speakers);

// NME-SC spectral clustering with its post-passes. When no p of the sweep
// gives a connected graph, the separate groups of the widest p give the
// count. Labels numbered by first appearance, or the error text ("Too few segments for NME-SC (5, need >= 10)",
// "NME estimated zero speakers", "... eigendecomposition incomplete: ...").
// Up to 2 rows are answered without clustering; 3 to 9 rows are an error.
Result<std::vector<std::size_t>, std::string> nme_sc_cluster(std::span<const Embedding> embeddings,
                                                             std::size_t max_speakers, ProgressCell progress,
                                                             ClusteringDiagnostics* diagnostics,
                                                             std::optional<std::size_t> expected_speakers);

} // namespace scribolant::diarization
