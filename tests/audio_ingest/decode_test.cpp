/*
 * Runs uploads through the decoder and checks the 16-bit samples it writes at 16 kHz, along with
 * the errors it reports. Most tests go through one helper, which decodes a media file into a fresh
 * folder and returns the sample count or the error together with the samples found on disk. Having
 * both lets a test compare what was reported with what was written, also after a refusal. The
 * sample conversion and the duration sum are tested apart, with hand-worked values. An abort flag
 * outside the tests is shared state, so the test that raises it must also see it cleared.
 */
#include "audio_ingest/decode.h"
#include "audio_ingest/ingest_folder.h"
#include "audio_ingest/upload_commands.h"
#include "media.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

namespace scribolant::audio_ingest {
namespace {

namespace fs = std::filesystem;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using scribolant::testing::write_file;
using test::media_dir;
using test::pcm_samples;
using Kind = IngestDecodeError::Kind;

std::string bytes_of(const std::vector<float>& samples)
{
    std::string out;
    // The writer may hold bytes back until its buffer fills. Ten samples make 20 bytes, well below
    // 8192, so without the flush at the end the result could be empty.
    BufferedWriter writer([&out](std::string_view b) -> Status<std::error_code> { out.append(b); return Ok{}; }, 8192);
    auto written = write_pcm16_samples(writer, samples);
    EXPECT_TRUE(written);
    EXPECT_TRUE(writer.flush());
    return out;
}

TEST(Pcm16Samples, ClampScaleTruncateAndNanAsSilence)
{
    const std::vector<float> in = {1.0f, 0.5f, 0.0f, -0.5f, -1.0f, 1.5f, -2.0f, NAN, -0.0000001f, 0.99999f};
    // Positive values scale by 32767 and negative ones by 32768, then the fraction is cut off
    // towards zero: 0.5 gives 16383.5 and so 16383, -0.5 gives exactly -16384, and 0.99999 gives
    // 32766.67 and so 32766. Rounding would change the first and the last of these.
    const std::vector<std::int16_t> expected = {32767, 16383, 0, -16384, -32768, 32767, -32768, 0, 0, 32766};
    EXPECT_EQ(pcm_samples(bytes_of(in)), expected);
}

TEST(Pcm16Samples, AFailingWriterIsAnIoError)
{
    BufferedWriter writer([](std::string_view) -> Status<std::error_code> {
        return Err(std::make_error_code(std::errc::no_space_on_device));
    }, 4);
    // Eight samples are 16 bytes against a buffer of 4, so the sink is called, and fails, during
    // this call without a flush. The system's error code is dropped: the result is a plain Io
    // error with no detail.
    auto written = write_pcm16_samples(writer, std::vector<float>(8, 0.25f));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), (IngestDecodeError{Kind::Io, {}}));
}

// On failure samples stays 0 and error is set; pcm holds what reached the disk in either case.
struct Outcome {
    std::uint64_t samples = 0;
    std::optional<IngestDecodeError> error;
    std::vector<std::int16_t> pcm;
};

Outcome decode(const fs::path& source, const std::string& ext, const AbortCheck& aborted = [] { return false; },
               const DecodeBounds& bounds = {})
{
    const fs::path out = make_temp_dir("decoded") / "decoded.pcm";
    auto result = decode_upload_to_pcm(source, out, ext, aborted, bounds);
    Outcome outcome;
    // Read before the result is looked at, so that the partial output of a stopped decode can be
    // measured too. The test of the bounds depends on this.
    outcome.pcm = pcm_samples(read_file(out));
    if (result)
        outcome.samples = *result;
    else
        outcome.error = result.error();
    return outcome;
}

// Every accepted kind of file decodes to the tone at 16 kHz; the length
// follows the input (plus what the encoder pads, at most one chunk).
TEST(DecodeUpload, EveryAcceptedFormatGivesTheToneAt16kHz)
{
    // The sources last about two seconds, or 32000 samples at 16 kHz. The lower limit allows 128
    // samples (8 ms) to be lost in resampling. The upper limit of 48000 leaves a second for
    // padding by lossy encoders, while WAV and FLAC get no such room. The 16 kHz mono file needs
    // no resampling and must match exactly.
    struct Case {
        const char* file;
        const char* ext;
        std::uint64_t min_samples;
        std::uint64_t max_samples;
        std::size_t tone_hz;
    } cases[] = {
        {"mono16k.wav", "wav", 32000, 32000, 440},
        {"stereo44k.wav", "wav", 32000 - 128, 32000 + 2, 1000},
        {"stereo44k.flac", "flac", 32000 - 128, 32000 + 2, 1000},
        {"stereo44k.ogg", "ogg", 32000 - 128, 48000 + 3, 1000},
        {"stereo44k.mp3", "mp3", 32000 - 128, 48000 + 3, 1000},
        {"stereo44k.m4a", "m4a", 32000 - 128, 48000 + 3, 1000},
        {"stereo44k.aac", "aac", 32000 - 128, 48000 + 3, 1000},
        {"video-first.mp4", "mp4", 32000 - 128, 48000 + 3, 1000},
        // The content decides; the extension is only a hint.
        {"stereo44k.flac", "wav", 32000 - 128, 32000 + 2, 1000},
        {"stereo44k.webm", "ogg", 32000 - 128, 48000 + 3, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        Outcome o = decode(media_dir() / c.file, c.ext);
        ASSERT_FALSE(o.error) << o.error->display();
        EXPECT_GE(o.samples, c.min_samples);
        EXPECT_LE(o.samples, c.max_samples);
        ASSERT_EQ(o.pcm.size(), o.samples);
        // The middle second: a sine at half scale has an RMS of 0.354.
        EXPECT_NEAR(test::rms(o.pcm, 8000, 24000), 0.3536, 0.02);
        // Samples 8000 to 24000 span exactly one second, so the number of rising zero crossings is
        // the frequency in Hz. The 3.0 allows for crossings at the edges of the window.
        EXPECT_NEAR(static_cast<double>(test::rising_crossings(o.pcm, 8000, 24000)), c.tone_hz, 3.0);
    }
}

TEST(DecodeUpload, A16kHzMonoWavKeepsItsSamples)
{
    Outcome o = decode(media_dir() / "mono16k.wav", "wav");
    ASSERT_FALSE(o.error);
    const std::string wav = read_file(media_dir() / "mono16k.wav");
    // Skips the 44 bytes of a plain WAV header, which holds for this file as long as no extra
    // chunk stands before its samples.
    const auto source = pcm_samples(wav.substr(44));
    ASSERT_EQ(o.pcm.size(), source.size());
    for (std::size_t i = 0; i < source.size(); ++i) {
        // x / 32768 × 32767 for positive samples loses at most one step.
        ASSERT_LE(std::abs(o.pcm[i] - source[i]), 1) << i;
        // The one step may only go towards zero. A source sample of 1000 becomes 999.97 and is cut
        // to 999; -1000 scales by 32768 both ways and stays -1000. For a negative source the limit
        // is 0, so the sign cannot flip.
        ASSERT_LE(o.pcm[i], std::max<std::int16_t>(source[i], 0));
    }
}

TEST(DecodeUpload, DamagedFilesKeepTheirGoodPacketsAndJunkIsNoContainer)
{
    Outcome hole = decode(media_dir() / "hole.mp3", "mp3");
    ASSERT_FALSE(hole.error) << hole.error->display();
    // More than one second must survive the hole: decoding has to go on past the damage, not stop
    // at it.
    EXPECT_GT(hole.samples, 16000u);
    Outcome truncated = decode(media_dir() / "truncated.mp3", "mp3");
    ASSERT_FALSE(truncated.error) << truncated.error->display();
    EXPECT_GT(truncated.samples, 12000u);
    EXPECT_LT(truncated.samples, 24000u);

    // The fixed seed gives the same junk on each run, so a failure can be repeated.
    std::mt19937 random(7);
    std::string junk(200000, '\0');
    for (char& c : junk)
        c = static_cast<char>(random());
    const fs::path junk_file = make_temp_dir("junk") / "source.mp3";
    write_file(junk_file, junk);
    // No extension may talk the decoder into accepting junk, since it serves as a hint and not as
    // proof of the format.
    for (const char* ext : {"mp3", "wav", "aac", "ogg"}) {
        Outcome o = decode(junk_file, ext);
        ASSERT_TRUE(o.error) << ext;
        EXPECT_EQ(*o.error, (IngestDecodeError{Kind::Unsupported, "container"})) << ext;
        EXPECT_EQ(o.error->display(),
                  "Dit audiobestand kon niet worden gelezen of heeft een niet-ondersteund formaat. (container)");
    }

    Outcome missing = decode(make_temp_dir("none") / "source.wav", "wav");
    ASSERT_TRUE(missing.error);
    // A source that cannot be opened is Io, not Unsupported. With an empty detail the message ends
    // without the part in brackets.
    EXPECT_EQ(*missing.error, (IngestDecodeError{Kind::Io, {}}));
    EXPECT_EQ(missing.error->display(),
              "Dit audiobestand kon niet worden gelezen of heeft een niet-ondersteund formaat.");
}

TEST(DecodeUpload, TheAbortCheckStopsTheDecodeBeforeTheNextPacket)
{
    int asked = 0;
    // True at the fifth question only. A count of exactly 5 afterwards shows that the decoder
    // stopped at once and did not ask again.
    Outcome o = decode(media_dir() / "stereo44k.flac", "flac", [&] { return ++asked == 5; });
    ASSERT_TRUE(o.error);
    EXPECT_EQ(*o.error, (IngestDecodeError{Kind::Io, {}}));
    EXPECT_EQ(asked, 5);

    // Declared before the flag is raised, so that a failing ASSERT, which returns early, still
    // passes through it and later tests do not start aborted.
    test::ClearAbortFlagAtEnd clear;
    ingest_abort_flag() = true;
    // An empty check is passed in place of the helper's default, which would answer false; the
    // raised flag must then stop the decode.
    Outcome after_exit = decode(media_dir() / "mono16k.wav", "wav", {});
    ASSERT_TRUE(after_exit.error);
    EXPECT_EQ(after_exit.error->kind, Kind::Io);
}

// A few kilobytes may hold hours of silence: a decode ends at the first of
// its bounds it would pass, with what it wrote no longer than that bound.
TEST(DecodeUpload, ADecodeEndsAtTheFirstBoundItWouldPass)
{
    constexpr std::uint64_t second = 16000;
    struct Case {
        const char* name;
        const char* file;
        DecodeBounds bounds;
        std::optional<Kind> refused;  // none: decoded whole
    } cases[] = {
        {"an hour, room for 10 s", "silence-1h.flac", {longest_import_samples, 10 * second}, Kind::NoRoom},
        {"an hour, 10 s the longest", "silence-1h.flac", {10 * second, std::nullopt}, Kind::TooLong},
        {"the longest the smaller bound", "silence-1h.flac", {10 * second, 20 * second}, Kind::TooLong},
        {"the room the smaller bound", "silence-1h.flac", {20 * second, 10 * second}, Kind::NoRoom},
        {"2 s, room for exactly 2 s", "mono16k.wav", {longest_import_samples, 2 * second}, std::nullopt},
        {"2 s, room for a sample less", "mono16k.wav", {longest_import_samples, 2 * second - 1}, Kind::NoRoom},
        {"2 s, 2 s the longest", "mono16k.wav", {2 * second, std::nullopt}, std::nullopt},
        {"2 s, a sample less the longest", "mono16k.wav", {2 * second - 1, std::nullopt}, Kind::TooLong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = media_dir() / c.file;
        const std::string ext = file.extension().string().substr(1);
        Outcome o = decode(file, ext, [] { return false; }, c.bounds);
        // Without a known room the longest length is the one bound. The output is held to it on
        // refusal too, so a tiny file cannot fill the disk before it is turned down.
        const std::uint64_t bound = std::min(c.bounds.longest, c.bounds.room.value_or(c.bounds.longest));
        EXPECT_LE(o.pcm.size(), bound);
        if (!c.refused) {
            EXPECT_FALSE(o.error);
            EXPECT_EQ(o.samples, 2 * second);
            continue;
        }
        ASSERT_TRUE(o.error);
        EXPECT_EQ(*o.error, (IngestDecodeError{*c.refused, {}}));
    }
    // Ties the constant to the wording below: the message names 8 hours in its text, so a change
    // of one needs a change of the other.
    EXPECT_EQ(longest_import_samples, 8ull * 3600 * 16000);
    EXPECT_EQ((IngestDecodeError{Kind::TooLong, {}}).display(),
              "Deze opname is langer dan 8 uur en kan daarom niet worden geïmporteerd. Knip de opname in delen van "
              "hoogstens 8 uur en importeer die apart.");
    EXPECT_EQ((IngestDecodeError{Kind::NoRoom, {}}).display(),
              "Er is niet genoeg opslagruimte om deze opname te importeren.");
}

TEST(IngestStatus, DurationDividesFirstThenTruncates)
{
    struct Case {
        std::uint64_t samples;
        std::uint64_t ms;
    } cases[] = {{16000, 1000}, {16001, 1000}, {16016, 1000}, {15999, 999}, {1, 0}, {57600000, 3600000}};
    // The row 16016 fixes the order of the sum. 16016 / 16000 in floating point falls just below
    // 1.001, so times 1000 it is cut to 1000, where dividing by 16 would give 1001. 15999 gives
    // 999.94 and so 999.
    for (const Case& c : cases)
        EXPECT_EQ(ingest_status_for(c.samples).duration_ms, c.ms) << c.samples;
    EXPECT_EQ(json::write(ingest_status_value(ingest_status_for(16016)), json::Style::Compact),
              R"({"status":"ok","sampleCount":16016,"durationMs":1000})");
}

} // namespace
} // namespace scribolant::audio_ingest
