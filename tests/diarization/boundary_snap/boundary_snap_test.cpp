#include "diarization/boundary_snap/boundary_snap.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace scribolant::diarization {
namespace {

using Words = std::vector<std::pair<double, double>>;

TEST(SnapSpeakerBoundaries, WorkedCases)
{
    struct Case {
        std::vector<SpeakerSegment> timeline;
        Words words;
        double max_shift;
        BoundarySnapStats stats;
        std::vector<SpeakerSegment> expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        // b = 4.9 lies inside the only gap: nothing moves.
        {{{0, 4.8, 0}, {5.0, 9, 1}}, {{4.0, 4.5}, {5.3, 6.0}}, 1.0, {1, 0, 0.0}, {{0, 4.8, 0}, {5.0, 9, 1}}},
        // The gap's midpoint 3.7 is 1.2 from b: beyond max_shift.
        {{{0, 4.8, 0}, {5.0, 9, 1}}, {{3.0, 3.5}, {3.9, 4.5}}, 1.0, {1, 0, 0.0}, {{0, 4.8, 0}, {5.0, 9, 1}}},
        // Exactly max_shift away and b outside the gap: both times become 4.0.
        {{{0, 4.75, 0}, {5.25, 9, 1}}, {{3.0, 3.5}, {4.5, 6.0}}, 1.0, {1, 1, 1.0}, {{0, 4.0, 0}, {4.0, 9, 1}}},
        // Snapping off: only boundaries are counted.
        {{{0, 4.75, 0}, {5.25, 9, 1}, {9, 10, 1}, {10, 11, 0}}, {{3.0, 3.5}, {4.5, 6.0}}, nan, {2, 0, 0.0},
         {{0, 4.75, 0}, {5.25, 9, 1}, {9, 10, 1}, {10, 11, 0}}},
        {{{0, 4.75, 0}}, {{3.0, 3.5}, {4.5, 6.0}}, 1.0, {0, 0, 0.0}, {{0, 4.75, 0}}},
        // The wider of two qualifying gaps wins.
        {{{0, 6.0, 0}, {6.0, 9, 1}}, {{1.0, 2.0}, {3.5, 4.0}, {4.2, 7.0}}, 4.0, {1, 1, 3.25},
         {{0, 2.75, 0}, {2.75, 9, 1}}},
    };
    for (const Case& c : cases) {
        auto timeline = c.timeline;
        const BoundarySnapStats stats = snap_speaker_boundaries(timeline, c.words, c.max_shift);
        EXPECT_EQ(stats.boundaries, c.stats.boundaries);
        EXPECT_EQ(stats.moved, c.stats.moved);
        EXPECT_NEAR(stats.total_shift, c.stats.total_shift, 1e-12);
        ASSERT_EQ(timeline.size(), c.expected.size());
        for (std::size_t i = 0; i < timeline.size(); ++i) {
            EXPECT_NEAR(timeline[i].start, c.expected[i].start, 1e-12);
            EXPECT_NEAR(timeline[i].end, c.expected[i].end, 1e-12);
        }
    }
}

} // namespace
} // namespace scribolant::diarization
