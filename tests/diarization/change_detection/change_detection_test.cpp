/*
 * Checks where speech spans are split when the voice changes. The embeddings come from small
 * callbacks that compute a vector from the window number, or return none, so the right split is
 * known beforehand. The tests go from refused parameters, through one real change that lands on a
 * word start, to a run without any embedding. The last one calls snap_change_points_to_words
 * directly with hand-made points and scores.
 */
#include "diarization/change_detection/change_detection.h"

#include "common/diag.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace scribolant::diarization {
namespace {

// Leaves the word starts, the first member, empty; a case that needs them writes out the whole
// list or sets them afterwards.
ChangeDetectionParams params(double window, double hop, double kappa = 1.0, double min_turn = 1.0)
{
    return {{}, window, hop, kappa, min_turn};
}

TEST(DetectSpeakerChanges, ValidationTexts)
{
    struct Case {
        ChangeDetectionParams p;
        std::string message;  // empty: accepted
    };
    // 1.5 / 0.5 is 3 and passes, while 1.2 / 0.5 is 2.4 and is refused. Negative zero compares
    // equal to zero, so it passes the >= 0 checks that -0.1 and -0.001 fail.
    const std::vector<Case> cases = {
        {params(1.5, 0.5), ""},
        {params(1.2, 0.5), "change detection: window must be an integer multiple of hop"},
        {params(0.0, 0.5), "change detection: window/hop/min_turn must be finite and > 0"},
        {params(1.0, 0.5, 1.0, -1.0), "change detection: window/hop/min_turn must be finite and > 0"},
        {params(1.0, 0.5, -0.1), "change detection: kappa must be finite and >= 0"},
        {params(1.0, 0.5, -0.0), ""},
        {{{-0.0}, 1.0, 0.5, 1.0, 1.0}, ""},
        {{{-0.001}, 1.0, 0.5, 1.0, 1.0}, "change detection: word starts must be finite and >= 0"},
    };
    for (const Case& c : cases) {
        diag::Capture capture;
        const std::vector<SpeechSpan> spans = {{0.0, 1.0, 1.0f}};
        // Gives no embedding for any window. That is not an error, so the accepted parameter sets
        // still succeed.
        auto result = detect_speaker_changes(spans, 16000, c.p, {}, [](std::size_t, std::uint64_t) {
            return std::optional<std::vector<float>>();
        });
        if (c.message.empty()) {
            EXPECT_TRUE(result) << c.p.window;
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().display(), "Feature extraction failed: " + c.message);
        }
    }
}

TEST(DetectSpeakerChanges, SplitsWhereTheVoiceChanges)
{
    diag::Capture capture;
    // 10 s of audio; voice A until 5.0 s, voice B after. Windows of 1 s, hop 0.5.
    ChangeDetectionParams p = params(1.0, 0.5, 1.0, 1.0);
    // The voice changes at 5.0, which is not a word start; the nearest is 4.9, so the split is
    // expected there.
    p.word_starts = {0.0, 2.0, 4.9, 7.0};
    std::mutex mutex;
    std::vector<std::uint64_t> asked;
    auto embed = [&](std::size_t, std::uint64_t window) -> std::optional<std::vector<float>> {
        // The lock lets this callback run on several threads at once.
        std::lock_guard lock(mutex);
        asked.push_back(window);
        // Window w covers 0.5 * w to 0.5 * w + 1. Window 8 (from 4.0) is all voice A, window 9
        // (from 4.5) is half and half, and window 10 (from 5.0) is all voice B.
        const double start = static_cast<double>(window) * 0.5;
        const double a = std::max(0.0, std::min(1.0, 5.0 - start));  // share of voice A in [start, start + 1)
        return std::vector<float>{static_cast<float>(a), static_cast<float>(1.0 - a)};
    };
    const std::vector<SpeechSpan> spans = {{0.0, 10.0, 0.7f}};
    auto result = detect_speaker_changes(spans, 16000 * 10, p, {}, embed);
    ASSERT_TRUE(result) << result.error().display();
    ASSERT_EQ(result->size(), 2u);
    EXPECT_EQ((*result)[0].end, 4.9);
    EXPECT_EQ((*result)[1].start, 4.9);
    // A segment made by a split keeps the confidence of the span it came from.
    EXPECT_EQ((*result)[1].confidence, 0.7f);
    EXPECT_TRUE(capture.contains("1 peaks, 1 splits → 2 segments"));
}

TEST(DetectSpeakerChanges, NoScoredCandidateKeepsTheSpans)
{
    diag::Capture capture;
    const std::vector<SpeechSpan> spans = {{0.0, 1.5, 1.0f}, {2.0, 10.0, 1.0f}};
    // Without embeddings no candidate gets a score, so there is no threshold to compute and the
    // log says None.
    auto result = detect_speaker_changes(spans, 16000 * 10, params(1.0, 0.5), {},
                                         [](std::size_t, std::uint64_t) { return std::optional<std::vector<float>>(); });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->size(), 2u);
    EXPECT_TRUE(capture.contains("threshold None, 0 peaks, 0 splits → 2 segments"));
}

TEST(SnapChangePointsToWords, NearestAllowedWordAndMinimumTurn)
{
    // Each call takes points as time and score, then the span (1.0 to 8.0), the words and the
    // minimum turn. 3.1 and 3.5 snap to 3.0 and 3.4, which are only 0.4 apart, so one has to go.
    const std::vector<double> words = {1.5, 3.0, 3.4, 5.0, 7.9};
    // 3.0 and 3.4 are nearer than min_turn 1.0: the higher score stays.
    EXPECT_EQ(snap_change_points_to_words({{{3.1, 0.4}, {3.5, 0.6}}}, 1.0, 8.0, words, 1.0),
              (std::vector<double>{3.4}));
    // Equal scores: the earlier stays.
    EXPECT_EQ(snap_change_points_to_words({{{3.1, 0.5}, {3.5, 0.5}}}, 1.0, 8.0, words, 1.0),
              (std::vector<double>{3.0}));
    // 0.6 s from the nearest allowed word start: dropped; 7.9 lies within min_turn of the end.
    EXPECT_TRUE(snap_change_points_to_words({{{4.4, 0.9}, {7.8, 0.9}}}, 1.0, 8.0, words, 1.0).empty());
    // 3.0 and 5.0 are 2.0 apart, more than the minimum turn, so both stay whatever their scores.
    EXPECT_EQ(snap_change_points_to_words({{{3.0, 0.9}, {5.0, 0.8}}}, 1.0, 8.0, words, 1.0),
              (std::vector<double>{3.0, 5.0}));
}

} // namespace
} // namespace scribolant::diarization
