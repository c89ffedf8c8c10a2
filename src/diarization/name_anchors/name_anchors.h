#pragma once
// Dutch self-introductions in the word timings ("ik ben Jan", "mijn naam is
// Els de Vries", "Piet is mijn naam") and the voice that said them.
//
// For each introduction up to 4 s of audio from its first word is embedded
// and compared with the speakers' voice centroids (leaving the segment's own
// line out of its speaker's); the anchor keeps the best speaker and its
// margin over the runner-up. Runs on the diarization run's thread, one
// window after another; keeps nothing between calls and never fails.

#include "diarization/types/signal.h"
#include "diarization/types/types.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

namespace scribolant::diarization {

struct EcapaPool;

struct AnchorSegment {
    std::string id;
    std::vector<WordTiming> words;  // empty when the segment has none
};

// What the run kept after its passes. Absent in the one-speaker case.
struct AnchorSpeakerModel {
    std::vector<std::vector<float>> embeddings;  // centred, unit length
    std::vector<float> centering_mean;
    std::vector<std::size_t> labels;        // final label per kept line
    std::vector<std::size_t> line_indices;  // span index per kept line
};

// The speaker embedding of 16 kHz samples, nothing on any failure.
using AnchorEmbedder = std::function<std::optional<std::vector<float>>(std::span<const float> samples)>;

struct AnchorContext {
    std::stop_token stop;
    SignalView samples;  // the meeting, 16 kHz mono
    AnchorEmbedder embed;
};

// Features of the window, then pool session 0 under its lock.
AnchorEmbedder pool_anchor_embedder(const EcapaPool& pool);

// First-word indices of the self-introductions in one segment, ascending,
// without repeats.
std::vector<std::size_t> self_introduction_candidates(std::span<const WordTiming> words);

// Anchors in segment order, ascending word index within a segment.
std::vector<NameAnchor> detect_name_anchors(std::span<const AnchorSegment> segments,
                                            const std::optional<AnchorSpeakerModel>& model,
                                            const AnchorContext& context);

} // namespace scribolant::diarization
