#pragma once
// RIFF/WAVE files: one reader for every WAV the application is handed (PCM
// 8/16/24/32-bit integer and 32-bit float, also in the extensible fmt form)
// and one writer of the 44-byte PCM 16-bit layout that the application
// itself produces.
//
//   auto wav = TRY(WavReader::open(path));            // whole file in memory
//   if (wav.spec().sample_format == SampleFormat::Int)
//       auto samples = TRY(wav.int_samples());         // interleaved
//
// The reader is lenient where recorders are sloppy: chunks may come in any
// order with odd-size padding, a data size past the end of the file (as
// streaming writers leave it) is cut to what is present, and a trailing
// partial sample is dropped. Nothing here is thread-affine; a WavReader is
// immutable after open and may be read from several threads.

#include "common/result.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace scribolant::wav {

enum class SampleFormat { Int, Float };

struct WavSpec {
    std::uint32_t sample_rate = 16000;  // Hz
    std::uint16_t channels = 1;
    std::uint16_t bits_per_sample = 16;
    SampleFormat sample_format = SampleFormat::Int;
    bool operator==(const WavSpec&) const = default;
};

enum class WavErrorKind {
    Io,           // the file could not be opened, read or written
    NotWave,      // no RIFF/WAVE signature
    BadFormat,    // fmt chunk missing, short or inconsistent
    Unsupported,  // a coding or sample width this reader does not decode
    NoData,       // no data chunk
    WrongSampleFormat,  // asked for integers from float data or the reverse
    TooLarge,     // more sample bytes than a WAV file can describe
};

struct WavError {
    WavErrorKind kind = WavErrorKind::Io;
    std::string detail;  // the system's text for Io, the offending value otherwise

    // Dutch, for the prefixes callers put in front ("WAV lezen mislukt: ...").
    std::string display() const;
    bool operator==(const WavError&) const = default;
};

// Where the samples of a WAV image lie. data_bytes is already cut to the
// bytes present and to whole samples.
struct WavLayout {
    WavSpec spec;
    std::size_t data_offset = 0;
    std::size_t data_bytes = 0;
};

// Reads the chunk list of a WAV image (the whole file, or at least its
// headers: a data chunk is then cut to what `bytes` holds).
Result<WavLayout, WavError> parse_wav_layout(std::span<const std::uint8_t> bytes);

// The fmt chunk and the data chunk's place as stored: the sample width is not
// checked against what this reader decodes, and the data size is the one the
// header declares, which may run past the end of `bytes`. For callers that
// apply rules of their own to unusual or cut files.
struct WavHeader {
    WavSpec spec;
    std::size_t data_offset = 0;
    std::uint64_t declared_data_bytes = 0;
};
Result<WavHeader, WavError> parse_wav_header(std::span<const std::uint8_t> bytes);

// The first bytes of a file in which its data chunk's header must lie for
// the claim below to be checked without reading the whole file.
inline constexpr std::size_t claim_window_bytes = 4 << 20;

// Who reads the WAV after the check, and so how far its header must hold.
enum class HeaderReader {
    // Readers that take the declared data size at its word (the meeting's
    // WAV after the hand-off): an open-ended or uncheckable size is refused.
    TakesSizeAsDeclared,
    // The media decoder, which reads to the data's real end and writes its
    // own PCM: only a definite size the file falls short of is refused.
    ReadsToTheEnd,
};

// Why a WAV's header cannot be taken at its word, as the Dutch text the user
// reads: its data chunk declares more audio than the file holds (a cut or
// doctored file; 0xFFFFFFFF, a streaming writer's "until the end", too, when
// the readers take the size as declared), or the data chunk's header does
// not lie within the first `claim_window_bytes`, so the claim cannot be
// checked (refused only for readers that take the size as declared). `head`
// is the file's start, at least up to the data chunk's header or
// `claim_window_bytes`. Nothing when the claim holds or when `head` is no
// WAV (the decoders report that).
std::optional<std::string> wav_claim_refusal(std::span<const std::uint8_t> head, std::uint64_t file_size,
                                             HeaderReader reader = HeaderReader::TakesSizeAsDeclared);

// A file's first bytes (at most `limit`) and its size: enough for the checks
// around here without reading a whole recording. The chunks before the data
// chunk are small, so its header lies in the first mebibyte of any WAV worth
// reading.
struct WavFileHead {
    std::vector<std::uint8_t> bytes;
    std::uint64_t file_size = 0;
};
Result<WavFileHead, WavError> read_wav_head(const std::filesystem::path& path, std::size_t limit = 1 << 20);

// The seconds of audio a WAV file holds: its data chunk cut to the bytes
// present, in whole frames. Nothing when `head` is no WAV header.
std::optional<double> wav_present_seconds(const WavFileHead& head);

class WavReader {
public:
    static Result<WavReader, WavError> open(const std::filesystem::path& path);
    static Result<WavReader, WavError> from_bytes(std::vector<std::uint8_t> bytes);

    const WavSpec& spec() const { return m_layout.spec; }
    // Samples over all channels (frames × channels).
    std::size_t sample_count() const;
    double duration_seconds() const;
    // The raw little-endian sample bytes of the data chunk.
    std::span<const std::uint8_t> data() const;

    // Interleaved integer samples at their own width (8-bit data centred on
    // 0); WrongSampleFormat for float data.
    Result<std::vector<std::int32_t>, WavError> int_samples() const;
    // Interleaved 32-bit floats; WrongSampleFormat for integer data.
    Result<std::vector<float>, WavError> float_samples() const;
    // 16-bit integer data only, without widening.
    Result<std::vector<std::int16_t>, WavError> pcm16_samples() const;

private:
    std::vector<std::uint8_t> m_bytes;
    WavLayout m_layout;
};

// The 16-bit little-endian sample at `p` as a float at full scale 1.0
// (value / 32768, exact in a float).
inline float pcm16le_to_float(const std::uint8_t* p)
{
    const auto value = static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0]) |
                                                 static_cast<std::uint16_t>(p[1] << 8));
    return static_cast<float>(value) / 32768.0f;
}

// Most sample bytes a 44-byte header can describe (the RIFF size is 32-bit).
inline constexpr std::uint64_t max_pcm16_data_bytes = 0xFFFFFFFFull - 36;

// The canonical header: "RIFF", 36 + data bytes, "WAVE", "fmt " 16, PCM 1,
// channels, rate, byte rate, block align, 16 bits, "data", data bytes.
// data_bytes must not exceed max_pcm16_data_bytes.
std::array<std::uint8_t, 44> pcm16_header(std::uint32_t sample_rate, std::uint16_t channels,
                                         std::uint32_t data_bytes);

// A whole PCM 16-bit file in one call (creates or replaces `path`).
Status<WavError> write_pcm16(const std::filesystem::path& path, std::uint32_t sample_rate,
                             std::uint16_t channels, std::span<const std::int16_t> samples);

// A PCM 16-bit file written sample by sample: create() lays a placeholder
// header, finalize() puts the sizes in. A writer dropped without finalize()
// leaves a file with zero sizes. Not thread-safe.
class WavWriter {
public:
    static Result<WavWriter, WavError> create(const std::filesystem::path& path, std::uint32_t sample_rate,
                                              std::uint16_t channels);
    WavWriter(WavWriter&&) = default;
    WavWriter& operator=(WavWriter&&) = default;

    Status<WavError> write(std::span<const std::int16_t> samples);
    Status<WavError> write_sample(std::int16_t sample) { return write(std::span(&sample, 1)); }
    Status<WavError> finalize();

private:
    WavWriter() = default;
    Status<WavError> flush_buffer();

    std::filesystem::path m_path;
    std::ofstream m_out;
    std::uint32_t m_sample_rate = 0;
    std::uint16_t m_channels = 1;
    std::uint64_t m_data_bytes = 0;
    std::vector<std::int16_t> m_buffer;
};

} // namespace scribolant::wav
