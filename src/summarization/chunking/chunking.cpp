/*
 * Works in passes over one segment list: it estimates tokens, returns the list whole when both
 * limits hold, and otherwise spaces cuts evenly, pulls them to speaker changes and copies the runs
 * out. A second pass splits whatever is still over a limit, and numbering comes last because that
 * split changes the number of chunks. Sums saturate, so an extreme estimate pins at the maximum
 * instead of wrapping to a small number that would pass the budget check.
 */
#include "summarization/chunking/chunking.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace scribolant::summarization {

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kCutWindow = 20;  // segments either side of a target cut

// Compares against kMax - b, which cannot wrap, instead of testing a sum that already might have.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// Adds the remainder test rather than computing a + b - 1, which would wrap for an a near kMax. b
// must not be 0. 451 over 450 gives 1 + 1 = 2.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

std::uint64_t token_sum(const std::vector<TranscriptSegment>& segments, std::size_t from, std::size_t to)
{
    std::uint64_t sum = 0;
    for (std::size_t i = from; i < to; ++i)
        sum = saturating_add(sum, segment_token_estimate(segments[i]));
    return sum;
}

// The vector must not be empty, since front() and back() are undefined then. Both times are read
// before the segments are moved away.
TranscriptChunk make_chunk(std::vector<TranscriptSegment> segments)
{
    TranscriptChunk chunk;
    chunk.start = segments.front().start;
    chunk.end = segments.back().end;
    chunk.segments = std::move(segments);
    return chunk;
}

// The greedy split of an oversized chunk into pieces within both limits.
std::vector<TranscriptChunk> split_greedily(const TranscriptChunk& chunk, std::uint64_t budget)
{
    std::vector<TranscriptChunk> pieces;
    std::vector<TranscriptSegment> open;
    std::uint64_t open_tokens = 0;
    for (const TranscriptSegment& segment : chunk.segments) {
        const std::uint64_t tokens = segment_token_estimate(segment);
        const bool over = saturating_add(open_tokens, tokens) > budget || open.size() >= kMaxChunkSegments;
        // The empty check stops a segment that alone exceeds the budget from pushing an empty
        // piece ahead of it. Such a segment then makes the next one go over as well, so it ends up
        // as a piece of its own.
        if (over && !open.empty()) {
            pieces.push_back(make_chunk(std::move(open)));
            open.clear();
            open_tokens = 0;
        }
        open.push_back(segment);
        open_tokens = saturating_add(open_tokens, tokens);
    }
    if (!open.empty())
        pieces.push_back(make_chunk(std::move(open)));
    return pieces;
}

} // namespace

std::uint64_t segment_token_estimate(const TranscriptSegment& segment)
{
    // 20 bytes of text without a label give (20 + 15) / 3.5 = 10 tokens; with a 4-byte label, 41 /
    // 3.5 = 11.7 rounds up to 12.
    const double overhead = segment.speaker ? static_cast<double>(segment.speaker->size()) + 17.0 : 15.0;
    const double tokens = std::ceil((static_cast<double>(segment.text.size()) + overhead) / 3.5);
    // The literal is 2^64, the first double that no longer fits; converting it or anything larger
    // would be undefined behaviour.
    return tokens >= 18446744073709551616.0 ? kMax : static_cast<std::uint64_t>(tokens);
}

ChunkPlan chunk_transcript(std::vector<TranscriptSegment> segments, std::optional<std::uint64_t> budget_in)
{
    // Mapping 0 to the default also keeps the division by budget below defined.
    const std::uint64_t budget = budget_in && *budget_in > 0 ? *budget_in : kDefaultChunkBudget;
    const std::uint64_t n = segments.size();
    const std::uint64_t total_tokens = token_sum(segments, 0, segments.size());

    // An empty transcript leaves here as a single call with no segments, so the code below can
    // rely on n being at least 1.
    if (n <= kMaxChunkSegments) {
        if (total_tokens <= budget) {
            fmt::print(stdout, "[Chunking] Short transcript ({} segments, ~{} tokens) - using single call\n", n,
                       total_tokens);
            ChunkPlan plan;
            plan.single = std::move(segments);
            return plan;
        }
        fmt::print(stdout,
                   "[Chunking] Transcript has {} segments (\u2264{}) but ~{} tokens exceeds budget ({}) \u2014 "
                   "chunking\n",
                   n, kMaxChunkSegments, total_tokens, budget);
    }

    const std::uint64_t by_seg = ceil_div(n, kMaxChunkSegments);
    const std::uint64_t by_tok = ceil_div(total_tokens, budget);
    // The stricter limit decides. 1000 segments and 60000 tokens on a budget of 18000 give by_seg
    // 3 and by_tok 4, so 4 chunks with a target of 250 segments.
    const std::uint64_t k_chunks = std::max({by_seg, by_tok, std::uint64_t{2}});
    const std::uint64_t target = ceil_div(n, k_chunks);
    fmt::print(stdout,
               "[Chunking] Long transcript ({} segments, ~{} tokens) \u2014 {} chunks (by_seg={}, by_tok={}, "
               "target_size={})\n",
               n, total_tokens, k_chunks, by_seg, by_tok, target);

    // Index k means that segment k has another speaker than the one before it, so a cut at k
    // starts a chunk with the new turn. The indices ascend, which lower_bound relies on.
    std::vector<std::uint64_t> changes;
    for (std::uint64_t k = 1; k < n; ++k)
        if (segments[k].speaker != segments[k - 1].speaker)
            changes.push_back(k);

    std::vector<std::uint64_t> cuts;
    for (std::uint64_t k = 1; k < k_chunks; ++k) {
        const std::uint64_t q = k * target;
        // Rounding the target up can use up the segments early: n = 5 in 4 chunks gives a target
        // of 2, cuts at 2 and 4, and stops at 6, leaving three chunks.
        if (q >= n)
            break;
        // Clamped because q - kCutWindow would wrap for a q below 20.
        const std::uint64_t low = q < kCutWindow ? 0 : q - kCutWindow;
        const std::uint64_t high = std::min(q + kCutWindow, n);
        std::optional<std::uint64_t> best;
        for (auto it = std::lower_bound(changes.begin(), changes.end(), low); it != changes.end() && *it <= high;
             ++it) {
            const std::uint64_t distance = *it > q ? *it - q : q - *it;
            const std::uint64_t best_distance = best ? (*best > q ? *best - q : q - *best) : kMax;
            // Strictly smaller, so a tie keeps the earlier change: with q at 334 and changes at
            // 330 and 338, the cut lands on 330.
            if (distance < best_distance)
                best = *it;
        }
        cuts.push_back(best.value_or(q));
    }
    std::sort(cuts.begin(), cuts.end());
    // Neighbouring targets can pick the same change: targets 10 and 20 with a single change at 15
    // both yield 15. unique only drops adjacent duplicates, hence the sort before it.
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
    std::erase_if(cuts, [n](std::uint64_t cut) { return cut == 0 || cut >= n; });

    std::vector<TranscriptChunk> chunks;
    std::uint64_t from = 0;
    // n acts as the closing cut, so the loop also emits the run after the last real one.
    cuts.push_back(n);
    for (std::uint64_t cut : cuts) {
        if (cut <= from)
            continue;
        std::vector<TranscriptSegment> run(segments.begin() + static_cast<std::ptrdiff_t>(from),
                                           segments.begin() + static_cast<std::ptrdiff_t>(cut));
        fmt::print(stdout, "[Chunking]   Chunk {}: {} segments, ~{} tokens\n", chunks.size() + 1, run.size(),
                   token_sum(run, 0, run.size()));
        chunks.push_back(make_chunk(std::move(run)));
        from = cut;
    }
    // The runs are copies, so the original is freed before the second split copies segments again.
    segments.clear();
    segments.shrink_to_fit();

    // After a split, at stays put and the pieces are checked in turn. This ends because each piece
    // either fits or is a single segment, which is accepted as it is.
    for (std::size_t at = 0; at < chunks.size();) {
        const TranscriptChunk& chunk = chunks[at];
        const std::uint64_t tokens = token_sum(chunk.segments, 0, chunk.segments.size());
        if (chunk.segments.size() <= kMaxChunkSegments && tokens <= budget) {
            ++at;
            continue;
        }
        if (chunk.segments.size() == 1) {
            fmt::print(stderr,
                       "[Chunking] WARNING: Single segment exceeds limits (~{} tokens) \u2014 accepting as "
                       "irreducible chunk\n",
                       tokens);
            ++at;
            continue;
        }
        fmt::print(stderr,
                   "[Chunking] WARNING: Chunk {} exceeds limits ({} segments, ~{} tokens) \u2014 performing "
                   "secondary split (max_seg={}, max_tok={})\n",
                   at + 1, chunk.segments.size(), tokens, kMaxChunkSegments, budget);
        // The pieces must be complete before the erase, which invalidates the chunk reference they
        // are copied from.
        std::vector<TranscriptChunk> pieces = split_greedily(chunk, budget);
        chunks.erase(chunks.begin() + static_cast<std::ptrdiff_t>(at));
        chunks.insert(chunks.begin() + static_cast<std::ptrdiff_t>(at), std::make_move_iterator(pieces.begin()),
                      std::make_move_iterator(pieces.end()));
    }

    std::uint64_t all_tokens = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        chunks[i].index = i;
        chunks[i].total = chunks.size();
        all_tokens = saturating_add(all_tokens, token_sum(chunks[i].segments, 0, chunks[i].segments.size()));
    }
    fmt::print(stdout, "[Chunking] Split into {} chunks (~{} tokens total)\n", chunks.size(), all_tokens);
    std::fflush(stdout);
    ChunkPlan plan;
    plan.kind = ChunkPlan::Kind::Chunked;
    plan.chunks = std::move(chunks);
    return plan;
}

} // namespace scribolant::summarization
