/*
 * Walks neighbouring timeline entries in order and, where the speaker differs, looks for pauses
 * between consecutive words to move their shared boundary into. The scan keeps the best gap so
 * far, ranked by width, then by nearness to the boundary, then by the earlier start. Moves are
 * written back at once, so the next pair is measured from the shifted entry.
 */
#include "diarization/boundary_snap/boundary_snap.h"

#include <cmath>
#include <optional>

namespace scribolant::diarization {

namespace {

constexpr double eps = 1e-9;
constexpr double min_gap_s = 0.1;

struct Gap {
    double begin = 0.0;
    double end = 0.0;
    double width() const { return end - begin; }
    double mid() const { return (begin + end) * 0.5; }
};

} // namespace

BoundarySnapStats snap_speaker_boundaries(std::vector<SpeakerSegment>& timeline,
                                          std::span<const std::pair<double, double>> word_spans, double max_shift)
{
    BoundarySnapStats stats;
    if (timeline.size() < 2)
        return stats;
    const bool snapping = std::isfinite(max_shift) && max_shift > 0.0;
    for (std::size_t i = 0; i + 1 < timeline.size(); ++i) {
        SpeakerSegment& left = timeline[i];
        SpeakerSegment& right = timeline[i + 1];
        if (left.speaker == right.speaker)
            continue;
        ++stats.boundaries;
        if (!snapping)
            continue;
        // The entries may overlap or leave a hole, so the point halfway between them stands for
        // the boundary: an end of 4.8 and a start of 5.2 give 5.0.
        const double b = (left.end + right.start) * 0.5;
        std::optional<Gap> chosen;
        std::optional<std::pair<double, double>> previous;
        for (const auto& word : word_spans) {
            const double mid = (word.first + word.second) * 0.5;
            if (!(mid >= left.start - eps && mid <= right.end + eps))
                continue;
            if (previous) {
                // Overlapping words give a negative width, which the width test rejects.
                const Gap gap{previous->second, word.first};
                const bool qualifies = gap.width() + eps >= min_gap_s && gap.begin + eps >= left.start &&
                                       std::abs(gap.mid() - b) <= max_shift + eps;
                if (qualifies) {
                    bool better = !chosen;
                    if (chosen) {
                        const double dw = gap.width() - chosen->width();
                        const double dd = std::abs(gap.mid() - b) - std::abs(chosen->mid() - b);
                        if (std::abs(dw) > eps)
                            better = dw > 0.0;
                        else if (std::abs(dd) > eps)
                            better = dd < 0.0;
                        else
                            better = chosen->begin - gap.begin > eps;
                    }
                    if (better)
                        chosen = gap;
                }
            }
            previous = word;
        }
        // A boundary already inside the chosen gap stays where it is. With b at 5.0 and a gap from
        // 4.0 to 4.6, both entries are made to meet at 4.3 and total_shift grows by 0.7.
        if (chosen && (b + eps < chosen->begin || b > chosen->end + eps)) {
            const double mid = chosen->mid();
            stats.total_shift += std::abs(mid - b);
            left.end = mid;
            right.start = mid;
            ++stats.moved;
        }
    }
    return stats;
}

} // namespace scribolant::diarization
