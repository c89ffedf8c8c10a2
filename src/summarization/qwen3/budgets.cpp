/*
 * Divides a model's context window into token budgets and estimates how much context a summary
 * needs. The chunk budget decides whether the transcript goes out in one call or in chunks, whose
 * answers are then merged, through batches first when there are many. The estimate builds the
 * prompts of every stage, adds room for each answer, and reports the most expensive call. Merge
 * prompts are built with empty texts, so the answers they will read are added as an allowance
 * derived from the reserves of the stage before.
 */
#include "summarization/qwen3/budgets.h"

#include "common/utf8.h"
#include "summarization/chunking/chunking.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace scribolant::summarization {

namespace {

// chunk_token_budget does not see the transcript, so it puts this segment count into the
// single-call formula.
constexpr std::uint64_t kSingleSegmentsForReserve = 450;
constexpr std::uint64_t kPromptOverhead = 800;  // tokens
constexpr double kTermsBaseBytes = 300;
constexpr double kBytesPerTerm = 2;
constexpr double kInstructionBytes = 40;
constexpr double kBytesPerToken = 3.5;
// Floor for the chunk budget, which also applies when the context is too small for the reserve and
// overhead.
constexpr std::uint64_t kMinBudget = 512;
constexpr std::uint64_t kRoomBytesPerToken = 4;
constexpr std::uint64_t kMaxDirectChunks = 6;
constexpr std::uint64_t kChunksPerBatch = 4;

std::uint64_t ceil_u64(double value)
{
    // The negated test also sends NaN to 0. The limit below catches values from 2^64 up, whose
    // cast would be undefined.
    if (!(value > 0))
        return 0;
    const double up = std::ceil(value);
    return up >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(up);
}

// Unsigned subtraction would wrap to a huge number; here a shortage becomes 0.
std::uint64_t sub0(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }
// Rounds up without adding b - 1 first, which could overflow. b must not be 0.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::uint32_t saturating_mul(std::uint32_t a, std::uint64_t b)
{
    // Cutting b to 32 bits first keeps the product within 64 bits.
    const std::uint64_t product = static_cast<std::uint64_t>(a) * std::min<std::uint64_t>(b, 0xFFFFFFFFull);
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(product, 0xFFFFFFFFull));
}

std::uint32_t clamp_range(std::uint32_t value, std::uint32_t low, std::uint32_t high)
{
    // The upper limit is applied last, so it wins if the two limits ever cross.
    return std::min(std::max(value, low), high);
}

// Prices a prompt in two ways: cost uses the manifest's bytes per token and rounds up, while room
// uses a fixed divisor and rounds down per message. The two need not add up to the context.
struct Costing {
    const model_manifest::PlacementConstants& placement;
    std::uint64_t context;

    std::uint64_t cost(const ChatMessages& messages, std::uint64_t reserve) const
    {
        std::uint64_t bytes = 0;
        for (const ChatMessage& message : messages)
            bytes += message.content.size();
        return messages.size() * placement.template_tokens_per_message + placement.template_tokens_base +
               ceil_u64(static_cast<double>(bytes) / placement.bytes_per_token) + reserve;
    }
    std::uint64_t room(const ChatMessages& messages) const
    {
        std::uint64_t prompt = 0;
        for (const ChatMessage& message : messages)
            prompt += message.content.size() / kRoomBytesPerToken;
        // A prompt larger than the context leaves 0 tokens, which makes the answer reserve 0 too.
        return sub0(context, prompt);
    }
};

std::uint64_t read_back_allowance(const std::vector<std::uint64_t>& reserves)
{
    std::uint64_t sum = 0;
    // Ten percent and 32 tokens on top of each earlier answer: a reserve of 1005 counts as 1106 +
    // 32 = 1138.
    for (std::uint64_t reserve : reserves)
        sum += ceil_u64(1.1 * static_cast<double>(reserve)) + 32;
    return sum;
}

} // namespace

std::uint64_t chunk_token_budget(Qwen3Variant variant, std::uint64_t context_size,
                                 const std::optional<std::vector<std::string>>& terms,
                                 const std::optional<std::string>& extra_instructions)
{
    const auto& budgets = qwen3_budgets(variant);
    std::uint64_t overhead = kPromptOverhead;
    if (terms && !terms->empty()) {
        double bytes = kTermsBaseBytes;
        // Ten terms of 12 bytes make 300 + 10 * 14 = 440 bytes, or 126 tokens after rounding up.
        for (const std::string& term : *terms)
            bytes += static_cast<double>(term.size()) + kBytesPerTerm;
        overhead += ceil_u64(bytes / kBytesPerToken);
    }
    std::uint64_t instructions = 0;
    // Instructions of only white space cost nothing. Otherwise the untrimmed length counts: 100
    // bytes give 140 / 3.5 = 40 tokens.
    if (extra_instructions && !utf8::trim(*extra_instructions).empty())
        instructions = ceil_u64((static_cast<double>(extra_instructions->size()) + kInstructionBytes) / kBytesPerToken);
    // Whether the transcript will need one call or several is not known yet, so the larger of the
    // two answer sizes is held back.
    const std::uint64_t reserve = std::max<std::uint64_t>(
        budgets.chunk_tokens,
        clamp_range(saturating_mul(budgets.single_call_factor, kSingleSegmentsForReserve), budgets.single_call_min,
                    budgets.single_call_max));
    const std::uint64_t budget = sub0(sub0(context_size, reserve), overhead + instructions);
    // The floor is applied after the cap. A context of 4096 with 4000 reserved and 800 overhead
    // comes to 0 and is raised to 512.
    return std::max(std::min(budget, budgets.max_chunk_tokens), kMinBudget);
}

std::vector<std::uint64_t> reduce_batch_sizes(std::uint64_t chunk_count)
{
    // An empty result means that the final merge reads the chunk answers directly.
    if (chunk_count <= kMaxDirectChunks)
        return {};
    const std::uint64_t batches = ceil_div(chunk_count, kChunksPerBatch);
    // Sizing by the number of batches evens them out: 9 chunks make 3 batches of 3 instead of 4, 4
    // and 1. The sizes add up to chunk_count.
    const std::uint64_t size = ceil_div(chunk_count, batches);
    std::vector<std::uint64_t> sizes;
    for (std::uint64_t left = chunk_count; left > 0; left -= std::min(left, size))
        sizes.push_back(std::min(left, size));
    return sizes;
}

std::optional<SummaryContextEstimate> estimate_summary_context(
    std::string_view model_id, std::uint32_t requested_context, const std::vector<TranscriptSegment>& transcript,
    const PromptOptions& options, const model_manifest::PlacementConstants& placement)
{
    const auto variant = qwen3_variant_from_model_id(model_id);
    if (!variant)
        return std::nullopt;
    const auto& budgets = qwen3_budgets(*variant);
    std::uint64_t context = qwen3_inference(*variant).default_ctx_size;
    // A request can only lower the model's default context; 0 means that none was made.
    if (requested_context != 0)
        context = std::min<std::uint64_t>(context, requested_context);
    const Costing costing{placement, context};
    const std::uint64_t reserve_max = placement.ctx_output_reserve_max_tokens;

    const std::uint64_t budget = chunk_token_budget(*variant, context, options.terms, options.custom_instructions);
    ChunkPlan plan = chunk_transcript(transcript, budget);

    if (plan.is_single()) {
        const ChatMessages messages = build_single_messages(plan.single, options);
        // Uses the real number of segments, unlike the assumed count in chunk_token_budget.
        const std::uint64_t wanted =
            clamp_range(saturating_mul(budgets.single_call_factor, plan.single.size()), budgets.single_call_min,
                        budgets.single_call_max);
        const std::uint64_t reserve = std::min({reserve_max, costing.room(messages), wanted});
        return SummaryContextEstimate{"single", costing.cost(messages, reserve), 1};
    }

    std::uint64_t largest = 0;
    std::vector<std::uint64_t> chunk_reserves;
    for (const TranscriptChunk& chunk : plan.chunks) {
        const ChatMessages messages = build_chunk_messages(chunk.segments, chunk.index, chunk.total,
                                                           time_range_label(chunk.start, chunk.end), options);
        const std::uint64_t reserve =
            std::min({std::uint64_t{budgets.chunk_tokens}, costing.room(messages), reserve_max});
        chunk_reserves.push_back(reserve);
        largest = std::max(largest, costing.cost(messages, reserve));
    }
    // front() and back() are undefined on an empty vector, hence the test.
    const std::string whole_label =
        plan.chunks.empty() ? std::string() : time_range_label(plan.chunks.front().start, plan.chunks.back().end);

    // The answers that the final merge will read: those of the chunks, or those of the batches
    // when there are any.
    std::vector<std::uint64_t> feeding = chunk_reserves;
    const std::vector<std::uint64_t> batches = reduce_batch_sizes(plan.chunks.size());
    if (!batches.empty()) {
        feeding.clear();
        std::size_t from = 0;
        for (std::size_t j = 0; j < batches.size(); ++j) {
            const ChatMessages messages = build_batch_reduce_messages("", j, batches.size(), whole_label, options);
            // The slice stays within chunk_reserves because the batch sizes add up to the number
            // of chunks.
            const std::vector<std::uint64_t> group(chunk_reserves.begin() + static_cast<std::ptrdiff_t>(from),
                                                   chunk_reserves.begin() +
                                                       static_cast<std::ptrdiff_t>(from + batches[j]));
            from += batches[j];
            const std::uint64_t reserve = std::min<std::uint64_t>(reserve_max, budgets.chunk_tokens);
            feeding.push_back(reserve);
            // Nothing here caps the sum at the context, so the estimate can exceed it.
            largest = std::max(largest, costing.cost(messages, reserve) + read_back_allowance(group));
        }
    }

    const ChatMessages final_messages = build_final_reduce_messages("", whole_label, options, "", "");
    // A separate heavy limit, when the model has one, replaces the normal limit for the final
    // answer.
    const std::uint64_t final_reserve =
        std::min<std::uint64_t>(reserve_max, budgets.reduce_tokens_heavy.value_or(budgets.reduce_tokens));
    const std::uint64_t final_need = costing.cost(final_messages, final_reserve) + read_back_allowance(feeding);
    return SummaryContextEstimate{"map-reduce", std::max(largest, final_need), plan.chunks.size()};
}

} // namespace scribolant::summarization
