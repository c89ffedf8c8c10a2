/*
 * Checks the conversion of WAV bytes into 16 kHz mono floats. Expected samples are read straight
 * from the same fixture, or worked out from the tone it holds. The log lines are collected and
 * compared as well, so their wording is part of the contract. The last test sends the same files
 * through prepare_meeting_signal and asks for the same lines, samples and errors as
 * prepare_diarization_audio, so the two must change together.
 */
#include "diarization/audio/audio.h"

#include "common/diag.h"
#include "common/wav/wav.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace scribolant::diarization {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened fails the test but still gives empty bytes, because a fatal ASSERT
// cannot be used in a function that returns a value.
Bytes fixture(const std::string& name)
{
    const auto path = testing::source_dir() / "tests/fixtures/diarization/audio" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives the samples as stored, with channels interleaved, as the reference for the conversion
// under test.
std::vector<std::int16_t> pcm16(const std::string& name)
{
    auto reader = wav::WavReader::from_bytes(fixture(name));
    EXPECT_TRUE(reader);
    return *reader->pcm16_samples();
}

TEST(DiarizationAudio, SixteenKilohertzMonoComesBackSampleForSample)
{
    diag::Capture capture;
    const auto stored = pcm16("mono16k.wav");
    auto out = prepare_diarization_audio(fixture("mono16k.wav"));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), stored.size());
    // Exact comparison is right here: dividing a 16-bit integer by 32768, a power of two, loses
    // nothing in a float.
    for (std::size_t i = 0; i < stored.size(); ++i)
        ASSERT_EQ((*out)[i], static_cast<float>(stored[i]) / 32768.0f) << i;
    // 1600 samples of 2 bytes are 3200 bytes; the other 44 are the header.
    EXPECT_TRUE(capture.contains("[Audio] Preprocessing WAV data: 3244 bytes"));
    EXPECT_TRUE(capture.contains("[Audio] WAV spec: 16000 Hz, 1 channels, 16 bits"));
    EXPECT_TRUE(capture.contains("[Audio] Preprocessed: 1600 samples at 16 kHz mono"));
    EXPECT_FALSE(capture.contains("Converting"));
    EXPECT_FALSE(capture.contains("Resampling"));
}

TEST(DiarizationAudio, StereoIsAveragedAndAnOddLastSampleHalved)
{
    diag::Capture capture;
    const auto stored = pcm16("stereo_odd.wav");
    // An odd count means the last stereo frame has only its first channel. With 5 stored samples
    // the output has 5 / 2 + 1 = 3 frames: two full pairs and the half one.
    ASSERT_EQ(stored.size() % 2, 1u);
    auto out = prepare_diarization_audio(fixture("stereo_odd.wav"));
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_EQ(out->size(), stored.size() / 2 + 1);
    // Stops before the last output frame, which has no second sample to average with.
    for (std::size_t f = 0; f + 1 < out->size(); ++f) {
        const float a = static_cast<float>(stored[2 * f]) / 32768.0f;
        const float b = static_cast<float>(stored[2 * f + 1]) / 32768.0f;
        ASSERT_EQ((*out)[f], (a + b) / 2.0f) << f;
    }
    // The lone sample is still divided by the channel count, as if the absent channel were silent.
    EXPECT_EQ(out->back(), static_cast<float>(stored.back()) / 32768.0f / 2.0f);
    EXPECT_TRUE(capture.contains("[Audio] Converting 2 channels to mono"));
}

TEST(DiarizationAudio, EightBitStaysAtItsOwnScaleAndFloatIsTakenAsStored)
{
    diag::Capture capture;
    const Bytes u8 = fixture("u8.wav");
    auto out = prepare_diarization_audio(u8);
    ASSERT_TRUE(out) << out.error().display();
    // At 8 bits mono each output sample is one byte of the file, so the sample data is taken to be
    // the last out->size() bytes. This holds only while the fixture has no chunk after its data.
    const std::size_t data_at = u8.size() - out->size();
    for (std::size_t i = 0; i < out->size(); ++i)
        ASSERT_EQ((*out)[i], static_cast<float>(static_cast<int>(u8[data_at + i]) - 128) / 32768.0f);
    // 8-bit samples are stored with 128 as zero, giving -128 to 127. They are divided by 32768 and
    // not by 128, so the loudest possible value is only about 0.0039.
    EXPECT_LE(*std::max_element(out->begin(), out->end()), 127.0f / 32768.0f);
    EXPECT_GE(*std::min_element(out->begin(), out->end()), -128.0f / 32768.0f);

    auto floats = wav::WavReader::from_bytes(fixture("f32.wav"))->float_samples();
    auto f32 = prepare_diarization_audio(fixture("f32.wav"));
    ASSERT_TRUE(f32) << f32.error().display();
    EXPECT_EQ(*f32, *floats);
}

TEST(DiarizationAudio, RefusedFilesNameTheirCause)
{
    const std::string prefix = "Audio preprocessing failed: ";
    // The last row is a bare 12-byte RIFF header of type AVI. Its expected text is built from
    // WavError itself, so the wording of that error is not repeated here.
    const struct {
        Bytes file;
        std::string error;
    } cases[] = {
        {fixture("s24.wav"), prefix + "Corrupt WAV sample at offset 0: Unsupported integer sample width: 24 bits, "
                                      "expected at most 16"},
        {fixture("s32.wav"), prefix + "Corrupt WAV sample at offset 0: Unsupported integer sample width: 32 bits, "
                                      "expected at most 16"},
        {fixture("f64.wav"), prefix + "Corrupt WAV sample at offset 0: Unsupported float sample width: 64 bits, "
                                      "expected 32"},
        // 1600 bytes declared, 1499 present: sample 749 is the first one missing.
        {fixture("cut.wav"), prefix + "Corrupt WAV sample at offset 749: Failed to read enough bytes."},
        {Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'A', 'V', 'I', ' '},
         prefix + "WAV parse failed: " + wav::WavError{wav::WavErrorKind::NotWave, {}}.display()},
    };
    for (const auto& c : cases) {
        auto out = prepare_diarization_audio(c.file);
        ASSERT_FALSE(out) << c.error;
        EXPECT_EQ(out.error().kind, DiarizationErrorKind::AudioPreprocessingFailed);
        EXPECT_EQ(out.error().display(), c.error);
    }
}

TEST(DiarizationAudio, FortyEightKilohertzKeepsTheToneLevelAndLosesTheUnflushedTail)
{
    diag::Capture capture;
    const std::size_t n = 48000;
    auto out = prepare_diarization_audio(fixture("tone48k.wav"));
    ASSERT_TRUE(out) << out.error().display();
    // (48000 - 132) / 3 is 15956 samples, give or take 2, and not the full 16000: about 44
    // samples, under 3 ms, are missing.
    EXPECT_NEAR(static_cast<double>(out->size()), (n - 129.0 - 3.0) / 3.0, 2.0);
    EXPECT_LT(out->size(), n / 3);
    double energy = 0.0;
    // Measures 14000 samples from the middle, away from the start of the resampler and the lost
    // tail, which could disturb the level.
    for (std::size_t i = 1000; i < 15000; ++i)
        energy += static_cast<double>((*out)[i]) * (*out)[i];
    const double rms = std::sqrt(energy / 14000.0);
    // A sine of amplitude 0.5 has an RMS of 0.5 / √2, about 0.354.
    EXPECT_NEAR(rms, 0.5 / std::sqrt(2.0), 0.005);
    EXPECT_TRUE(capture.contains("[Audio] Resampling 48000 Hz → 16000 Hz"));
}

// The run's entry point: the same lines, samples and refusals as the
// conversion above, with one form of the audio held: the file's own bytes
// for 16 kHz mono 16-bit, the floats (and no bytes) for anything else.
TEST(DiarizationAudio, MeetingSignalMatchesTheConversionAndHoldsOneForm)
{
    // cut.wav and s24.wav are refused, so their keeps_bytes is not read.
    const struct {
        std::string file;
        bool keeps_bytes;
    } cases[] = {
        {"mono16k.wav", true}, {"stereo_odd.wav", false}, {"u8.wav", false},
        {"f32.wav", false},    {"tone48k.wav", false},    {"cut.wav", false},
        {"s24.wav", false},
    };
    for (const auto& c : cases) {
        const Bytes bytes = fixture(c.file);
        std::vector<std::string> converted_lines;
        // The lambda ends the first capture before the second one opens, so each holds the lines
        // of a single run.
        auto converted = [&] {
            diag::Capture capture;
            auto out = prepare_diarization_audio(bytes);
            converted_lines = capture.texts();
            return out;
        }();
        diag::Capture capture;
        auto signal = prepare_meeting_signal(bytes);
        EXPECT_EQ(capture.texts(), converted_lines) << c.file;
        ASSERT_EQ(static_cast<bool>(signal), static_cast<bool>(converted)) << c.file;
        if (!signal) {
            EXPECT_EQ(signal.error().display(), converted.error().display()) << c.file;
            continue;
        }
        const SignalView view = signal->view();
        ASSERT_EQ(view.size(), converted->size()) << c.file;
        std::vector<float> scratch;
        // Compared before the next floats call, which is handed the same scratch vector and may
        // overwrite it.
        const auto all = view.floats(0, view.size(), scratch);
        EXPECT_TRUE(std::equal(all.begin(), all.end(), converted->begin())) << c.file;
        // A range that does not start at zero checks the offset: for 1600 samples it covers 533 up
        // to 933.
        const auto middle = view.floats(view.size() / 3, view.size() / 4, scratch);
        EXPECT_TRUE(std::equal(middle.begin(), middle.end(), converted->begin() + view.size() / 3)) << c.file;
        // For mono16k.wav this is 3244 bytes, where the floats would take 1600 * 4 = 6400.
        EXPECT_EQ(signal->bytes_held(), c.keeps_bytes ? bytes.size() : converted->size() * sizeof(float)) << c.file;
    }
}

} // namespace
} // namespace scribolant::diarization
