/*
 * Sizes a transcript in estimated tokens and compares that with the model's budget to label the
 * work as one call or several. The engine code is asked only for the model variant and its chunk
 * budget; the rest is arithmetic on segment sizes, and the result is a plain value.
 */
#include "pipeline/manager/summary_estimate.h"

#include "summarization/qwen3/budgets.h"
#include "summarization/qwen3/engine.h"

#include <algorithm>
#include <cmath>

namespace scribolant::pipeline {

namespace {
constexpr std::uint64_t unknown_model_budget = 18000;
constexpr std::uint64_t lowest_budget = 512;
constexpr std::uint64_t segments_per_chunk = 450;
constexpr double bytes_per_token = 3.5;

// Rounds up, so 451 segments at 450 per chunk give 2. b must not be zero, which the floor of 512
// and the fixed fallback ensure for the budget.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }
} // namespace

SummaryLogEstimate summary_log_estimate(std::string_view model_id, std::uint32_t context_size,
                                        const std::vector<summarization::TranscriptSegment>& segments,
                                        const std::optional<std::string>& custom_instructions)
{
    SummaryLogEstimate estimate;
    estimate.budget = unknown_model_budget;
    if (auto variant = summarization::qwen3_variant_from_model_id(model_id))
        estimate.budget = std::max(
            summarization::chunk_token_budget(*variant, context_size, std::nullopt, custom_instructions), lowest_budget);
    for (const auto& segment : segments) {
        // A 20-byte text with a 5-byte speaker counts as 42 bytes, so 12 tokens. Rounding up per
        // segment makes even an empty text cost 5.
        const double bytes = static_cast<double>(segment.text.size()) +
                             (segment.speaker ? static_cast<double>(segment.speaker->size()) + 17.0 : 15.0);
        estimate.tokens += static_cast<std::uint64_t>(std::ceil(bytes / bytes_per_token));
    }
    const std::uint64_t n = segments.size();
    if (n <= segments_per_chunk && estimate.tokens <= estimate.budget) {
        estimate.mode = "single";
        estimate.chunk_count = 1;
    } else {
        estimate.mode = "map-reduce";
        estimate.chunk_count = std::max({ceil_div(estimate.tokens, estimate.budget), ceil_div(n, segments_per_chunk),
                                         std::uint64_t{2}});
    }
    return estimate;
}

} // namespace scribolant::pipeline
