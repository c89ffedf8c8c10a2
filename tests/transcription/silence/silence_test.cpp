/*
 * Feeds WAV files to the silence trimmer and checks the returned offset, the log, the output file
 * and that the fixture inputs stay untouched. The return value is the number of milliseconds cut
 * from the start, or an error text when reading, writing or framing fails. An output file appears
 * just when something is trimmed, so the tests check its existence apart from the offset. Fixture
 * results are compared with reference files, edge cases are generated as samples, and the mixing
 * and level helpers are tested directly at the end.
 */
#include "transcription/silence/silence.h"

#include "common/diag.h"
#include "common/wav/wav.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace scribolant::transcription {
namespace {

namespace fs = std::filesystem;

fs::path fixtures() { return testing::source_dir() / "tests/fixtures/transcription/silence"; }

// Binary mode prevents newline translation, which would spoil a byte comparison of WAV data. A
// file that cannot be opened yields an empty string.
std::string bytes_of(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The fixtures and their expected cuts come from make_fixtures.sh, which
// computes them with an independent numpy reference (expected.py).
TEST(SilenceTrim, FixturesAreCutAsTheReferenceCutsThem)
{
    const struct {
        const char* name;
        // Zero does not mean that nothing was written: "trailing_only" has no leading cut but does
        // produce a file. For "speech_2_10" the cuts leave 12.0 - 1.62 - 1.62 = 8.76 s, logged as
        // 8.8s.
        double leading_ms;
        const char* line;  // the deciding log line
        bool written;
    } cases[] = {
        {"speech_2_10", 1620.0, "[SilenceTrim] Trimming: leading=1620ms, trailing=1620ms, output=8.8s (was 12.0s)", true},
        {"silent", 0.0, "[SilenceTrim] Entire audio is silent, skipping trim", false},
        {"burst", 0.0, "[SilenceTrim] Audio too short after trim (0.82s < 1.0s), skipping trim", false},
        {"trailing_only", 0.0, "[SilenceTrim] Trimming: leading=0ms, trailing=620ms", true},
        {"stereo", 620.0, "[SilenceTrim] Trimming: leading=620ms", true},
        {"clipped_float", 620.0, "[SilenceTrim] Trimming: leading=620ms", true},
    };
    const std::string reference = bytes_of(fixtures() / "expected.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The table agrees with what the reference computed.
        char row[128];
        std::snprintf(row, sizeof row, "%s %.6f %s\n", c.name, c.leading_ms, c.written ? "trimmed" : "");
        // A trimmed case must match its whole row, including the word "trimmed" and the newline.
        // For a skipped case just the name and the zero offset are looked up, whatever the
        // reference gives as the reason.
        EXPECT_NE(reference.find(c.written ? row : std::string(c.name) + " 0.000000 "), std::string::npos);

        const fs::path input = fixtures() / (std::string(c.name) + ".wav");
        // Read before the call, so the last check can show that the input was not rewritten.
        const std::string before = bytes_of(input);
        // A new directory per case, otherwise an output left by an earlier case would satisfy or
        // break the existence check.
        const fs::path output = testing::make_temp_dir() / "out.wav";
        diag::Capture lines;
        auto cut = trim_silence(input, output);
        ASSERT_TRUE(cut) << cut.error();
        EXPECT_DOUBLE_EQ(*cut, c.leading_ms);
        EXPECT_TRUE(lines.contains(c.line)) << ::testing::PrintToString(lines.texts());
        EXPECT_EQ(fs::exists(output), c.written);
        if (c.written) {
            // The whole file must match, header included, so a change in how the WAV is written
            // fails here even if the samples are right.
            EXPECT_EQ(bytes_of(output), bytes_of(fixtures() / (std::string(c.name) + ".golden.wav")));
        }
        EXPECT_EQ(bytes_of(input), before);
    }
}

struct Signal {
    const char* name;
    std::uint32_t rate;
    std::vector<std::int16_t> samples;
};

// Samples alternate between -level and +level, so the RMS over any stretch of the tone is exactly
// the level. That lets a test place a signal one step below or above the threshold.
std::vector<std::int16_t> tone_then_silence(std::size_t tone, std::size_t silence, std::int16_t level)
{
    std::vector<std::int16_t> s(tone, level);
    // Even positions are negated; odd ones keep the positive level from the constructor.
    for (std::size_t i = 0; i < tone; i += 2)
        s[i] = static_cast<std::int16_t>(-level);
    // Appends zeros after the tone; with a silence of 0 the length does not change.
    s.resize(tone + silence, 0);
    return s;
}

TEST(SilenceTrim, EdgesOfTheRule)
{
    // A constant level of 0.003 × 32768 ≈ 98.3: 98 stays at or below the
    // threshold (0.00299), 99 passes it.
    const struct {
        const char* name;
        std::uint32_t rate;
        std::vector<std::int16_t> samples;
        // Holds either the offset or the error text, so success and failure rows share one table.
        Result<double, std::string> expected;
        // Null means that the log is not checked for this row.
        const char* line;
    } cases[] = {
        {"empty data", 16000, {}, 0.0, nullptr},
        {"under five frames", 16000, std::vector<std::int16_t>(1599, 3000), 0.0,
         "[SilenceTrim] No silence detected, no trim needed"},
        {"speech throughout", 16000, tone_then_silence(32000, 0, 3000), 0.0,
         "[SilenceTrim] No silence detected, no trim needed"},
        {"at the threshold is silence", 16000, tone_then_silence(32000, 0, 98), 0.0,
         "[SilenceTrim] Entire audio is silent, skipping trim"},
        {"just above is speech", 16000, tone_then_silence(32000, 0, 99), 0.0,
         "[SilenceTrim] No silence detected, no trim needed"},
        {"rate below 25 Hz", 24, std::vector<std::int16_t>(100, 3000), Err_text("Ongeldig sample rate: frame size is 0"),
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = testing::make_temp_dir();
        ASSERT_TRUE(wav::write_pcm16(dir / "in.wav", c.rate, 1, c.samples));
        diag::Capture lines;
        auto cut = trim_silence(dir / "in.wav", dir / "out.wav");
        // Both sides must agree on success or failure before either the value or the error is read
        // below.
        ASSERT_EQ(cut.has_value(), c.expected.has_value());
        if (cut) {
            EXPECT_EQ(*cut, *c.expected);
        } else {
            EXPECT_EQ(cut.error(), c.expected.error());
        }
        if (c.line) {
            EXPECT_TRUE(lines.contains(c.line));
        }
        // Holds for every row: the edge cases end in a skip or an error, and neither may leave a
        // file behind.
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
}

TEST(SilenceTrim, ReadAndWriteFailuresCarryTheirPrefix)
{
    const fs::path dir = testing::make_temp_dir();
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the trimmer opens it.
    std::ofstream(dir / "text.wav") << "not a wave file at all";
    auto unreadable = trim_silence(dir / "text.wav", dir / "out.wav");
    ASSERT_FALSE(unreadable);
    // Searching backwards from position 0 can match just at the start, so this tests for a prefix
    // and leaves the rest of the message free.
    EXPECT_EQ(unreadable.error().rfind("WAV lezen mislukt: ", 0), 0u) << unreadable.error();

    // The directory "missing" is never created. The input has to be one that really gets trimmed,
    // because a skipped file never reaches the write step.
    auto unwritable = trim_silence(fixtures() / "speech_2_10.wav", dir / "missing" / "out.wav");
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().rfind("WAV schrijven mislukt: ", 0), 0u) << unwritable.error();
}

TEST(SilenceTrim, MixDownAndLevels)
{
    // Integers: 64-bit sum, truncation toward zero; a short last group is
    // still divided by the channel count.
    const std::vector<std::int32_t> ints = {3, 4, -3, -4, 7};
    EXPECT_EQ(mix_int_to_mono(ints, 2), (std::vector<std::int32_t>{3, -3, 3}));
    // The sum 4294967294 does not fit in 32 bits, and its half is INT32_MAX again.
    const std::vector<std::int32_t> big = {INT32_MAX, INT32_MAX};
    EXPECT_EQ(mix_int_to_mono(big, 2), (std::vector<std::int32_t>{INT32_MAX}));
    // The pair gives 2.0 / 2 = 1.0, and the single last sample gives 1.0 / 2 = 0.5.
    const std::vector<float> floats = {0.5f, 1.5f, 1.0f};
    EXPECT_EQ(mix_float_to_mono(floats, 2), (std::vector<float>{1.0f, 0.5f}));

    // The first frame gives sqrt((9 + 16) / 2) = sqrt(12.5) and the second 0. The fifth sample
    // fills no whole frame and adds no entry.
    const std::vector<float> mono = {3.0f, 4.0f, 0.0f, 0.0f, 1.0f};
    EXPECT_EQ(frame_rms(mono, 2, 2), (std::vector<float>{std::sqrt(12.5f), 0.0f}));
}

} // namespace
} // namespace scribolant::transcription
