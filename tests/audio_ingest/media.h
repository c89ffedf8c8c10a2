#pragma once
// The audio files of the import tests, made once per test process by the
// committed script, and small readers of decoded PCM.

#include "audio_ingest/ingest_folder.h"
#include "common/wav/wav.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace scribolant::audio_ingest::test {

inline const std::filesystem::path& media_dir()
{
    static const std::filesystem::path dir = [] {
        std::filesystem::path out = scribolant::testing::make_temp_dir("media");
        auto script = scribolant::testing::source_dir() / "tests/fixtures/audio_ingest/make_media.sh";
        auto made = scribolant::testing::run_program({"bash", script.string(), out.string()});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        return out;
    }();
    return dir;
}

// A 16 kHz mono 16-bit WAV holding `present_seconds` of silence whose
// header declares `claimed_bytes` of data.
inline std::string wav_claiming(std::uint32_t claimed_bytes, std::uint32_t present_seconds)
{
    const auto header = wav::pcm16_header(16000, 1, claimed_bytes);
    std::string bytes(reinterpret_cast<const char*>(header.data()), header.size());
    bytes.append(std::size_t{32000} * present_seconds, '\0');
    return bytes;
}

// `wav` (a 44-byte header, then the data) with a chunk of `padding_bytes`
// (even) that no reader needs between the fmt and the data chunk: the data
// chunk's header then starts at 44 + padding_bytes.
inline std::string with_padding_before_data(std::string wav, std::uint32_t padding_bytes)
{
    std::string junk = "JUNK";
    for (int i = 0; i < 4; ++i)
        junk += static_cast<char>(padding_bytes >> (8 * i));
    junk.append(padding_bytes, '\0');
    wav.insert(36, junk);
    const auto riff_size = static_cast<std::uint32_t>(wav.size() - 8);
    for (int i = 0; i < 4; ++i)
        wav[4 + i] = static_cast<char>(riff_size >> (8 * i));
    return wav;
}

// wav_claiming with a true claim and `padding_bytes` before the data chunk.
inline std::string wav_with_padding_before_data(std::uint32_t padding_bytes, std::uint32_t present_seconds)
{
    return with_padding_before_data(wav_claiming(32000 * present_seconds, present_seconds), padding_bytes);
}

// The exit step's abort flag is process-wide and never cleared in the
// product; a case that sets it clears it again at its end, so the cases
// after it in the same process still decode.
struct ClearAbortFlagAtEnd {
    ClearAbortFlagAtEnd() = default;
    ClearAbortFlagAtEnd(const ClearAbortFlagAtEnd&) = delete;
    ClearAbortFlagAtEnd& operator=(const ClearAbortFlagAtEnd&) = delete;
    ~ClearAbortFlagAtEnd() { ingest_abort_flag().store(false); }
};

inline std::vector<std::int16_t> pcm_samples(const std::string& bytes)
{
    std::vector<std::int16_t> samples(bytes.size() / 2);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = static_cast<std::int16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                               (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
    return samples;
}

// Root mean square over [from, to) as a fraction of full scale.
inline double rms(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to)
{
    double sum = 0.0;
    for (std::size_t i = from; i < to; ++i)
        sum += (samples[i] / 32768.0) * (samples[i] / 32768.0);
    return std::sqrt(sum / static_cast<double>(to - from));
}

// Upward zero crossings over [from, to): about the tone's frequency × seconds.
inline std::size_t rising_crossings(const std::vector<std::int16_t>& samples, std::size_t from, std::size_t to)
{
    std::size_t n = 0;
    for (std::size_t i = from + 1; i < to; ++i)
        n += samples[i - 1] < 0 && samples[i] >= 0;
    return n;
}

} // namespace scribolant::audio_ingest::test
