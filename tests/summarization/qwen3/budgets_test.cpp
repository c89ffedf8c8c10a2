/*
 * Checks the sums that decide how a transcript is cut up for the model: the tokens one chunk may
 * hold, how partial results are grouped for merging, and the context a whole summary will need.
 * The estimate builds on the chunk budget, since a smaller context gives smaller chunks and so
 * more of them. Expected values are exact, so a change in overhead or rounding shows up here.
 */
#include "summarization/qwen3/budgets.h"

#include <gtest/gtest.h>

namespace scribolant::summarization {
namespace {

TEST(Budgets, ChunkTokenBudget)
{
    using Terms = std::optional<std::vector<std::string>>;
    const Terms ten_terms = std::vector<std::string>(10, "abcdefgh");
    struct Case {
        const char* name;
        Qwen3Variant variant;
        std::uint64_t context;
        Terms terms;
        std::optional<std::string> extra;
        std::uint64_t expected;
    };
    // For the 1.7B model at 8192, an overhead of 800 and a further 4000 leave 3392. Ten terms
    // raise the overhead to 915, hence 115 less. Large contexts end at the model's cap, and a
    // negative result becomes 512 instead of wrapping around in the unsigned type.
    const std::vector<Case> cases = {
        {"4B at 32768: capped at max_chunk_tokens", Qwen3Variant::Instruct4B, 32768, {}, {}, 18000},
        {"1.7B at 16384: capped", Qwen3Variant::Instruct1_7B, 16384, {}, {}, 10000},
        {"1.7B at 8192", Qwen3Variant::Instruct1_7B, 8192, {}, {}, 3392},
        {"4B at 8192: below zero gives the floor", Qwen3Variant::Instruct4B, 8192, {}, {}, 512},
        {"ten terms of 8 bytes: overhead 915", Qwen3Variant::Instruct1_7B, 8192, ten_terms, {}, 3392 - 115},
        {"an empty term list adds nothing", Qwen3Variant::Instruct1_7B, 8192, Terms(std::vector<std::string>{}), {},
         3392},
        {"blank instructions add nothing", Qwen3Variant::Instruct1_7B, 8192, {}, std::string("   "), 3392},
        {"13 bytes of instructions add 16", Qwen3Variant::Instruct1_7B, 8192, {}, std::string("dertien bytes"),
         3392 - 16},
        {"padding counts once there is text: 17 bytes add 17", Qwen3Variant::Instruct1_7B, 8192, {},
         std::string("  dertien bytes  "), 3392 - 17},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(chunk_token_budget(c.variant, c.context, c.terms, c.extra), c.expected);
    }
}

TEST(Budgets, ReduceBatches)
{
    // Up to six results are merged in one go, shown by the empty list. Beyond that the sizes fit n
    // / ceil(n / 4), rounded up: 9 makes three batches of 3, not 4, 4 and 1, while 13 makes four
    // batches of at most 4, which leaves a last one of 1.
    EXPECT_EQ(reduce_batch_sizes(6), std::vector<std::uint64_t>{});
    EXPECT_EQ(reduce_batch_sizes(7), (std::vector<std::uint64_t>{4, 3}));
    EXPECT_EQ(reduce_batch_sizes(9), (std::vector<std::uint64_t>{3, 3, 3}));
    EXPECT_EQ(reduce_batch_sizes(13), (std::vector<std::uint64_t>{4, 4, 4, 1}));
}

// One-second segments that follow on from each other, with the two speaker labels taking turns.
std::vector<TranscriptSegment> segments(std::size_t count, std::size_t text_bytes)
{
    std::vector<TranscriptSegment> out;
    for (std::size_t i = 0; i < count; ++i)
        out.push_back({std::to_string(i), double(i), double(i) + 1, std::string(text_bytes, 'x'),
                       std::string(i % 2 ? "Spreker 2" : "Spreker 1")});
    return out;
}

TEST(Budgets, ContextEstimate)
{
    const auto& placement = model_manifest::load_builtin_manifest().placement;
    // A known model of another kind and an unknown name both give no estimate, rather than one
    // based on a default model.
    EXPECT_EQ(estimate_summary_context("whisper-large-v3", 0, segments(3, 10), {}, placement), std::nullopt);
    EXPECT_EQ(estimate_summary_context("onbekend", 0, segments(3, 10), {}, placement), std::nullopt);

    // Single: 30 segments with the 4B model reserve min(4096, room, 3000).
    const auto single = estimate_summary_context("qwen3-4b", 0, segments(30, 10), {}, placement);
    ASSERT_TRUE(single);
    EXPECT_EQ(single->mode, "single");
    EXPECT_EQ(single->chunks, 1u);
    // Built from the same segments as the estimate, so the byte count follows the prompt text when
    // that is reworded.
    const ChatMessages messages = build_single_messages(segments(30, 10), {});
    std::uint64_t bytes = 0;
    for (const auto& m : messages)
        bytes += m.content.size();
    // Adding 4 before dividing by 5 rounds two fifths of the bytes up: 1001 bytes give 2006 / 5 =
    // 401, where plain division would give 400.
    EXPECT_EQ(single->needed, 3 * 8 + 64 + (bytes * 2 + 4) / 5 + 3000);

    // Map-reduce: 1000 short segments are three chunks.
    const auto mapped = estimate_summary_context("qwen3-4b-instruct", 0, segments(1000, 10), {}, placement);
    ASSERT_TRUE(mapped);
    EXPECT_EQ(mapped->mode, "map-reduce");
    EXPECT_EQ(mapped->chunks, 3u);

    // A requested context only lowers the model's default.
    const auto at_8192 = estimate_summary_context("qwen3-4b-instruct", 8192, segments(1000, 10), {}, placement);
    const auto at_65536 = estimate_summary_context("qwen3-4b-instruct", 65536, segments(1000, 10), {}, placement);
    ASSERT_TRUE(at_8192 && at_65536);
    // Asking for 65536 gives the same estimate as 0, which stands for the model's own default.
    EXPECT_EQ(*at_65536, *mapped);
    EXPECT_GT(at_8192->chunks, mapped->chunks);  // a 512-token budget
}

} // namespace
} // namespace scribolant::summarization
