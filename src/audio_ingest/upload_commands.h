#pragma once
// The page's import commands, after the authentication gate: pieces of an
// upload appended to its work folder, the decode into decoded.pcm, slices of
// that PCM read back, and the removal of the folder.
//
// Every function blocks on file work (the decode for the length of the
// file); the router runs them as asynchronous commands. Rejections are the
// Dutch sentences the page shows; no system error detail is added.

#include "common/json/json.h"
#include "common/result.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace scribolant::audio_ingest {

// A raw-body request as the import commands see it. A header that is
// missing, or holds a byte outside tab and 32-126, is absent.
struct RawPiece {
    std::optional<std::string_view> ingest_id;  // header "ingest-id"
    std::optional<std::string_view> ext;        // header "ext"
    const std::string* body = nullptr;          // null: the page sent JSON
};

// Appends the body to <ingest root>/<sanitised id>/source.<ext>, creating
// folder and file as needed. Nothing written before a failure is undone.
Status<std::string> ingest_decode_add_chunk(const RawPiece& piece);

// Removes the work folder; never fails.
void ingest_cleanup(std::string_view ingest_id);

struct IngestStatus {
    std::uint64_t sample_count = 0;
    std::uint64_t duration_ms = 0;  // sample_count / 16000 * 1000, truncated
};
IngestStatus ingest_status_for(std::uint64_t sample_count);
// {"status":"ok","sampleCount":n,"durationMs":m}
json::Value ingest_status_value(const IngestStatus& status);

// Decodes source.<ext> into decoded.pcm and deletes the source. Any failure
// after the id check removes the whole work folder before answering. The
// page may say how many samples its store has room for (`max_samples`): a
// decode past that, or past the longest import, stops there
// (decode_upload_to_pcm).
Result<IngestStatus, std::string> ingest_decode_finish(std::string_view ingest_id, std::string_view ext,
                                                       std::optional<std::uint64_t> max_samples = {});

inline constexpr std::uint64_t max_slice_samples = 400000;  // 25 s at 16 kHz

// Up to `len_samples` samples of decoded.pcm from `offset_samples` on, as
// their raw bytes; fewer (or none) at the end of the file.
Result<std::string, std::string> read_pcm_slice(std::string_view ingest_id, std::uint64_t offset_samples,
                                                std::uint64_t len_samples);

} // namespace scribolant::audio_ingest
