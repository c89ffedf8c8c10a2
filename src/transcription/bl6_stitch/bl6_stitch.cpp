/*
 * Merges transcript segments, delivered as one list of consecutive blocks that may repeat each
 * other's edges, into a single timeline. stitch_bl6_chunks checks the boundary data, moves the
 * later blocks back by the overlap and appends block after block, leaving out what the output
 * already covers; it sorts only if start times still run backwards. The boundaries arrive as JSON
 * through bl6_boundaries_arg, where only their form is checked. Whether they fit the segments is
 * tested when stitching.
 */
#include "transcription/bl6_stitch/bl6_stitch.h"

#include "common/diag.h"
#include "common/utf8.h"
#include "transcription/types/detail/record_fields.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace scribolant::transcription {

namespace {

// Shared words divided by all distinct words of both: {a, b, c} and {b, c, d} share 2 of 4, which
// is 0.5 and just counts as similar.
constexpr double kDuplicateJaccard = 0.5;

// Two empty sets are never similar: jaccard() gives them 0.
bool similar(const WordSet& a, const WordSet& b) { return jaccard(a, b) >= kDuplicateJaccard; }

// IEEE total order as a signed integer key: -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
std::int64_t total_order_key(double value)
{
    auto bits = std::bit_cast<std::int64_t>(value);
    // For a negative value the mask is every bit but the sign, which reverses the order of the
    // negatives; for others it is 0. So -0 becomes -1 and +0 stays 0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// Ensures that the blocks cover all `n` segments once and stay in range. Equal neighbours are
// allowed and mean an empty block: {0, 4, 4} with 6 segments gives 0 to 3, nothing, and 4 to 5.
bool consistent(const Bl6Boundaries& b, std::size_t n)
{
    const auto& starts = b.chunkStartIndices;
    if (starts.empty() || b.chunkContentStartMs.size() != starts.size() || starts[0] != 0)
        return false;
    for (std::size_t k = 0; k < starts.size(); ++k) {
        if (starts[k] > n || (k > 0 && starts[k] < starts[k - 1]))
            return false;
    }
    return true;
}

} // namespace

// Repeats and word order are lost, so segments are compared only by which words occur.
WordSet bl6_word_set(std::string_view text)
{
    WordSet set;
    for (auto& word : normalized_words(text))
        set.insert(std::move(word));
    return set;
}

std::vector<TranscriptSegment> stitch_bl6_chunks(std::vector<TranscriptSegment> segments,
                                                 const Bl6Boundaries& boundaries)
{
    const std::size_t n = segments.size();
    const std::size_t blocks = boundaries.chunkStartIndices.size();
    if (!consistent(boundaries, n)) {
        diag::out(fmt::format(
            "[BL6-stitch] Inconsistent boundary metadata ({} chunk indices, {} segments) \u2014 skipping stitch.",
            blocks, n));
        return segments;
    }

    auto block_begin = [&](std::size_t k) { return static_cast<std::size_t>(boundaries.chunkStartIndices[k]); };
    auto block_end = [&](std::size_t k) { return k + 1 < blocks ? block_begin(k + 1) : n; };

    const double overlap = static_cast<double>(boundaries.overlapMs) / 1000.0;
    // Every later block moves back by one overlap, not by one more per block. This has to precede
    // the comparisons below, which use the shifted times.
    for (std::size_t i = block_end(0); i < n; ++i)
        shift_segment(segments[i], -overlap);

    std::vector<TranscriptSegment> out;
    out.reserve(n);
    for (std::size_t i = 0; i < block_end(0); ++i)
        out.push_back(std::move(segments[i]));

    std::size_t removed = 0;
    for (std::size_t k = 1; k < blocks; ++k) {
        // With overlapMs 2000 and a content start of 60000, a segment at 60.0 to 61.5 has become
        // 58.0 to 59.5 and is dropped. One at 61.0 to 63.0 has become 59.0 to 61.0, crosses 60.0
        // and is judged by its words.
        const double content = static_cast<double>(boundaries.chunkContentStartMs[k]) / 1000.0;

        // Only what the output held before this block can be the first copy
        // of an overlap segment.
        std::vector<WordSet> references;
        for (const auto& segment : out) {
            if (segment.end > content - overlap && !utf8::trim(segment.text).empty())
                references.push_back(bl6_word_set(segment.text));
        }

        for (std::size_t i = block_begin(k); i < block_end(k); ++i) {
            TranscriptSegment& segment = segments[i];
            bool keep = true;
            // Tested first, so a segment of zero length exactly at the content start is kept.
            if (segment.start >= content) {
                keep = true;
            } else if (segment.end <= content) {
                keep = false;
            } else {
                WordSet words = bl6_word_set(segment.text);
                // One similar reference is enough to drop the segment; without references it
                // stays.
                keep = std::none_of(references.begin(), references.end(),
                                    [&](const WordSet& reference) { return similar(words, reference); });
            }
            if (keep)
                out.push_back(std::move(segment));
            else
                ++removed;
        }
    }

    std::size_t violations = 0;
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (out[i].start < out[i - 1].start)
            ++violations;
    }
    if (violations > 0) {
        diag::out(fmt::format(
            "[BL6-stitch] Non-monotone timeline after stitch: {} violation(s) across {} segments \u2014 stable-sorting.",
            violations, out.size()));
        // Comparing keys instead of the doubles keeps the strict ordering that stable_sort
        // requires, even with a NaN among the starts.
        std::stable_sort(out.begin(), out.end(), [](const TranscriptSegment& a, const TranscriptSegment& b) {
            return total_order_key(a.start) < total_order_key(b.start);
        });
    }

    diag::out(fmt::format("[BL6-stitch] Stitched {} BL6 chunks: {} \u2192 {} segments ({} overlap duplicates removed).",
                          blocks, n, out.size(), removed));
    return out;
}

// ---- JSON ------------------------------------------------------------------

namespace {

json::Read<std::uint64_t> read_index(const json::Node& node) { return json::read_u64(node, "usize"); }
json::Read<std::uint64_t> read_ms(const json::Node& node) { return json::read_u64(node); }

} // namespace

// Checks each field by itself; lengths and index order are left to consistent().
json::Read<Bl6Boundaries> read_bl6_boundaries(const json::Node& node)
{
    auto fields = TRY(detail::FieldSet::open(node, "struct Bl6Boundaries",
                                             {"chunkStartIndices", "chunkContentStartMs", "overlapMs"}, 3));
    Bl6Boundaries boundaries;
    const json::Node* starts = fields.find("chunkStartIndices");
    const json::Node* contents = fields.find("chunkContentStartMs");
    const json::Node* overlap = fields.find("overlapMs");
    fields.read_into(starts, boundaries.chunkStartIndices,
                     [](const json::Node& list) { return detail::read_sequence<std::uint64_t>(list, read_index); });
    fields.read_into(contents, boundaries.chunkContentStartMs,
                     [](const json::Node& list) { return detail::read_sequence<std::uint64_t>(list, read_ms); });
    fields.read_into(overlap, boundaries.overlapMs, read_ms);
    // A faulty value is reported ahead of an absent key.
    if (fields.first_fault())
        return Err(*fields.first_fault());
    if (!starts)
        return Err(fields.missing("chunkStartIndices"));
    if (!contents)
        return Err(fields.missing("chunkContentStartMs"));
    if (!overlap)
        return Err(fields.missing("overlapMs"));
    return boundaries;
}

// No arguments at all is an error, but an absent or null key means there are no boundaries and
// gives an empty optional.
Result<std::optional<Bl6Boundaries>, std::string> bl6_boundaries_arg(std::string_view command,
                                                                     const json::Node* arguments)
{
    if (!arguments)
        return Err("command " + std::string(command) + " expected a value for key " + std::string(kBl6BoundariesKey) +
                   " but the IPC call used a bytes payload");
    const json::Node* value = arguments->find_last(kBl6BoundariesKey);
    if (!value || value->is_null())
        return std::optional<Bl6Boundaries>();
    auto boundaries = read_bl6_boundaries(*value);
    if (!boundaries)
        return Err(std::move(boundaries).error().message);
    return std::optional<Bl6Boundaries>(std::move(boundaries).value());
}

} // namespace scribolant::transcription
