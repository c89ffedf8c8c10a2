/*
 * Turns the bytes of a WAV file into 16 kHz mono samples for diarization. The steps are header,
 * samples as floats, down-mix and resampling, and the first failure ends the work with an
 * audio_preprocessing_failed error. prepare_diarization_audio returns floats in every case, while
 * prepare_signal keeps the original bytes when they already have the wanted form. MeetingSignal
 * then holds one of the two, and view() chooses by whether m_bytes is empty.
 */
#include "diarization/audio/audio.h"

#include "common/diag.h"
#include "common/resample/resample.h"
#include "common/wav/wav.h"

#include <fmt/format.h>

#include <bit>

namespace scribolant::diarization {

namespace {

constexpr std::uint32_t target_rate = 16000;

DiarizationError failed(std::string detail)
{
    return DiarizationError::audio_preprocessing_failed(std::move(detail));
}

// The offset counts interleaved samples, not bytes.
DiarizationError corrupt_sample(std::uint64_t offset, std::string_view reason)
{
    return failed(fmt::format("Corrupt WAV sample at offset {}: {}", offset, reason));
}

// The interleaved samples as floats. Integer data wider than 16 bits and
// float data other than 32-bit are refused at the first sample; a data chunk
// that declares more than the file holds fails at the first missing sample.
Result<std::vector<float>, DiarizationError> read_samples(std::span<const std::uint8_t> bytes,
                                                          const wav::WavHeader& header)
{
    const auto& spec = header.spec;
    const std::size_t sample_bytes = spec.bits_per_sample / 8u;
    const bool is_float = spec.sample_format == wav::SampleFormat::Float;
    const bool decodable = is_float ? spec.bits_per_sample == 32
                                    : (spec.bits_per_sample == 8 || spec.bits_per_sample == 16);
    // Whole samples only: 2001 declared bytes of 16-bit data make 1000 samples. Widths under 8
    // bits give sample_bytes 0, which must not be divided by, so they count as no samples.
    const std::uint64_t declared = sample_bytes == 0 ? 0 : header.declared_data_bytes / sample_bytes;
    // Comes before the width check, so an empty data chunk gives an empty result even in a width
    // that is otherwise refused.
    if (declared == 0)
        return std::vector<float>{};
    if (!decodable) {
        if (is_float)
            return Err(corrupt_sample(0, fmt::format("Unsupported float sample width: {} bits, expected 32",
                                                     spec.bits_per_sample)));
        return Err(corrupt_sample(0, fmt::format("Unsupported integer sample width: {} bits, expected at most 16",
                                                 spec.bits_per_sample)));
    }

    // data_offset must not exceed bytes.size(), or the unsigned subtraction wraps. With 16-bit
    // data, 2000 bytes declared and 1500 held, declared is 1000 and present 750, so sample 750 is
    // named as the first missing one. The check also keeps the loops below inside the bytes and a
    // false declared size from driving the allocation.
    const std::size_t present_bytes = bytes.size() - header.data_offset;
    const std::uint64_t present = present_bytes / sample_bytes;
    if (present < declared)
        return Err(corrupt_sample(present, "Failed to read enough bytes."));

    const std::uint8_t* p = bytes.data() + header.data_offset;
    std::vector<float> out(static_cast<std::size_t>(declared));
    if (is_float) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Assembled byte by byte, so the result depends on neither the host's byte order nor
            // the alignment of p. Values outside [-1, 1] pass unclamped.
            const std::uint8_t* q = p + 4 * i;
            const std::uint32_t bits = static_cast<std::uint32_t>(q[0]) | (static_cast<std::uint32_t>(q[1]) << 8) |
                                       (static_cast<std::uint32_t>(q[2]) << 16) |
                                       (static_cast<std::uint32_t>(q[3]) << 24);
            out[i] = std::bit_cast<float>(bits);
        }
    } else if (spec.bits_per_sample == 16) {
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = wav::pcm16le_to_float(p + 2 * i);
    } else {
        // Kept at its 8-bit scale: the features are mean-normalised, so only
        // the level of the log-mel values moves.
        for (std::size_t i = 0; i < out.size(); ++i)
            out[i] = static_cast<float>(static_cast<int>(p[i]) - 128) / 32768.0f;
    }
    return out;
}

std::vector<float> down_mix(const std::vector<float>& interleaved, std::uint16_t channels)
{
    // channels must not be 0, being both divisor and step; converted calls this only for 2 or
    // more. Stereo {0.2, 0.4, 0.6, 0.8, 1.0} gives {0.3, 0.7, 0.5}: the lone last sample is still
    // divided by 2, and the + 1 in the reserve makes room for it.
    const float divisor = static_cast<float>(channels);
    std::vector<float> mono;
    mono.reserve(interleaved.size() / channels + 1);
    for (std::size_t at = 0; at < interleaved.size(); at += channels) {
        float sum = 0.0f;
        const std::size_t end = std::min(at + channels, interleaved.size());
        for (std::size_t i = at; i < end; ++i)
            sum += interleaved[i];
        mono.push_back(sum / divisor);  // a last, incomplete group too
    }
    return mono;
}

} // namespace

namespace {

// The first two lines and the header.
Result<wav::WavHeader, DiarizationError> described_header(std::span<const std::uint8_t> wav_bytes, bool announce = true)
{
    if (announce)
        diag::out(fmt::format("[Audio] Preprocessing WAV data: {} bytes", wav_bytes.size()));
    auto header = wav::parse_wav_header(wav_bytes);
    if (!header)
        return Err(failed("WAV parse failed: " + header.error().display()));
    const auto& spec = header->spec;
    if (announce)
        diag::out(fmt::format("[Audio] WAV spec: {} Hz, {} channels, {} bits", spec.sample_rate, spec.channels,
                              spec.bits_per_sample));
    return std::move(header).value();
}

// Everything after the header: samples, down-mix, converter.
Result<std::vector<float>, DiarizationError> converted(std::span<const std::uint8_t> wav_bytes,
                                                       const wav::WavHeader& header)
{
    const auto& spec = header.spec;
    std::vector<float> samples = TRY(read_samples(wav_bytes, header));

    // Done before resampling, because a converter run over interleaved data would blend
    // neighbouring channels. A channel count of 0 or 1 passes as mono.
    if (spec.channels >= 2) {
        diag::out(fmt::format("[Audio] Converting {} channels to mono", spec.channels));
        samples = down_mix(samples, spec.channels);
    }

    if (spec.sample_rate != target_rate) {
        diag::out(fmt::format("[Audio] Resampling {} Hz → {} Hz", spec.sample_rate, target_rate));
        auto resampled = resample::resample_whole(samples, static_cast<double>(spec.sample_rate), target_rate);
        if (!resampled) {
            const char* prefix = resampled.error().stage == resample::ResampleError::Stage::Init
                                     ? "Resampler init: "
                                     : "Resample: ";
            return Err(failed(prefix + resampled.error().text));
        }
        samples = std::move(*resampled);
    }
    return samples;
}

void print_prepared(std::size_t samples)
{
    diag::out(fmt::format("[Audio] Preprocessed: {} samples at 16 kHz mono", samples));
}

} // namespace

Result<std::vector<float>, DiarizationError> prepare_diarization_audio(std::span<const std::uint8_t> wav_bytes)
{
    const wav::WavHeader header = TRY(described_header(wav_bytes));
    std::vector<float> samples = TRY(converted(wav_bytes, header));
    print_prepared(samples.size());
    return samples;
}

SignalView MeetingSignal::view() const
{
    // m_bytes is filled only when at least one sample was declared and present, so an empty one
    // marks the float form, also for a recording without samples. m_samples counts 16-bit samples,
    // hence the factor 2 below.
    if (m_bytes.empty())
        return SignalView(m_floats);
    return SignalView::pcm16le(std::span(m_bytes).subspan(m_data_offset, 2 * m_samples));
}

Result<MeetingSignal, DiarizationError> prepare_signal(std::vector<std::uint8_t> wav_bytes, bool announce)
{
    const wav::WavHeader header = TRY(described_header(wav_bytes, announce));
    const auto& spec = header.spec;
    MeetingSignal signal;
    // Keeping the bytes takes half the memory of floats: an hour at 16 kHz is 57.6 million
    // samples, 115.2 MB in 16 bits against 230.4 MB.
    const bool as_stored = spec.sample_format == wav::SampleFormat::Int && spec.bits_per_sample == 16 &&
                           spec.channels <= 1 && spec.sample_rate == target_rate;
    const std::uint64_t declared = header.declared_data_bytes / 2;
    if (as_stored && declared > 0) {
        // This branch bypasses read_samples, so its length check is repeated here; view() relies
        // on it for its range.
        const std::uint64_t present = (wav_bytes.size() - header.data_offset) / 2;
        if (present < declared)
            return Err(corrupt_sample(present, "Failed to read enough bytes."));
        signal.m_data_offset = header.data_offset;
        signal.m_samples = static_cast<std::size_t>(declared);
        signal.m_bytes = std::move(wav_bytes);
    } else {
        signal.m_floats = TRY(converted(wav_bytes, header));
        // Swapping with an empty vector releases the file's memory at once, where clear() would
        // keep the capacity. converted has finished reading the bytes by then.
        std::vector<std::uint8_t>().swap(wav_bytes);
    }
    if (announce)
        print_prepared(signal.size());
    return signal;
}

Result<MeetingSignal, DiarizationError> prepare_meeting_signal(std::vector<std::uint8_t> wav_bytes)
{
    return prepare_signal(std::move(wav_bytes), true);
}

Result<MeetingSignal, DiarizationError> prepare_meeting_signal_quietly(std::vector<std::uint8_t> wav_bytes)
{
    return prepare_signal(std::move(wav_bytes), false);
}

} // namespace scribolant::diarization
