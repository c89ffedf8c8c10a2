/*
 * Checks how a speaker who says their own name is found in the text and matched by voice to one of
 * the known speakers. self_introduction_candidates looks at the words alone and gives the index
 * where each introduction starts; detect_name_anchors embeds the audio from there and compares it
 * with the lines in an AnchorSpeakerModel. The embedder is a callback in the AnchorContext, so the
 * cases hand in chosen vectors and know every similarity beforehand.
 */
#include "diarization/name_anchors/name_anchors.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

namespace scribolant::diarization {
namespace {

// One word per second from `start`.
std::vector<WordTiming> words(const std::string& text, double start = 0.0)
{
    // Splits on white space only, so punctuation stays attached to its word. The phrase rows
    // depend on that, as a full stop inside a phrase has to break it.
    std::vector<WordTiming> out;
    std::istringstream in(text);
    std::string w;
    double t = start;
    while (in >> w) {
        out.push_back({w, t, t + 1.0});
        t += 1.0;
    }
    return out;
}

TEST(SelfIntroductionCandidates, DutchPhrasesTable)
{
    struct Case {
        std::string text;
        std::vector<std::size_t> expected;
    };
    // After "ik ben" a capitalised name is needed; two small words such as "van der" may come
    // first, but four are too many. In "ik word jan genoemd" the closing word makes up for the
    // missing capital. Before "is mijn naam" six words are accepted and seven are not, and the
    // name does not reach back over a full stop, so "Goedemorgen." is left out and the index is 1.
    const std::vector<Case> cases = {
        {"Ik ben Jan.", {0}},
        {"ik ben. Jan", {}},
        {"goed ik ben", {}},
        {"ik ben jan", {}},
        {"ik ben van der Berg", {0}},
        {"ik ben van de van der Berg", {}},
        {"ik ben de heer Jansen", {}},
        {"ik ben Émile", {0}},
        {"ik ben 42", {}},
        {"ik word jan genoemd", {0}},
        {"ik. word Jan genoemd", {}},
        {"ik word. Jan genoemd", {}},
        {"Goedemorgen. Jan de Vries is mijn naam", {1}},
        {"Jan is mijn naam", {0}},
        {"een twee drie vier vijf zes zeven is mijn naam", {}},
        {"een twee drie vier vijf zes is mijn naam", {0}},
        {"Hallo, mijn naam is Els en dit is Piet", {1, 6}},
        {"ze noemen me Bob, ik presenteer me als Kees", {0, 4}},
        {"\"Ik heet 't Hart\"", {0}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(self_introduction_candidates(words(c.text)), c.expected) << c.text;
}

// Thirty seconds of constant signal at 16 kHz. The content does not matter, because the embedder
// ignores its window and answers with `returned`.
struct Fixture {
    std::vector<float> samples = std::vector<float>(16000 * 30, 0.1f);
    std::vector<float> returned = {1.0f, 0.0f};  // what the embedder answers
    int calls = 0;
    AnchorContext context()
    {
        // The callback holds a pointer to this Fixture, which therefore has to outlive the
        // context. It reads `returned` at the time of the call, so a value set later still counts.
        return {std::stop_token{}, samples, [this](std::span<const float>) -> std::optional<std::vector<float>> {
                    ++calls;
                    return returned;
                }};
    }
};

// Lines 0 and 2 of speaker 0 speak at (1, 0); lines 1 and 3 of speaker 1 at (0, 1).
AnchorSpeakerModel two_speakers()
{
    AnchorSpeakerModel m;
    m.embeddings = {{1.0f, 0.0f}, {0.0f, 1.0f}, {1.0f, 0.0f}, {0.0f, 1.0f}};
    // Subtracting a zero mean changes nothing, so the similarities can be read straight from the
    // vectors.
    m.centering_mean = {0.0f, 0.0f};
    m.labels = {0, 1, 0, 1};
    m.line_indices = {0, 1, 2, 3};
    return m;
}

TEST(DetectNameAnchors, OutcomesTable)
{
    // `speaker` and `margin` stay empty in the rows where no speaker could be picked, which
    // differs from a margin of 0.
    struct Case {
        std::string name;
        std::vector<float> voice;
        std::optional<AnchorSpeakerModel> model;
        std::vector<AnchorSegment> segments;
        AnchorStatus outcome;
        std::optional<std::uint64_t> speaker;
        std::optional<float> margin;
    };
    const AnchorSegment intro{"seg-0", words("Ik ben Jan de Vries")};
    auto lone = two_speakers();
    lone.labels = {0, 1, 1, 1};  // the segment's own line is speaker 0's only one
    auto same = two_speakers();
    same.labels = {0, 0, 0, 0};
    std::vector<WordTiming> late = words("ik ben Jan");
    // Ends the segment 0.3 s after the introduction starts, so that little audio is left to embed.
    late.back().end = late.front().start + 0.3;
    const std::vector<Case> cases = {
        {"no model", {1, 0}, std::nullopt, {intro}, AnchorStatus::Unavailable, {}, {}},
        {"one speaker", {1, 0}, same, {intro}, AnchorStatus::Unavailable, {}, {}},
        {"confident", {1, 0}, two_speakers(), {{"x", {}}, {"seg-1", words("Ik ben Jan")}}, AnchorStatus::Confident, 0,
         1.0f},
        {"own line left out", {1, 0}, lone, {intro}, AnchorStatus::Uncertain, {}, {}},
        {"too short", {1, 0}, two_speakers(), {{"s", late}}, AnchorStatus::TooShort, {}, {}},
        {"wrong size", {1, 0, 0}, two_speakers(), {intro}, AnchorStatus::Uncertain, {}, {}},
        // equally near both: margin 0, the lower label
        {"close call", {0.70710677f, 0.70710677f}, two_speakers(), {{"x", {}}, {"seg-1", words("Ik ben Jan")}},
         AnchorStatus::Uncertain, 0, 0.0f},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.returned = c.voice;
        const auto anchors = detect_name_anchors(c.segments, c.model, f.context());
        // Each row yields one anchor, even without a model: the introduction is reported with its
        // outcome and not dropped.
        ASSERT_EQ(anchors.size(), 1u) << c.name;
        EXPECT_EQ(anchors[0].outcome, c.outcome) << c.name;
        EXPECT_EQ(anchors[0].speaker, c.speaker) << c.name;
        EXPECT_EQ(anchors[0].margin, c.margin) << c.name;
        EXPECT_EQ(anchors[0].word_index, 0u) << c.name;
    }
}

TEST(DetectNameAnchors, ConfidentNeedsBestAtLeastPoint3AndMarginPoint2)
{
    struct Case {
        float best;
        float second;
        AnchorStatus outcome;
        float margin;
    };
    // Both limits have to hold. 0.45 against 0.20 leaves 0.25 and passes; 0.45 against 0.30 leaves
    // only 0.15. In the last row the margin of 0.29 is wide enough, but the best score is under
    // 0.3.
    const std::vector<Case> cases = {
        {0.45f, 0.20f, AnchorStatus::Confident, 0.25f},
        {0.45f, 0.30f, AnchorStatus::Uncertain, 0.15f},
        {0.29f, 0.0f, AnchorStatus::Uncertain, 0.29f},
    };
    AnchorSpeakerModel model;
    model.embeddings = {{0, 1, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}};
    model.centering_mean = {0, 0, 0};
    model.labels = {0, 1, 0, 1};
    model.line_indices = {5, 6, 7, 8};  // no input segment is a kept line
    for (const Case& c : cases) {
        Fixture f;
        // Speaker 1 lies on the first axis and speaker 0 on the second, so the first two parts are
        // the two similarities. The third brings the length to 1 without favouring either; for
        // 0.45 and 0.20 it is about 0.87.
        f.returned = {c.best, c.second, std::sqrt(1.0f - c.best * c.best - c.second * c.second)};
        const auto anchors = detect_name_anchors({{AnchorSegment{"s", words("ik ben Jan")}}}, model, f.context());
        ASSERT_EQ(anchors.size(), 1u);
        EXPECT_EQ(anchors[0].outcome, c.outcome) << c.best << " " << c.second;
        // The best match is named even when the outcome is Uncertain, so a reader of the anchor
        // has to look at the outcome first.
        EXPECT_EQ(anchors[0].speaker, 1u);
        ASSERT_TRUE(anchors[0].margin);
        EXPECT_EQ(*anchors[0].margin, c.margin);
    }
}

TEST(DetectNameAnchors, WindowIsAtMostFourSecondsFromTheIntroduction)
{
    Fixture f;
    std::size_t seen = 0;
    AnchorContext context = f.context();
    context.embed = [&](std::span<const float> window) -> std::optional<std::vector<float>> {
        seen = window.size();
        return std::vector<float>{1.0f, 0.0f};
    };
    // Ten words of one second each run from 2 to 12 s, and the signal lasts 30 s. Neither the
    // speech nor the audio ends early, so the four-second cap alone sets the window at 64000
    // samples.
    const std::vector<AnchorSegment> segments = {{"seg-0", words("Ik ben Jan en verder praat ik nog lang door", 2.0)}};
    const auto anchors = detect_name_anchors(segments, two_speakers(), context);
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(seen, 4u * 16000u);
    EXPECT_EQ(anchors[0].segment_id, "seg-0");
}

TEST(DetectNameAnchors, CancelledRunEmbedsNothing)
{
    Fixture f;
    std::stop_source stop;
    stop.request_stop();
    AnchorContext context = f.context();
    context.stop = stop.get_token();
    const auto anchors = detect_name_anchors({{AnchorSegment{"s", words("ik ben Jan")}}}, two_speakers(), context);
    // Stopping does not shorten the result: the introduction still gets its anchor, only without a
    // voice comparison.
    ASSERT_EQ(anchors.size(), 1u);
    EXPECT_EQ(anchors[0].outcome, AnchorStatus::Uncertain);
    EXPECT_EQ(f.calls, 0);
}

} // namespace
} // namespace scribolant::diarization
