// The converter's gain at three tones, measured on its output, against the
// gain that numpy computes from the filter's definition
// (tests/fixtures/resample/filter_response.py writes the reference).

#include "common/resample/resample.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <fstream>
#include <numbers>

namespace scribolant::resample {
namespace {

struct Reference {
    int rate;
    int tone;
    double db;
};

std::vector<Reference> references()
{
    std::ifstream in(scribolant::testing::source_dir() / "tests/fixtures/resample/filter_response.txt");
    std::vector<Reference> out;
    Reference r{};
    while (in >> r.rate >> r.tone >> r.db)
        out.push_back(r);
    return out;
}

// Two seconds of a half-scale tone through the chunked converter.
std::vector<float> converted(int rate, int tone)
{
    auto converter = SincResampler::create(16000.0 / rate, 2.0, {}, static_cast<std::size_t>(rate));
    EXPECT_TRUE(converter);
    std::vector<float> chunk(static_cast<std::size_t>(rate));
    std::vector<float> out;
    for (int second = 0; second < 2; ++second) {
        for (int i = 0; i < rate; ++i) {
            const double n = second * rate + i;
            chunk[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::cos(2 * std::numbers::pi * tone * n / rate));
        }
        EXPECT_TRUE(converter->process(chunk, out));
    }
    return out;
}

TEST(ResampleResponse, PassbandCutoffAndStopbandMatchTheFilter)
{
    const auto refs = references();
    ASSERT_EQ(refs.size(), 6u);
    for (const Reference& ref : refs) {
        SCOPED_TRACE(std::to_string(ref.rate) + " Hz input, " + std::to_string(ref.tone) + " Hz tone");
        const std::vector<float> out = converted(ref.rate, ref.tone);
        ASSERT_GE(out.size(), 1000u + 16000u);
        // One second well inside the output: a whole number of periods of
        // the tone (or of its alias below 8 kHz), so one DFT bin holds it.
        const double heard = ref.tone > 8000 ? 16000 - ref.tone : ref.tone;
        std::complex<double> sum = 0.0;
        double energy = 0.0;
        for (std::size_t m = 0; m < 16000; ++m) {
            const double y = out[1000 + m];
            sum += y * std::polar(1.0, -2 * std::numbers::pi * heard * static_cast<double>(m) / 16000.0);
            energy += y * y;
        }
        const double amplitude = 2.0 * std::abs(sum) / 16000.0;
        const double gain_db = 20.0 * std::log10(amplitude / 0.5);
        const double rms_db = 20.0 * std::log10(std::sqrt(energy / 16000.0) / (0.5 / std::sqrt(2.0)));
        if (ref.tone == 1000) {
            EXPECT_NEAR(gain_db, 0.0, 0.1);
            EXPECT_NEAR(gain_db, ref.db, 0.01);
        } else if (ref.tone == 7600) {
            EXPECT_NEAR(gain_db, -6.0, 0.5);
            EXPECT_NEAR(gain_db, ref.db, 0.01);
        } else {
            // Everything that comes out of a 9 kHz tone, not just the alias.
            EXPECT_LE(rms_db, -100.0);
            EXPECT_LE(ref.db, -100.0);
        }
    }
}

} // namespace
} // namespace scribolant::resample
