#pragma once
// Whether a transcript fits one model call, and if not, where to cut it:
// cuts move to a nearby speaker change so that a turn is not split, and a
// chunk still too large is split again. Sizes are estimates from byte
// lengths (3.5 bytes per token), never a tokenizer's count.
//
// Prints its progress lines ("[Chunking] ...") to standard output and its
// two warnings to standard error. Pure otherwise; safe on any thread.

#include "summarization/types/segment.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace scribolant::summarization {

inline constexpr std::uint64_t kDefaultChunkBudget = 18000;  // tokens
inline constexpr std::uint64_t kMaxChunkSegments = 450;

struct TranscriptChunk {
    std::vector<TranscriptSegment> segments;  // a contiguous run, in order
    std::uint64_t index = 0;                  // position in the plan
    std::uint64_t total = 0;                  // number of chunks in the plan
    double start = 0.0;                       // first segment's start, seconds
    double end = 0.0;                         // last segment's end, seconds

    bool operator==(const TranscriptChunk&) const = default;
};

struct ChunkPlan {
    enum class Kind { Single, Chunked } kind = Kind::Single;
    std::vector<TranscriptSegment> single;  // Single: the input, unchanged
    std::vector<TranscriptChunk> chunks;    // Chunked

    bool is_single() const { return kind == Kind::Single; }
};

// ⌈(text bytes + label bytes + 17, or + 15 without a label) / 3.5⌉.
std::uint64_t segment_token_estimate(const TranscriptSegment& segment);

// An absent budget, or 0, means kDefaultChunkBudget.
ChunkPlan chunk_transcript(std::vector<TranscriptSegment> segments, std::optional<std::uint64_t> budget);

} // namespace scribolant::summarization
