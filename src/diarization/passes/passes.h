#pragma once
// The reclassification and smoothing passes the diarization run applies to
// the clustering's labels, one label per kept line, and the similarity
// helpers they share with the run.
//
// Each pass takes the labels by value and returns the new list, reads the
// centred line embeddings, durations and spans (all one entry per line),
// records every change in the diagnostics collector and logs its lines
// (standard output and the diagnostic log). None fails: a pass whose
// preconditions do not hold returns its input. Single-threaded, no state.

#include "diarization/diagnostics/diar_diagnostics.h"
#include "diarization/spectral/affinity/affinity.h"  // cosine_similarity
#include "diarization/types/types.h"

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

namespace scribolant::diarization {

using Labels = std::vector<std::size_t>;
using LineEmbedding = std::vector<float>;

// Mean cosine over all unordered pairs; 0 for fewer than two vectors.
float mean_pairwise_cosine(std::span<const LineEmbedding> embeddings);

// Walks away from line i (backward or forward) over at most 20 lines,
// stopping at 5 lines of `speaker`: (matches, their mean cosine with e).
std::pair<std::size_t, float> local_window_similarity(std::span<const float> e, std::size_t i, std::size_t speaker,
                                                      std::span<const std::size_t> labels,
                                                      std::span<const LineEmbedding> embeddings, bool backward);

// Lines under 2.0 s take the speaker of the nearest centroid of lines of at
// least 2.0 s; labels left empty are eliminated and the rest renumbered.
Labels reclassify_short_segments(Labels labels, std::span<const LineEmbedding> embeddings,
                                 std::span<const double> durations, DiarDiagnosticsCollector& record);

// When enabled: an interior line under 2.0 s takes its neighbours' speaker,
// or the one across the smaller gap (the one before on equal gaps).
Labels temporal_reclassify(bool enabled, Labels labels, std::span<const double> durations,
                           std::span<const SpeechSpan> spans, DiarDiagnosticsCollector& record);

// A-B-A with a middle of at most 3.0 s becomes A-A-A unless the middle's mean
// backward similarity to A is below 0.
Labels temporal_smoothing(Labels labels, std::span<const SpeechSpan> spans, std::span<const LineEmbedding> embeddings,
                          DiarDiagnosticsCollector& record);

// A 2.0 to 3.5 s line between two other speakers moves to the speaker before
// it when its local similarity to that one (plus 0.1) beats the others.
Labels boundary_aware_reclass(Labels labels, std::span<const LineEmbedding> embeddings,
                              std::span<const SpeechSpan> spans, DiarDiagnosticsCollector& record);

} // namespace scribolant::diarization
