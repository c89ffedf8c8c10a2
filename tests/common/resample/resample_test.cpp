/*
 * Feeds synthetic sines to the resampler and checks the result against values computed directly at
 * 16 kHz, so level, timing and sample count need no stored reference data. One test runs the same
 * signal through a chunked converter and through the one-call form and demands identical floats.
 * The last test covers refusals: bad settings fail at creation, wrong chunk lengths fail at
 * processing, and the one-call form reports unusable input as an initialization error.
 */
#include "common/resample/resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

namespace scribolant::resample {
namespace {

// Sample i is taken at time i / rate, so the phase is zero at index 0. deviation_from_tone relies
// on that when it rebuilds the same sine at 16 kHz.
std::vector<float> tone(double frequency, double rate, std::size_t n, double amplitude = 0.5)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(i) / rate));
    return x;
}

// Largest deviation from the ideal tone at the output rate over [from, to).
double deviation_from_tone(const std::vector<float>& y, double frequency, double amplitude, std::size_t from,
                           std::size_t to)
{
    // Stays 0 for an empty range, so the result says something only when the output is longer than
    // the skipped start.
    double worst = 0.0;
    for (std::size_t m = from; m < to; ++m) {
        const double ideal = amplitude * std::sin(2.0 * std::numbers::pi * frequency * static_cast<double>(m) / 16000.0);
        worst = std::max(worst, std::abs(static_cast<double>(y[m]) - ideal));
    }
    return worst;
}

double peak(const std::vector<float>& y, std::size_t from, std::size_t to)
{
    double p = 0.0;
    for (std::size_t m = from; m < to; ++m)
        p = std::max(p, static_cast<double>(std::abs(y[m])));
    return p;
}

// Describes the input side only; the tests using it convert to 16000 Hz.
struct RateCase {
    double input_rate;
    double frequency;
};

// Common rates (cached phase kernels) and an odd one (kernels interpolated per
// output): the tone keeps its level and its timing, output m being input
// time m / ratio.
TEST(Resample, TonesKeepLevelAndTimingAtEveryRate)
{
    // 44123 shares no factor with 16000, so its output positions do not fall into a short
    // repeating pattern. 16000 checks a ratio of exactly 1, and 8000 is the one row that
    // upsamples.
    const std::vector<RateCase> cases = {
        {48000, 1000}, {44100, 1000}, {22050, 440}, {8000, 1000}, {44123, 1000}, {96000, 3000}, {16000, 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input_rate);
        const std::size_t n = static_cast<std::size_t>(c.input_rate);  // one second
        auto out = resample_whole(tone(c.frequency, c.input_rate, n), c.input_rate, 16000);
        ASSERT_TRUE(out);
        const double ratio = 16000.0 / c.input_rate;
        // The output falls short of n * ratio by 129 input samples plus one output step rounded up
        // to whole input samples. For 48000 Hz that is (48000 - 129 - 3) / 3 = 15956; for 8000 Hz
        // it is (8000 - 129 - 1) * 2 = 15740.
        const double expected = (static_cast<double>(n) - 129.0 - std::ceil(c.input_rate / 16000.0)) * ratio;
        // The comparison is point by point, so it catches delay as well as gain: a 1000 Hz tone
        // shifted by one output sample would already deviate by about 0.195.
        EXPECT_NEAR(static_cast<double>(out->size()), expected, 2.0);
        // Away from the start, where the silence before the signal is in the kernel.
        EXPECT_LT(deviation_from_tone(*out, c.frequency, 0.5, 400, out->size()), 2e-3);
    }
}

TEST(Resample, FrequenciesAboveTheOutputNyquistAreRemoved)
{
    // Each tone lies between 8000 Hz and half its input rate, so it is valid input that 16 kHz
    // output cannot represent. Unfiltered, 9000 Hz would fold back to 7000 Hz at full level.
    const std::vector<RateCase> cases = {{48000, 9000}, {48000, 12000}, {44100, 10000}, {44123, 15000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.frequency);
        const std::size_t n = static_cast<std::size_t>(c.input_rate);
        // Amplitude 1.0 lets the output peak be read directly as the gain.
        auto out = resample_whole(tone(c.frequency, c.input_rate, n, 1.0), c.input_rate, 16000);
        ASSERT_TRUE(out);
        EXPECT_LT(peak(*out, 400, out->size()), 1e-3);  // at least 60 dB down
    }
}

// Chunks carry their history: the same signal in pieces gives the same
// samples as one call, and a partial last chunk is the rest padded with silence.
TEST(Resample, ChunkedMatchesOneCallAndPadsThePartialChunk)
{
    for (double rate : {48000.0, 44100.0, 44123.0, 8000.0}) {
        SCOPED_TRACE(rate);
        const std::size_t chunk = static_cast<std::size_t>(rate) / 10;
        // Three whole chunks and about a third of a fourth. At 48000 Hz a chunk is 4800 samples
        // and n is 16000, which leaves 1600 for process_partial.
        const std::size_t n = 3 * chunk + chunk / 3;
        std::vector<float> signal = tone(700, rate, n);
        for (std::size_t i = 0; i < n; i += 97)
            signal[i] += 0.25f;  // clicks: something a wrong alignment would show

        auto converter = SincResampler::create(16000.0 / rate, 2.0, {}, chunk);
        ASSERT_TRUE(converter);
        std::vector<float> chunked;
        std::size_t at = 0;
        for (; at + chunk <= n; at += chunk)
            ASSERT_TRUE(converter->process(std::span(signal).subspan(at, chunk), chunked));
        ASSERT_TRUE(converter->process_partial(std::span(signal).subspan(at), chunked));

        std::vector<float> padded = signal;
        // Four full chunks of input, the length the converter has seen once it has padded the
        // partial one itself.
        padded.resize(4 * chunk, 0.0f);
        auto whole = resample_whole(padded, rate, 16000);
        ASSERT_TRUE(whole);
        // The lengths must agree before the loop indexes both vectors. The samples are then
        // compared for exact equality, so chunking may not even change rounding.
        ASSERT_EQ(chunked.size(), whole->size());
        for (std::size_t m = 0; m < chunked.size(); ++m)
            ASSERT_EQ(chunked[m], (*whole)[m]) << "at " << m;
    }
}

TEST(Resample, UpsamplingDoublesTheCountAndKeepsTheTone)
{
    auto out = resample_whole(tone(1000, 8000, 8000), 8000, 16000);
    ASSERT_TRUE(out);
    // The same shortfall as at the other rates, with an output step of half an input sample
    // rounded up to 1.
    EXPECT_NEAR(static_cast<double>(out->size()), 2.0 * (8000 - 129 - 1), 2.0);
    EXPECT_LT(deviation_from_tone(*out, 1000, 0.5, 600, out->size()), 2e-3);
}

TEST(Resample, RefusesSettingsAndChunksItCannotUse)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double ratio;
        double max_relative;
        SincParameters parameters;
        std::size_t chunk;
        std::string error;
    };
    // Each row spoils one setting and keeps the others usable, so the message identifies the check
    // that fired. NaN has its own row because it compares false with both limits of a range.
    const std::vector<Case> cases = {
        {0.0, 2.0, {}, 10, "Resampling ratio 0 is outside the supported range 0.001 to 1000"},
        {-1.0, 2.0, {}, 10, "Resampling ratio -1 is outside the supported range 0.001 to 1000"},
        {nan, 2.0, {}, 10, "Resampling ratio nan is outside the supported range 0.001 to 1000"},
        {inf, 2.0, {}, 10, "Resampling ratio inf is outside the supported range 0.001 to 1000"},
        {16000.0, 2.0, {}, 10, "Resampling ratio 16000 is outside the supported range 0.001 to 1000"},
        {0.5, 0.5, {}, 10, "Maximum relative ratio must be at least 1.0, got 0.5"},
        {0.5, 2.0, {255, 0.95, 256}, 10, "Sinc length must be an even number of at least 2, got 255"},
        {0.5, 2.0, {256, 0.0, 256}, 10, "Cutoff must lie in (0, 1], got 0"},
        {0.5, 2.0, {256, 0.95, 0}, 10, "Oversampling factor must be at least 1"},
        {0.5, 2.0, {}, 0, "Chunk size must be at least 1"},
    };
    for (const auto& c : cases) {
        auto r = SincResampler::create(c.ratio, c.max_relative, c.parameters, c.chunk);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
    }

    // A full chunk must have exactly 300 samples, while a partial one may have up to 300; 299 and
    // 301 are the nearest lengths each call refuses.
    auto converter = SincResampler::create(1.0 / 3.0, 2.0, {}, 300);
    ASSERT_TRUE(converter);
    std::vector<float> out;
    const std::vector<float> short_chunk(299, 0.1f), long_chunk(301, 0.1f);
    auto refused = converter->process(short_chunk, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Expected a chunk of 300 samples, got 299");
    refused = converter->process_partial(long_chunk, out);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Expected at most 300 samples in a partial chunk, got 301");
    // A refused chunk must not leave samples behind in the caller's output.
    EXPECT_TRUE(out.empty());

    auto empty = resample_whole({}, 48000, 16000);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().stage, ResampleError::Stage::Init);
    auto zero_rate = resample_whole(short_chunk, 0, 16000);
    ASSERT_FALSE(zero_rate);
    EXPECT_EQ(zero_rate.error().stage, ResampleError::Stage::Init);
}

} // namespace
} // namespace scribolant::resample
