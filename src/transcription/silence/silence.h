#pragma once
// Cutting the silence at the start and the end of a recording before the
// speech-to-text child hears it: fewer seconds to process, fewer words
// invented over silence. Levels are the RMS of 20 ms frames; five frames in
// a row whose mean level is above 0.003 (linear, full scale 1.0) count as
// speech, and 0.3 s is kept on each side of the speech.
//
// Synchronous, no shared state: call from any thread. The whole recording is
// held in memory while it is measured.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace scribolant::transcription {

// Writes the trimmed copy to `output` (mono PCM 16-bit at the source rate)
// only when something is cut and at least 1 s is left; returns the
// milliseconds cut at the start (0.0 when none, also when only the end was
// cut or nothing was written). Errors are Dutch texts with a fixed prefix;
// the caller may go on with the untrimmed source. `input` is never changed.
Result<double, std::string> trim_silence(const std::filesystem::path& input, const std::filesystem::path& output);

// Mono PCM 16-bit: each sample clamped to [-1, 1], times 32767, truncated.
// A failure while writing leaves the partial file in place.
Status<std::string> write_trimmed_wav(const std::filesystem::path& output, std::span<const float> samples,
                                      std::uint32_t sample_rate);

// One value per group of `channels` interleaved samples; a last incomplete
// group is still divided by the full channel count.
std::vector<float> mix_float_to_mono(std::span<const float> samples, std::uint16_t channels);
// Sum in 64 bits, divided with truncation toward zero.
std::vector<std::int32_t> mix_int_to_mono(std::span<const std::int32_t> samples, std::uint16_t channels);

// The RMS of frames 0..frames-1 of `frame_len` samples each.
std::vector<float> frame_rms(std::span<const float> mono, std::size_t frame_len, std::size_t frames);

} // namespace scribolant::transcription
