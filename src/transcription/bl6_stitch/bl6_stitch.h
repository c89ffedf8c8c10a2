#pragma once
// Joins the transcripts of the blocks that were transcribed while the meeting
// was still being recorded. Every later block carries a stretch of audio
// overlap before its own content; stitching moves those blocks back by the
// overlap, drops the segments the overlap produced twice and restores the
// time order.
//
// Log lines carry the tag "[BL6-stitch]" and go to standard output.

#include "common/json/json.h"
#include "common/result.h"
#include "transcription/hallucination/hallucination.h"
#include "transcription/types/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::transcription {

// Where each block's segments begin and where its own content starts. The
// member names are the JSON keys.
struct Bl6Boundaries {
    std::vector<std::uint64_t> chunkStartIndices;    // index into the segment list; the first is 0
    std::vector<std::uint64_t> chunkContentStartMs;  // milliseconds on the meeting timeline
    std::uint64_t overlapMs = 0;                     // audio in front of each later block

    bool operator==(const Bl6Boundaries&) const = default;
};

// Never fails: boundaries that do not fit the list give the list back as it
// came (logged), so a bad page message costs no transcript.
std::vector<TranscriptSegment> stitch_bl6_chunks(std::vector<TranscriptSegment> segments,
                                                 const Bl6Boundaries& boundaries);

// The distinct normalised words of a text.
WordSet bl6_word_set(std::string_view text);

// The JSON form: an object with the three keys, each exactly once (others
// ignored), or an array of the three values; numbers are whole and >= 0.
json::Read<Bl6Boundaries> read_bl6_boundaries(const json::Node& node);

inline constexpr std::string_view kBl6BoundariesKey = "bl6ChunkBoundaries";

// The optional argument "bl6ChunkBoundaries" of a command call. `arguments` is
// the call's keyed JSON arguments, or nullptr when the call carried a raw byte
// body. Absent or null gives no boundaries. The error is the decoding detail;
// the router puts "invalid args `bl6ChunkBoundaries` for command `<name>`: "
// in front of it.
Result<std::optional<Bl6Boundaries>, std::string> bl6_boundaries_arg(std::string_view command,
                                                                     const json::Node* arguments);

} // namespace scribolant::transcription
