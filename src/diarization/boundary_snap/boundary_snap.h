#pragma once
// Moves each boundary between two differently labelled timeline entries to
// the middle of the widest silence between words near it. Pure; any thread.

#include "diarization/types/types.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace scribolant::diarization {

struct BoundarySnapStats {
    std::uint64_t boundaries = 0;  // neighbours with different speakers
    std::uint64_t moved = 0;
    double total_shift = 0.0;  // seconds, sum of absolute moves
    bool operator==(const BoundarySnapStats&) const = default;
};

// Changes the end of entry i and the start of entry i + 1 in place; a gap
// qualifies when at least 0.1 s wide, starting inside entry i and with its
// midpoint within max_shift of the boundary. With max_shift not finite or
// not above 0 only the boundaries are counted.
BoundarySnapStats snap_speaker_boundaries(std::vector<SpeakerSegment>& timeline,
                                          std::span<const std::pair<double, double>> word_spans, double max_shift);

} // namespace scribolant::diarization
