/*
 * Checks log-mel features at two levels: compute_log_mel gives the raw log energies, and
 * segment_features also centres each mel column on zero and refuses spans under ten frames. The
 * speech case compares every raw value with a stored table, while the others build their own
 * signals, so that the expected counts, floor values and shifts follow from arithmetic. The cases
 * share only constants and loaders, so they can run in any order.
 */
#include "diarization/features/features.h"

#include "common/wav/wav.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <vector>

namespace scribolant::diarization {
namespace {

// The natural log of 2^-23, about -15.94. A mel energy is not allowed below that floor, which
// keeps the log finite when the energy is 0.
const float silence_value = static_cast<float>(std::log(1.1920928955078125e-7));

std::vector<float> speech()
{
    auto reader = wav::WavReader::open(testing::source_dir() / "tests/fixtures/diarization/features/speech16k.wav");
    EXPECT_TRUE(reader);
    const std::vector<std::int16_t> stored = reader->pcm16_samples().value_or(std::vector<std::int16_t>{});
    std::vector<float> x;
    for (std::int16_t v : stored)
        x.push_back(static_cast<float>(v) / 32768.0f);
    return x;
}

// The file has no header, so its values must lie in the same order as FeatureMatrix::values; the
// case compares them index by index.
std::vector<float> golden()
{
    std::ifstream in(testing::source_dir() / "tests/fixtures/diarization/features/speech16k.logmel.f32",
                     std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> values(bytes.size() / 4);
    std::memcpy(values.data(), bytes.data(), values.size() * 4);
    return values;
}

// The committed numpy transcription of the same steps, on espeak-ng speech.
TEST(LogMel, MatchesTheNumpyTranscriptionOnSpeech)
{
    const auto expected = golden();
    auto features = compute_log_mel(speech(), 16000);
    ASSERT_TRUE(features);
    // The width and the total size together settle the number of rows, and they keep the loop
    // below within both arrays.
    ASSERT_EQ(features->cols, 80u);
    ASSERT_EQ(features->values.size(), expected.size());
    // Keeps the largest single deviation, so one bad cell fails the case and cannot be averaged
    // away.
    float worst = 0.0f;
    for (std::size_t i = 0; i < expected.size(); ++i)
        worst = std::max(worst, std::abs(features->values[i] - expected[i]));
    EXPECT_LT(worst, 1e-4f);
}

// There are two error columns because the two functions refuse different lengths: one to nine
// frames are enough for compute_log_mel but not for segment_features.
struct ShapeCase {
    std::size_t samples;
    std::uint32_t rate;
    std::size_t frames;       // 0: an error
    std::string log_mel_error;
    std::string segment_error;  // empty: segment_features succeeds
};

// The last row is wrong in two ways, with 100 samples and a rate of 8000. Its error names the
// rate, so the rate is checked before the length.
TEST(LogMel, FrameCountsAndRefusals)
{
    const std::string prefix = "Feature extraction failed: ";
    // Frames are 400 samples long and start 160 apart, and a partial frame at the end is dropped:
    // 1 + (samples - 400) / 160, rounded down. So 559 gives 1 and 560 gives 2; 1839 gives 9 and
    // 1840 gives 10, the first length a segment accepts.
    const std::vector<ShapeCase> cases = {
        {399, 16000, 0, "Audio too short: 399 samples, need at least 400", "Audio too short: 399 samples, need at least 400"},
        {400, 16000, 1, "", "Segment too short: 1 frames"},
        {559, 16000, 1, "", "Segment too short: 1 frames"},
        {560, 16000, 2, "", "Segment too short: 2 frames"},
        {1839, 16000, 9, "", "Segment too short: 9 frames"},
        {1840, 16000, 10, "", ""},
        {16000, 8000, 0, "Sample rate mismatch: expected 16000, got 8000", "Sample rate mismatch: expected 16000, got 8000"},
        {100, 8000, 0, "Sample rate mismatch: expected 16000, got 8000", "Sample rate mismatch: expected 16000, got 8000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<float> x(c.samples);
        for (std::size_t i = 0; i < x.size(); ++i)
            x[i] = 0.1f * static_cast<float>(std::sin(0.05 * static_cast<double>(i)));
        auto raw = compute_log_mel(x, c.rate);
        if (c.frames == 0) {
            ASSERT_FALSE(raw);
            EXPECT_EQ(raw.error().display(), prefix + c.log_mel_error);
        } else {
            ASSERT_TRUE(raw);
            EXPECT_EQ(raw->rows, c.frames);
        }
        auto segment = segment_features(x, c.rate);
        if (c.segment_error.empty()) {
            ASSERT_TRUE(segment);
            EXPECT_EQ(segment->rows, c.frames);
        } else {
            ASSERT_FALSE(segment);
            EXPECT_EQ(segment.error().kind, DiarizationErrorKind::FeatureExtractionFailed);
            EXPECT_EQ(segment.error().display(), prefix + c.segment_error);
        }
    }
}

TEST(LogMel, SilenceAndDirectCurrentSitAtTheFloor)
{
    const std::vector<float> silence(4000, 0.0f);
    auto raw = compute_log_mel(silence, 16000);
    ASSERT_TRUE(raw);
    // Exact equality works here: each energy is 0 and is lifted to the same floor, so every cell
    // holds the same float.
    for (float v : raw->values)
        ASSERT_EQ(v, silence_value);
    auto normalised = segment_features(silence, 16000);
    ASSERT_TRUE(normalised);
    for (float v : normalised->values)
        ASSERT_NEAR(v, 0.0f, 1e-5f);  // float column sums round

    // The frame mean takes a constant away; only the first frame still sees
    // the first sample, which the whole-span pre-emphasis leaves alone.
    const std::vector<float> dc(4000, 0.25f);
    auto constant = compute_log_mel(dc, 16000);
    ASSERT_TRUE(constant);
    bool first_differs = false;
    // One differing bin is enough; how many of them the first sample reaches is left open.
    for (std::size_t c = 0; c < 80; ++c)
        first_differs |= constant->at(0, c) != silence_value;
    EXPECT_TRUE(first_differs);
    // Row 1 starts at sample 160, so from here on no frame holds the first sample.
    for (std::size_t r = 1; r < constant->rows; ++r)
        for (std::size_t c = 0; c < 80; ++c)
            ASSERT_NEAR(constant->at(r, c), silence_value, 1e-6f) << r << "," << c;
}

TEST(LogMel, GainShiftsRawValuesAndVanishesAfterNormalisation)
{
    // Noise keeps every energy above the floor, where the shift is exact.
    std::vector<float> x(8000);
    // A fixed seed and unsigned arithmetic that wraps at 2^32 give the same noise in every run.
    // The top 24 bits fit a float exactly, so `v` ends up from -0.5 up to just under 0.5.
    std::uint32_t state = 12345;
    for (float& v : x) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<float>(state >> 8) / static_cast<float>(1u << 24) - 0.5f;
    }
    std::vector<float> louder(x.size());
    const float gain = 0.5f;
    for (std::size_t i = 0; i < x.size(); ++i)
        louder[i] = x[i] * gain;
    auto a = compute_log_mel(x, 16000);
    auto b = compute_log_mel(louder, 16000);
    ASSERT_TRUE(a && b);
    // Energy grows with the square of the amplitude, so halving the signal moves each log by 2 *
    // ln(0.5), about -1.386.
    const float shift = 2.0f * std::log(gain);
    for (std::size_t i = 0; i < a->values.size(); ++i) {
        if (a->values[i] > silence_value + 20.0f) {  // well above the floor
            ASSERT_NEAR(b->values[i] - a->values[i], shift, 1e-3f) << i;
        }
    }

    // The shift is the same in every row of a column, so it moves the column mean by the same
    // amount and drops out when that mean is taken away.
    auto na = segment_features(x, 16000);
    auto nb = segment_features(louder, 16000);
    ASSERT_TRUE(na && nb);
    for (std::size_t c = 0; c < 80; ++c) {
        float column_sum = 0.0f;
        for (std::size_t r = 0; r < na->rows; ++r)
            column_sum += na->at(r, c);
        EXPECT_NEAR(column_sum / static_cast<float>(na->rows), 0.0f, 1e-4f);
    }
    float worst = 0.0f;
    // The raw values choose the cells, since a normalised value no longer tells how far the energy
    // was above the floor. The same index names the same cell in both matrices.
    for (std::size_t i = 0; i < na->values.size(); ++i)
        if (a->values[i] > silence_value + 20.0f)
            worst = std::max(worst, std::abs(na->values[i] - nb->values[i]));
    EXPECT_LT(worst, 1e-3f);
}

} // namespace
} // namespace scribolant::diarization
