#pragma once
// The summarization stage's own estimate of the engine's work, for the
// pipeline log only: the engine chooses its mode and chunks itself.

#include "summarization/types/segment.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::pipeline {

struct SummaryLogEstimate {
    std::string mode;  // "single" or "map-reduce"
    std::uint64_t chunk_count = 1;
    std::uint64_t budget = 0;  // transcript tokens per call
    std::uint64_t tokens = 0;  // T: the transcript's estimated tokens
    bool operator==(const SummaryLogEstimate&) const = default;
};

// Budget: the model's chunk budget for `context_size` and the instructions
// (at least 512), or 18000 for a model id without a known variant. T sums
// ceil(bytes / 3.5) per segment, counting a label as its bytes + 17 and no
// label as 15. Under 451 segments with T within the budget: single, 1
// chunk; else map-reduce with max(ceil(T / budget), ceil(N / 450), 2).
SummaryLogEstimate summary_log_estimate(std::string_view model_id, std::uint32_t context_size,
                                        const std::vector<summarization::TranscriptSegment>& segments,
                                        const std::optional<std::string>& custom_instructions);

} // namespace scribolant::pipeline
