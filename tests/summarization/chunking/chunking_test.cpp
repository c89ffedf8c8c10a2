/*
 * Checks how a transcript is cut into chunks for summarising. Synthetic transcripts go through
 * chunk_transcript; the resulting plan is either single or a list of chunks whose sizes are
 * compared with hand-worked figures. Every chunked plan then passes through one shared invariant
 * check, so the tables need to state only the sizes. Two limits drive the cuts, the number of
 * segments and the estimated tokens, and each test keeps one of them slack so that the other
 * decides.
 */
#include "summarization/chunking/chunking.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <string>
#include <vector>

namespace scribolant::summarization {
namespace {

// `count` segments of `text`, one second each; speaker changes where
// `speaker_of` says.
std::vector<TranscriptSegment> transcript(std::size_t count, const std::string& text,
                                          std::function<std::optional<std::string>(std::size_t)> speaker_of)
{
    // Segment i gets the id s followed by i and runs from i to i + 0.5, so no two segments are
    // equal and a lost, doubled or reordered one shows when the chunks are joined again.
    std::vector<TranscriptSegment> segments;
    for (std::size_t i = 0; i < count; ++i)
        segments.push_back({"s" + std::to_string(i), double(i), double(i) + 0.5, text, speaker_of(i)});
    return segments;
}

std::optional<std::string> nobody(std::size_t) { return std::nullopt; }

std::vector<std::size_t> chunk_sizes(const ChunkPlan& plan)
{
    std::vector<std::size_t> sizes;
    for (const auto& chunk : plan.chunks)
        sizes.push_back(chunk.segments.size());
    return sizes;
}

// The invariants every chunked plan keeps.
void expect_well_formed(const ChunkPlan& plan, const std::vector<TranscriptSegment>& input, std::uint64_t budget)
{
    std::vector<TranscriptSegment> joined;
    for (std::size_t i = 0; i < plan.chunks.size(); ++i) {
        const TranscriptChunk& chunk = plan.chunks[i];
        // Must be an ASSERT: front() and back() below are undefined on an empty vector. It leaves
        // only this helper, and the calling test carries on.
        ASSERT_FALSE(chunk.segments.empty());
        EXPECT_EQ(chunk.index, i);
        EXPECT_EQ(chunk.total, plan.chunks.size());
        EXPECT_EQ(chunk.start, chunk.segments.front().start);
        EXPECT_EQ(chunk.end, chunk.segments.back().end);
        std::uint64_t tokens = 0;
        for (const auto& segment : chunk.segments)
            tokens += segment_token_estimate(segment);
        EXPECT_LE(chunk.segments.size(), kMaxChunkSegments);
        // A segment is never cut, so one that exceeds the budget by itself may stand as a chunk;
        // the limit binds as soon as a second segment joins it.
        if (chunk.segments.size() > 1) {
            EXPECT_LE(tokens, budget);
        }
        joined.insert(joined.end(), chunk.segments.begin(), chunk.segments.end());
    }
    EXPECT_EQ(joined, input);
}

TEST(Chunking, SegmentEstimateCountsTheLabelOverhead)
{
    // The estimate rounds up. Without a speaker the overhead is 15 characters, with one it is the
    // label's length plus 17, so even an empty text costs 5 tokens.
    EXPECT_EQ(segment_token_estimate({"a", 0, 1, "1234567", std::nullopt}), 7u);  // (7+15)/3.5 = 6.29
    EXPECT_EQ(segment_token_estimate({"a", 0, 1, "1234", std::string("AB")}), 7u);  // (4+2+17)/3.5 = 6.57
    EXPECT_EQ(segment_token_estimate({"a", 0, 1, "", std::nullopt}), 5u);  // 15/3.5 = 4.29
}

TEST(Chunking, PlansByCountAndBudget)
{
    const std::string long_text(580, 'x');  // (580+15)/3.5 = 170 tokens a segment
    struct Case {
        const char* name;
        std::vector<TranscriptSegment> segments;
        std::uint64_t budget;
        bool single;
        std::vector<std::size_t> sizes;
    };
    // A "ja" segment costs 5 tokens, so 451 of them come to 2255, far under 18000, and the count
    // alone forces the split: 451 / 2 rounded up is 226, which leaves 225. In the last row the
    // tokens decide: 300 × 170 = 51000, and 51000 / 18000 rounds up to 3 chunks.
    const std::vector<Case> cases = {
        {"empty transcript: single", {}, 0, true, {}},
        {"450 short segments: single", transcript(450, "ja", nobody), 18000, true, {}},
        {"451 short segments: two chunks", transcript(451, "ja", nobody), 18000, false, {226, 225}},
        {"1000 segments without labels: K 3, S 334, cuts on multiples", transcript(1000, "ja", nobody), 0, false,
         {334, 334, 332}},
        {"300 segments over budget: K by tokens (3), S 100", transcript(300, long_text, nobody), 18000, false,
         {100, 100, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChunkPlan plan = chunk_transcript(c.segments, c.budget);
        EXPECT_EQ(plan.is_single(), c.single);
        if (c.single) {
            EXPECT_EQ(plan.single, c.segments);
            continue;
        }
        EXPECT_EQ(chunk_sizes(plan), c.sizes);
        // A budget of 0 asks for the default, so the check needs the real figure; with 0 itself,
        // each chunk of several segments would fail.
        expect_well_formed(plan, c.segments, c.budget ? c.budget : kDefaultChunkBudget);
    }
}

TEST(Chunking, CutsSnapToTheNearestSpeakerChangeWithinTwentySegments)
{
    // 1000 segments: K 3, S 334, targets 334 and 668.
    struct Case {
        const char* name;
        std::vector<std::size_t> changes;  // positions where the speaker changes
        std::vector<std::size_t> sizes;
    };
    // The second target stays at 668 wherever the first cut lands: a cut at 314 gives 314, then
    // 668 - 314 = 354, then 332. In the last row 340 (6 away) beats 320 (14 away), and 670 (2
    // away) beats 660 (8 away).
    const std::vector<Case> cases = {
        {"change exactly 20 before counts", {314}, {314, 354, 332}},
        {"change 21 after does not", {355}, {334, 334, 332}},
        {"equal distance: the earlier wins", {331, 337}, {331, 337, 332}},
        {"nearest of several", {320, 340, 660, 670}, {340, 330, 330}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Counts the changes at or before i and alternates between two labels, so the speaker
        // differs from the previous segment's exactly at the listed positions.
        auto speaker = [&](std::size_t i) -> std::optional<std::string> {
            std::size_t turns = 0;
            for (std::size_t change : c.changes)
                turns += i >= change ? 1 : 0;
            return "Spreker " + std::to_string(turns % 2 + 1);
        };
        const auto segments = transcript(1000, "ja", speaker);
        const ChunkPlan plan = chunk_transcript(segments, 18000);
        EXPECT_EQ(chunk_sizes(plan), c.sizes);
        expect_well_formed(plan, segments, 18000);
    }
}

TEST(Chunking, OversizedChunksAreSplitAgainInOrder)
{
    // Budget 1000: a segment of 3500 bytes alone is 1005 tokens and stays a
    // chunk of its own; the rest is split greedily within the budget.
    std::vector<TranscriptSegment> segments = transcript(40, std::string(335, 'x'), nobody);  // 100 tokens each
    // The total becomes 39 × 100 + 1005 = 4905 tokens. Forty segments are far below the 450 that
    // stay single above, so only the budget can cause this split.
    segments[7].text = std::string(3500, 'y');
    const ChunkPlan plan = chunk_transcript(segments, 1000);
    ASSERT_FALSE(plan.is_single());
    expect_well_formed(plan, segments, 1000);
    bool lone_giant = false;
    for (const auto& chunk : plan.chunks)
        lone_giant = lone_giant || (chunk.segments.size() == 1 && chunk.segments[0].text.size() == 3500);
    EXPECT_TRUE(lone_giant);
}

} // namespace
} // namespace scribolant::summarization
