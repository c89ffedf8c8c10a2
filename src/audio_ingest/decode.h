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
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace scribolant::audio_ingest {

// The longest recording an import takes: 8 hours, a whole working day's
// meeting. A file is only a few bytes a minute of silence, so without a
// bound a small upload could fill the temporary folder; 8 hours of PCM
// (921.6 MB) also stays within what the pipeline takes as one input WAV.
inline constexpr std::uint64_t longest_import_hours = 8;
inline constexpr std::uint64_t longest_import_samples = longest_import_hours * 3600 * 16000;

struct IngestDecodeError {
    enum class Kind {
        Io,           // source unreadable, output not written, or aborted
        Unsupported,  // container not recognised ("container") or no decoder (codec text)
        Decode,       // no sample rate, or the rate converter failed (codec text)
        NoAudio,      // no audio track, or not one sample decoded
        TooLong,      // more than longest_import_samples
        NoRoom,       // more than the caller has room for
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

// What the page is told when a decode stops past a bound; it shows them as
// they stand.
inline constexpr std::string_view too_long_text =
    "Deze opname is langer dan 8 uur en kan daarom niet worden geïmporteerd. Knip de opname in delen van "
    "hoogstens 8 uur en importeer die apart.";
static_assert(longest_import_hours == 8, "too_long_text names the longest import");
inline constexpr std::string_view no_room_text = "Er is niet genoeg opslagruimte om deze opname te importeren.";

// The samples a decode may write. A file can hold hours of silence in a few
// kilobytes, so a decode stops as soon as it would pass one of these,
// before the disk fills: past `longest` with TooLong, past `room` (what the
// page's store can take, when it says) with NoRoom.
struct DecodeBounds {
    std::uint64_t longest = longest_import_samples;
    std::optional<std::uint64_t> room;
};

// Decodes `source` into `output` (created anew), mixing all channels to one
// and converting to 16 kHz. Answers the number of samples written, never 0.
// Damaged packets are skipped; a read failure counts as the end of the file.
// Blocks for the length of the decode; call it from a task, not the UI.
Result<std::uint64_t, IngestDecodeError> decode_upload_to_pcm(const std::filesystem::path& source,
                                                             const std::filesystem::path& output,
                                                             std::string_view ext_hint,
                                                             const AbortCheck& aborted = {},
                                                             const DecodeBounds& bounds = {});

// Appends the samples as signed 16-bit little-endian: clamped to [-1, 1],
// scaled by 32768 below zero and 32767 above, truncated; NaN gives 0.
// Answers the number written, or Io when the writer fails.
Result<std::uint64_t, IngestDecodeError> write_pcm16_samples(BufferedWriter& writer, std::span<const float> samples);

} // namespace scribolant::audio_ingest
