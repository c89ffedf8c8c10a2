#pragma once
// How much transcript one model call may carry, and how much context a
// whole summarization will need: estimates from byte lengths and the
// catalogue's token budgets, never a tokenizer. Pure (the chunking they
// call prints its own lines); nothing is sent to a model.

#include "model_manifest/model_manifest.h"
#include "summarization/qwen3/engine.h"
#include "summarization/qwen3/prompts.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::summarization {

// Transcript tokens per call, from 512 to the catalogue's max_chunk_tokens.
std::uint64_t chunk_token_budget(Qwen3Variant variant, std::uint64_t context_size,
                                 const std::optional<std::vector<std::string>>& terms,
                                 const std::optional<std::string>& extra_instructions);

struct SummaryContextEstimate {
    std::string mode;  // "single" or "map-reduce"
    std::uint64_t needed = 0;  // tokens
    std::uint64_t chunks = 1;

    bool operator==(const SummaryContextEstimate&) const = default;
};

// More than 6 chunk results are reduced in batches first: the sizes of the
// consecutive batches (about 4 each); empty when the final reduce takes the
// chunks directly.
std::vector<std::uint64_t> reduce_batch_sizes(std::uint64_t chunk_count);

// A dry run of a summarization: chunks the transcript and builds every
// prompt with empty answers. nullopt for a model id that is not one of the
// two Qwen3 entries. A requested context of 0 means the model's default.
std::optional<SummaryContextEstimate> estimate_summary_context(
    std::string_view model_id, std::uint32_t requested_context, const std::vector<TranscriptSegment>& transcript,
    const PromptOptions& options, const model_manifest::PlacementConstants& placement);

} // namespace scribolant::summarization
