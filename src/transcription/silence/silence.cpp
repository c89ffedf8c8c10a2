/*
 * Finds where speech begins and ends in a recording and writes that range, padded, as a new 16-bit
 * mono WAV. trim_silence opens the file and wraps its signal in one of two views with the same
 * size() and operator[], so the templates run unchanged on raw 16-bit bytes or on a float vector.
 * trim_signal turns the view into frame levels, slides a window over them from the front and then
 * from the back, and hands the kept sample range to write_trimmed. Each early exit of trim_signal
 * comes before the output is created, so a skipped trim leaves no file behind.
 */
#include "transcription/silence/silence.h"

#include "common/diag.h"
#include "common/wav/wav.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace scribolant::transcription {

namespace {

// At 16000 Hz a frame is 320 samples and a window of five frames is 1600 samples, or 0.1 s.
constexpr double frame_seconds = 0.02;
constexpr std::size_t window_frames = 5;
constexpr float speech_threshold = 0.003f;
constexpr double margin_seconds = 0.3;
constexpr double min_kept_seconds = 1.0;

std::string fixed(double value, int decimals)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// The whole file as one mono signal at full scale 1.0 (any form but 16-bit
// mono, which is read in place: Pcm16Mono).
Result<std::vector<float>, std::string> read_mono(const wav::WavReader& reader)
{
    const wav::WavSpec& spec = reader.spec();
    if (spec.sample_format == wav::SampleFormat::Int) {
        std::vector<std::int32_t> ints;
        {
            auto read = reader.int_samples();
            if (!read)
                return Err("WAV samples lezen mislukt: " + read.error().display());
            ints = std::move(read).value();
        }
        // The integer mean drops its fraction before scaling: samples 3 and 4 mix to 3, not 3.5.
        if (spec.channels > 1)
            ints = mix_int_to_mono(ints, spec.channels);
        // Mixed first, scaled after, in single precision.
        const float scale = static_cast<float>(std::ldexp(1.0, spec.bits_per_sample - 1));
        // For 24 bits the scale is 2^23 = 8388608, so the lowest sample becomes exactly -1.0 and
        // the highest stays just below 1.0.
        std::vector<float> mono(ints.size());
        for (std::size_t i = 0; i < ints.size(); ++i)
            mono[i] = static_cast<float>(ints[i]) / scale;
        return mono;
    }
    auto read = reader.float_samples();
    if (!read)
        return Err("WAV float samples lezen mislukt: " + read.error().display());
    if (spec.channels > 1)
        return mix_float_to_mono(*read, spec.channels);
    return std::move(read).value();
}

// The pipeline's own format read in place from the file's bytes: the same
// floats as a converted copy, without that copy (a 4-hour meeting is 460 MB
// of data and would be 920 MB more as floats).
struct Pcm16Mono {
    // A view into the reader's bytes: the reader has to outlive it. An odd last byte is ignored,
    // because size() halves the byte count.
    std::span<const std::uint8_t> data;
    std::size_t size() const { return data.size() / 2; }
    float operator[](std::size_t i) const { return wav::pcm16le_to_float(data.data() + 2 * i); }
};

struct FloatMono {
    std::span<const float> samples;
    std::size_t size() const { return samples.size(); }
    float operator[](std::size_t i) const { return samples[i]; }
};

template <typename Mono>
std::vector<float> levels_of(const Mono& mono, std::size_t frame_len, std::size_t frames)
{
    // A frame that lies wholly past the signal keeps level 0. One that is partly past it is
    // averaged over the samples it has: with 700 samples and frames of 320, frame 2 covers 640 to
    // 700 and divides by 60.
    std::vector<float> levels(frames, 0.0f);
    for (std::size_t j = 0; j < frames; ++j) {
        const std::size_t begin = std::min(mono.size(), j * frame_len);
        const std::size_t end = std::min(mono.size(), begin + frame_len);
        if (end == begin)
            continue;
        double sum = 0.0;
        for (std::size_t i = begin; i < end; ++i) {
            const double s = mono[i];
            sum += s * s;
        }
        levels[j] = static_cast<float>(std::sqrt(sum / static_cast<double>(end - begin)));
    }
    return levels;
}

// Samples [start, end) of `mono` as a 16-bit mono WAV.
template <typename Mono>
Status<std::string> write_trimmed(const std::filesystem::path& output, const Mono& mono, std::size_t start,
                                  std::size_t end, std::uint32_t sample_rate)
{
    auto writer = wav::WavWriter::create(output, sample_rate, 1);
    if (!writer)
        return Err("WAV schrijven mislukt: " + writer.error().display());
    std::vector<std::int16_t> block;
    block.reserve(8192);
    auto flush = [&]() -> Status<std::string> {
        auto written = writer->write(block);
        block.clear();
        if (!written)
            return Err("WAV sample schrijven mislukt: " + written.error().display());
        return Ok{};
    };
    for (std::size_t i = start; i < end; ++i) {
        const float clamped = std::clamp(mono[i], -1.0f, 1.0f);
        // The cast drops the fraction: 0.5 gives 16383.5 and is stored as 16383. Since -1.0 maps
        // to -32767, the value -32768 is never written.
        block.push_back(static_cast<std::int16_t>(clamped * 32767.0f));
        // clear() keeps the capacity, so the vector never grows past its first reservation and
        // each full block is written at the same size.
        if (block.size() == block.capacity())
            TRY(flush());
    }
    // Writes the remainder, and must come before finalize(). It passes an empty block when the
    // samples filled the last block exactly.
    TRY(flush());
    auto done = writer->finalize();
    if (!done)
        return Err("WAV finalize mislukt: " + done.error().display());
    return Ok{};
}

// Steps after the signal is read: levels, speech windows, the kept range
// and the copy.
template <typename Mono>
Result<double, std::string> trim_signal(const Mono& mono, std::uint32_t rate, const std::filesystem::path& output)
{
    const std::size_t n = mono.size();
    if (n == 0)
        return 0.0;
    // Rates of 24 Hz and below round to 0 (24 * 0.02 = 0.48), which has to be refused before the
    // division that counts the frames.
    const auto frame_len = static_cast<std::size_t>(std::llround(frame_seconds * rate));
    if (frame_len == 0)
        return Err_text("Ongeldig sample rate: frame size is 0");
    // Only whole frames are measured. Samples after the last whole frame have no level of their
    // own, but are kept when the end padding reaches them.
    const std::size_t frames = n / frame_len;
    if (frames < window_frames) {
        diag::out("[SilenceTrim] No silence detected, no trim needed");
        return 0.0;
    }

    const std::vector<float> levels = levels_of(mono, frame_len, frames);
    // Cannot wrap below zero, thanks to the check on `frames` above. Ten frames give six windows,
    // starting at frames 0 to 5.
    const std::size_t windows = frames - window_frames + 1;
    auto is_speech = [&](std::size_t w) {
        float sum = 0.0f;
        for (std::size_t k = 0; k < window_frames; ++k)
            sum += levels[w + k];
        // This is a mean of the five RMS levels, so one loud frame between silent ones needs a
        // level above 0.015 to count as speech.
        return sum / static_cast<float>(window_frames) > speech_threshold;
    };
    std::optional<std::size_t> first;
    for (std::size_t w = 0; w < windows && !first; ++w)
        if (is_speech(w))
            first = w;
    if (!first) {
        diag::out("[SilenceTrim] Entire audio is silent, skipping trim");
        return 0.0;
    }
    std::size_t last = windows - 1;
    // Needs no lower bound: a speech window is known to exist, so the loop stops at `first` at the
    // latest.
    while (!is_speech(last))
        --last;

    const auto pad = static_cast<std::size_t>(margin_seconds * rate);
    const std::size_t first_sample = *first * frame_len;
    // Compared before subtracting because the values are unsigned. At 16000 Hz the pad is 4800
    // samples: speech first found in window 50 begins at sample 16000, so the copy starts at 11200
    // and 700 ms are cut.
    const std::size_t start = first_sample > pad ? first_sample - pad : 0;
    // `last` is the index of a window's first frame, so the speech runs to the end of that window,
    // five frames further on.
    const std::size_t end = std::min(n, (last + window_frames) * frame_len + pad);
    // Also reached when there is silence at the edges but it fits within the margin, for example
    // 0.25 s on each side.
    if (start == 0 && end == n) {
        diag::out("[SilenceTrim] No silence detected, no trim needed");
        return 0.0;
    }
    const double kept = static_cast<double>(end - start) / rate;
    // A single speech window in the middle of a long file keeps 0.1 s plus twice 0.3 s, so 0.7 s,
    // and is left untrimmed.
    if (kept < min_kept_seconds) {
        diag::out("[SilenceTrim] Audio too short after trim (" + fixed(kept, 2) + "s < " + fixed(min_kept_seconds, 1) +
                  "s), skipping trim");
        return 0.0;
    }
    const double leading_ms = static_cast<double>(start) / rate * 1000.0;
    const double trailing_ms = static_cast<double>(n - end) / rate * 1000.0;
    diag::out("[SilenceTrim] Trimming: leading=" + fixed(leading_ms, 0) + "ms, trailing=" + fixed(trailing_ms, 0) +
              "ms, output=" + fixed(kept, 1) + "s (was " + fixed(static_cast<double>(n) / rate, 1) + "s)");
    TRY(write_trimmed(output, mono, start, end, rate));
    return leading_ms;
}

} // namespace

// `channels` must be at least 1, as it is both the step and the divisor. Five stereo samples make
// three values; a lone last sample of 0.8 becomes 0.4.
std::vector<float> mix_float_to_mono(std::span<const float> samples, std::uint16_t channels)
{
    std::vector<float> mono;
    mono.reserve((samples.size() + channels - 1) / channels);
    for (std::size_t at = 0; at < samples.size(); at += channels) {
        double sum = 0.0;
        const std::size_t end = std::min(samples.size(), at + channels);
        for (std::size_t i = at; i < end; ++i)
            sum += samples[i];
        mono.push_back(static_cast<float>(sum / channels));
    }
    return mono;
}

std::vector<std::int32_t> mix_int_to_mono(std::span<const std::int32_t> samples, std::uint16_t channels)
{
    std::vector<std::int32_t> mono;
    mono.reserve((samples.size() + channels - 1) / channels);
    for (std::size_t at = 0; at < samples.size(); at += channels) {
        // Two 32-bit samples near full scale already overflow a 32-bit sum.
        std::int64_t sum = 0;
        const std::size_t end = std::min(samples.size(), at + channels);
        for (std::size_t i = at; i < end; ++i)
            sum += samples[i];
        mono.push_back(static_cast<std::int32_t>(sum / static_cast<std::int64_t>(channels)));
    }
    return mono;
}

std::vector<float> frame_rms(std::span<const float> mono, std::size_t frame_len, std::size_t frames)
{
    return levels_of(FloatMono{mono}, frame_len, frames);
}

Status<std::string> write_trimmed_wav(const std::filesystem::path& output, std::span<const float> samples,
                                      std::uint32_t sample_rate)
{
    return write_trimmed(output, FloatMono{samples}, 0, samples.size(), sample_rate);
}

Result<double, std::string> trim_silence(const std::filesystem::path& input, const std::filesystem::path& output)
{
    std::uint32_t rate = 0;
    std::vector<float> mono;
    {
        auto reader = wav::WavReader::open(input);
        if (!reader)
            return Err("WAV lezen mislukt: " + reader.error().display());
        const wav::WavSpec& spec = reader->spec();
        rate = spec.sample_rate;
        // Has to return from inside this block, while the reader that owns the viewed bytes is
        // still alive.
        if (spec.sample_format == wav::SampleFormat::Int && spec.bits_per_sample == 16 && spec.channels == 1)
            return trim_signal(Pcm16Mono{reader->data()}, rate, output);
        mono = TRY(read_mono(*reader));
    }  // the file's bytes go before the work on the floats
    return trim_signal(FloatMono{mono}, rate, output);
}

} // namespace scribolant::transcription
