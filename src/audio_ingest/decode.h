#pragma once
// Decoding an uploaded audio file into 16 kHz mono signed 16-bit
// little-endian PCM without a header (decoded.pcm).
//
// The file is read only through its open handle: the media library gets a
// byte source of ours, never a path or a URL, and may open no other file or
// protocol. Only the containers of the accepted extensions are read (WAV,
// MP3, ADTS AAC, MP4/M4A, FLAC, Ogg, Matroska/WebM); the content decides,
// the extension is a hint.

#include "common/buffered_writer.h"
#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

namespace scribolant::audio_ingest {

struct IngestDecodeError {
    enum class Kind {
        Io,           // source unreadable, output not written, or aborted
        Unsupported,  // container not recognised ("container") or no decoder (codec text)
        Decode,       // no sample rate, or the rate converter failed (codec text)
        NoAudio,      // no audio track, or not one sample decoded
    };
    Kind kind;
    std::string detail;  // empty for Io and NoAudio

    // The Dutch sentence the page shows; the detail in parentheses for
    // Unsupported and Decode.
    std::string display() const;
    bool operator==(const IngestDecodeError&) const = default;
};

// Asked before every packet; true ends the decode with Io.
using AbortCheck = std::function<bool()>;

// Decodes `source` into `output` (created anew), mixing all channels to one
// and converting to 16 kHz. Answers the number of samples written, never 0.
// Damaged packets are skipped; a read failure counts as the end of the file.
// Blocks for the length of the decode; call it from a task, not the UI.
Result<std::uint64_t, IngestDecodeError> decode_upload_to_pcm(const std::filesystem::path& source,
                                                             const std::filesystem::path& output,
                                                             std::string_view ext_hint,
                                                             const AbortCheck& aborted = {});

// Appends the samples as signed 16-bit little-endian: clamped to [-1, 1],
// scaled by 32768 below zero and 32767 above, truncated; NaN gives 0.
// Answers the number written, or Io when the writer fails.
Result<std::uint64_t, IngestDecodeError> write_pcm16_samples(BufferedWriter& writer, std::span<const float> samples);

} // namespace scribolant::audio_ingest
