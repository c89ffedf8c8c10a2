/*
 * Checks the passes that move lines from one speaker to another after a first labelling: by voice,
 * by the nearer neighbour in time, by smoothing a line between two of the same speaker, and at
 * speaker boundaries. Each pass takes labels and returns new ones, and writes what it did to a
 * DiarDiagnosticsCollector that already holds the starting labels. Voices are unit vectors in a
 * plane, so the similarity of two lines is the cosine of the angle between them. Log lines are
 * compared in full, so a changed wording or number format fails here as well.
 */
#include "diarization/passes/passes.h"

#include "common/diag.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace scribolant::diarization {
namespace {

// A unit vector in the plane at `degrees`.
LineEmbedding at(double degrees)
{
    const double r = degrees * M_PI / 180.0;
    return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

// Lays the durations out one after the other. With the default gap of 0 each span starts exactly
// where the one before it ends.
std::vector<SpeechSpan> back_to_back(const std::vector<double>& durations, double gap = 0.0)
{
    std::vector<SpeechSpan> spans;
    double t = 0.0;
    for (double d : durations) {
        spans.push_back({t, t + d, 1.0f});
        t += d + gap;
    }
    return spans;
}

using E = std::vector<LineEmbedding>;
using D = std::vector<double>;

// The starting labels go in first because the passes note their changes per line, and the cases
// read those notes by line index.
DiarDiagnosticsCollector collector_for(const Labels& labels)
{
    DiarDiagnosticsCollector c;
    record_initial_labels(c, labels);
    return c;
}

TEST(ReclassifyShortSegments, WorkedCases)
{
    {
        // A single speaker leaves nothing to choose between, so the pass ends without a log line.
        diag::Capture capture;
        auto record = collector_for({0, 0, 0});
        EXPECT_EQ(reclassify_short_segments({0, 0, 0}, E{at(0), at(1), at(2)}, D{1.0, 1.0, 1.0}, record),
                  (Labels{0, 0, 0}));
        EXPECT_TRUE(capture.texts().empty());
    }
    {
        // The longest line is 1.9 s, under the 2.0 s a line needs to count as strong. No speaker
        // has a voice to compare with, so the labels stay and the log says why.
        diag::Capture capture;
        auto record = collector_for({0, 1, 0});
        EXPECT_EQ(reclassify_short_segments({0, 1, 0}, E{at(0), at(90), at(0)}, D{1.0, 1.9, 0.5}, record),
                  (Labels{0, 1, 0}));
        EXPECT_EQ(capture.texts(),
                  std::vector<std::string>{"[Reclassify] No clusters with strong segments — skipping reclassification"});
    }
    {
        // Only speaker 1 has long lines: every short line of 0 moves to 1,
        // 0 is eliminated and 1 becomes 0.
        diag::Capture capture;
        auto record = collector_for({0, 1, 0});
        EXPECT_EQ(reclassify_short_segments({0, 1, 0}, E{at(0), at(90), at(10)}, D{1.0, 2.0, 1.5}, record),
                  (Labels{0, 0, 0}));
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"[Reclassify] Reclassified 2 short segments (<2.0s), "
                                                            "eliminated 1 empty clusters (2 → 1 speakers)"});
        // The record keeps the numbering from before the empty speaker was removed: all lines went
        // to 1 there, while the returned labels are renumbered to 0.
        EXPECT_EQ(record.labels_after, (std::vector<std::size_t>{1, 1, 1}));
        EXPECT_EQ(record.reclass_types, (std::vector<std::string>{"embedding_distance", "none", "embedding_distance"}));
    }
    {
        // Equally similar to the centroids of 1 and 2: the lower label wins.
        diag::Capture capture;
        auto record = collector_for({0, 1, 2, 0});
        // The last line, at 90°, is 30° from both 60° and 120°, and at right angles to its own
        // speaker's long line at 0°. It is the only line under 2 s, so nothing else moves.
        EXPECT_EQ(reclassify_short_segments({0, 1, 2, 0}, E{at(0), at(60), at(120), at(90)}, D{3.0, 3.0, 3.0, 1.0}, record),
                  (Labels{0, 1, 2, 1}));
    }
}

TEST(TemporalReclassify, ShortLineTakesTheNeighbourAcrossTheSmallerGap)
{
    diag::Capture capture;
    // Equal gaps (0.5 s, exact in binary) before and after the short line.
    const std::vector<SpeechSpan> spans = {{0.0, 3.0, 1.0f}, {3.5, 5.0, 1.0f}, {5.5, 8.0, 1.0f}};
    const std::vector<double> durations = {3.0, 1.5, 2.5};
    auto record = collector_for({0, 2, 1});
    // With the flag off the labels come back as they were and nothing is logged. The same record
    // can therefore be used again for the call below.
    EXPECT_EQ(temporal_reclassify(false, {0, 2, 1}, durations, spans, record), (Labels{0, 2, 1}));
    EXPECT_TRUE(capture.texts().empty());
    // Both gaps are 0.5 s, and the tie goes to the line before, so the 1.5 s line becomes 0. It is
    // the only short line, hence 1/1 in the log.
    EXPECT_EQ(temporal_reclassify(true, {0, 2, 1}, durations, spans, record), (Labels{0, 0, 1}));
    EXPECT_EQ(record.reclass_types[1], "temporal");
    EXPECT_EQ(capture.texts(),
              std::vector<std::string>{"[Diarization] Temporal reclassification: 1/1 short segments reassigned"});
}

TEST(TemporalSmoothing, SandwichesAreReadFromTheInput)
{
    struct Case {
        Labels labels;
        std::vector<double> durations;
        Labels expected;
    };
    const std::vector<Case> cases = {
        {{0, 1, 0}, {4.0, 3.0, 4.0}, {0, 0, 0}},
        {{0, 1, 0}, {4.0, 3.01, 4.0}, {0, 1, 0}},
        {{0, 1, 0, 1, 0}, {4.0, 1.0, 1.0, 1.0, 4.0}, {0, 0, 1, 0, 0}},
        {{0, 1, 2}, {4.0, 1.0, 4.0}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        diag::Capture capture;
        // Every line gets the same voice, so the similarity check cannot block a change and only
        // labels and durations decide.
        std::vector<LineEmbedding> same(c.labels.size(), at(0));
        auto record = collector_for(c.labels);
        EXPECT_EQ(temporal_smoothing(c.labels, back_to_back(c.durations), same, record), c.expected);
    }
}

TEST(TemporalSmoothing, ContradictingVoiceBlocksTheChange)
{
    diag::Capture capture;
    // cos(at(0), at(91.146)) = -0.02
    const std::vector<LineEmbedding> e = {at(0), at(91.146), at(0)};
    auto record = collector_for({0, 1, 0});
    EXPECT_EQ(temporal_smoothing({0, 1, 0}, back_to_back({4.0, 2.0, 4.0}), e, record), (Labels{0, 1, 0}));
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "[Smoothing] Seg 1: BLOCKED speaker 1 → 0 (sandwich, 2.0s, sim_local=-0.020 < 0.000)",
                  "[Smoothing] Temporal smoothing: 0 applied, 1 blocked (min_sim=0.000)"}));
    // A blocked change is recorded too, with its similarity, while the label below stays 1.
    EXPECT_EQ(record.reclass_types[1], "temporal_smoothing_blocked(sim=-0.020)");
    EXPECT_EQ(record.labels_after[1], 1u);
}

TEST(BoundaryAwareReclass, CandidatesAndDecision)
{
    struct Case {
        Labels labels;
        double middle;       // seconds
        double middle_angle; // the middle line's voice
        Labels expected;
        std::size_t candidates;
    };
    // Lines: 0 at 0°, 1 at 90° (middle), 2 at 180°.
    const std::vector<Case> cases = {
        {{0, 1, 2}, 2.5, 10.0, {0, 0, 2}, 1},     // close to the speaker before
        {{0, 1, 2}, 2.5, 90.0, {0, 1, 2}, 1},     // its own voice
        {{0, 1, 2}, 2.5, 87.8, {0, 1, 2}, 1},     // sim_prev 0.038: below 0.05
        {{0, 1, 0}, 2.5, 10.0, {0, 1, 0}, 0},     // the smoothing pass's case
        {{0, 1, 2}, 1.99, 10.0, {0, 1, 2}, 0},
        {{0, 1, 2}, 3.51, 10.0, {0, 1, 2}, 0},
        {{0, 1, 2}, 3.5, 10.0, {0, 0, 2}, 1},
    };
    for (const Case& c : cases) {
        diag::Capture capture;
        const std::vector<LineEmbedding> e = {at(0), at(c.middle_angle), at(180)};
        auto record = collector_for(c.labels);
        // The outer lines last 5 s, too long to be candidates, so the count is 0 or 1 and always
        // concerns the middle line.
        EXPECT_EQ(boundary_aware_reclass(c.labels, e, back_to_back({5.0, c.middle, 5.0}), record), c.expected)
            << c.middle << " " << c.middle_angle;
        ASSERT_TRUE(record.boundary_reclass);
        EXPECT_EQ(record.boundary_reclass->candidates, c.candidates);
        // Each candidate leaves an entry, including those that keep their speaker, as in the
        // second and third rows.
        EXPECT_EQ(record.boundary_reclass->entries.size(), c.candidates);
    }
}

TEST(BoundaryAwareReclass, LogsAndRecordsTheReassignment)
{
    diag::Capture capture;
    // The line at 60° scores cos 60° = 0.5 with the speaker before, 0.6 with the bonus, and cos
    // 120° = -0.5 with the one after. Its own speaker has no other line, so the local score is 0
    // from 0 lines, while the centroid score is 1 because the line is its own centroid.
    const std::vector<LineEmbedding> e = {at(0), at(60), at(180)};
    auto record = collector_for({0, 1, 2});
    EXPECT_EQ(boundary_aware_reclass({0, 1, 2}, e, back_to_back({5.0, 2.5, 5.0}), record), (Labels{0, 0, 2}));
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{
                  "[BoundaryReclass] Seg 1: 2.5s, boundary 0|1|2, LOCAL sim cur=0.000(0) prev=0.500(1)(+0.10=0.600) "
                  "next=-0.500(1), margin=-0.500 → reassign to 0 | centroid: cur=1.000 prev=0.500 next=-0.500",
                  "[BoundaryReclass] 1 candidates, 1 applied (local similarity, temporal prior bonus=0.10)"}));
    const BoundaryReclassEntry& entry = record.boundary_reclass->entries.at(0);
    EXPECT_EQ(entry.new_cluster, 0u);
    EXPECT_TRUE(entry.temporal_prior_applied);
    EXPECT_EQ(entry.recent_segments_found, 1u);
    EXPECT_EQ(record.reclass_types[1], "boundary_reclass");
}

TEST(LocalWindowSimilarity, StopsAtFiveMatchesOrTwentyLines)
{
    std::vector<LineEmbedding> e(30, at(0));
    Labels labels(30, 1);
    labels[0] = 0;
    // Forward from line 0 over 20 lines: five matches at most.
    EXPECT_EQ(local_window_similarity(at(0), 0, 1, labels, e, false).first, 5u);
    // Line 29 backward: no line of speaker 0 within 20 lines.
    EXPECT_EQ(local_window_similarity(at(0), 29, 0, labels, e, true), (std::pair<std::size_t, float>{0, 0.0f}));
    EXPECT_EQ(local_window_similarity(at(0), 20, 0, labels, e, true).first, 1u);
}

TEST(MeanPairwiseCosine, AveragesEveryPair)
{
    EXPECT_EQ(mean_pairwise_cosine(E{}), 0.0f);
    EXPECT_EQ(mean_pairwise_cosine(E{at(0)}), 0.0f);
    // The three pairs score 0, 1 and 0, which average to one third. With fewer than two lines
    // there is no pair, and the result is 0 instead of a division by zero.
    EXPECT_NEAR(mean_pairwise_cosine(E{at(0), at(90), at(0)}), 1.0f / 3.0f, 1e-6);
    // A line without an embedding has no direction, so its pair counts as 0.
    EXPECT_EQ(mean_pairwise_cosine(E{at(0), LineEmbedding{}}), 0.0f);
}

} // namespace
} // namespace scribolant::diarization
