/*
 * Corrects speaker labels after clustering, using line durations, neighbouring labels and
 * embedding similarity. Every pass takes the labels by value and returns the adjusted copy, or the
 * input unchanged when its preconditions fail, and reports its moves to the diagnostics collector.
 * The three passes that look at neighbours read them from a snapshot taken at entry, so a move
 * does not influence later decisions in the same pass. reclassify_short_segments is the one that
 * renumbers speakers; the others can leave a label without lines.
 */
#include "diarization/passes/passes.h"

#include "diarization/clustering/detail/pass_support.h"
#include "diarization/clustering/embedding_kmeans.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace scribolant::diarization {

namespace {

constexpr double short_line_s = 2.0;
constexpr double sandwich_max_s = 3.0;
constexpr float smoothing_min_similarity = 0.0f;
constexpr double boundary_min_s = 2.0;
constexpr double boundary_max_s = 3.5;
constexpr float boundary_prior = 0.1f;
constexpr float boundary_min_prev = 0.05f;
constexpr std::size_t window_lines = 20;
constexpr std::size_t window_matches = 5;

// Size of an array indexed by label. Gaps count too: labels {0, 3} give 4.
std::size_t largest_plus_one(std::span<const std::size_t> labels)
{
    return labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
}

} // namespace

// Averages the pairs above the diagonal, so 4 embeddings give 6 pairs. With fewer than two the sum
// stays 0 and the divisor of 1 makes the result 0.
float mean_pairwise_cosine(std::span<const LineEmbedding> embeddings)
{
    const std::size_t n = embeddings.size();
    float sum = 0.0f;
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j)
            sum += cosine_similarity(embeddings[i], embeddings[j]);
    const float pairs = n < 2 ? 1.0f : static_cast<float>(n * (n - 1) / 2);
    return sum / pairs;
}

// Walks away from line i in one direction, nearest first, and averages the similarity to lines of
// the given speaker. It ends after 20 lines or 5 matches, whichever comes first. Line i itself is
// not visited. Without a match it returns {0, 0}, so the count is what tells "nothing found" from
// a true similarity of 0.
std::pair<std::size_t, float> local_window_similarity(std::span<const float> e, std::size_t i, std::size_t speaker,
                                                      std::span<const std::size_t> labels,
                                                      std::span<const LineEmbedding> embeddings, bool backward)
{
    std::size_t matches = 0;
    float sum = 0.0f;
    for (std::size_t step = 1; step <= window_lines && matches < window_matches; ++step) {
        std::size_t j = 0;
        if (backward) {
            // Must come before the subtraction, which would wrap below zero.
            if (step > i)
                break;
            j = i - step;
        } else {
            j = i + step;
            if (j >= labels.size())
                break;
        }
        if (labels[j] == speaker && j < embeddings.size()) {
            sum += cosine_similarity(e, embeddings[j]);
            ++matches;
        }
    }
    return {matches, matches == 0 ? 0.0f : sum / static_cast<float>(matches)};
}

// Builds centroids from lines of at least 2 s and moves every shorter line to the most similar
// one. The centroids stay fixed while lines move, so the result does not depend on line order.
// Speakers left without lines are then removed and the labels closed up.
Labels reclassify_short_segments(Labels labels, std::span<const LineEmbedding> embeddings,
                                 std::span<const double> durations, DiarDiagnosticsCollector& record)
{
    const std::size_t k = largest_plus_one(labels);
    if (k <= 1)
        return labels;
    const std::size_t n = std::min({labels.size(), embeddings.size(), durations.size()});
    const std::size_t dim = embeddings.empty() ? 0 : embeddings[0].size();

    // An empty entry marks a cluster with no line of 2 s or more. It cannot receive lines, and its
    // own short ones go to other clusters.
    std::vector<std::optional<std::vector<float>>> centroids(k);
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
        // Written as a negation so that a NaN duration is skipped here and again in the loop over
        // short lines.
        if (!(durations[i] >= short_line_s))
            continue;
        auto& sum = centroids[labels[i]];
        if (!sum)
            sum.emplace(dim, 0.0f);
        for (std::size_t d = 0; d < dim && d < embeddings[i].size(); ++d)
            (*sum)[d] += embeddings[i][d];
        ++counts[labels[i]];
    }
    bool any = false;
    for (std::size_t c = 0; c < k; ++c) {
        if (!centroids[c])
            continue;
        any = true;
        float squared = 0.0f;
        for (float& v : *centroids[c]) {
            v /= static_cast<float>(counts[c]);
            squared += v * v;
        }
        // Brings the mean to unit length; a zero mean is left alone to avoid dividing by zero.
        if (squared > 0.0f)
            for (float& v : *centroids[c])
                v /= std::sqrt(squared);
    }
    if (!any) {
        logger::print_and_log("[Reclassify] No clusters with strong segments — skipping reclassification");
        return labels;
    }

    std::size_t moved = 0;
    for (std::size_t i = 0; i < n; ++i) {
        if (!(durations[i] < short_line_s))
            continue;
        std::optional<std::size_t> best;
        // Starting at minus infinity lets negative similarities win too. On a tie the lower
        // cluster number stays, and a NaN similarity is never chosen, which is how best can remain
        // empty.
        float best_sim = -std::numeric_limits<float>::infinity();
        for (std::size_t c = 0; c < k; ++c) {
            if (!centroids[c])
                continue;
            const float sim = cosine_similarity(embeddings[i], *centroids[c]);
            if (sim > best_sim) {
                best_sim = sim;
                best = c;
            }
        }
        if (!best)
            continue;
        if (*best != labels[i]) {
            // The cluster recorded is numbered as before the renumbering below.
            ++moved;
            record_reclass(record, i, *best, "embedding_distance");
        }
        labels[i] = *best;
    }

    const std::vector<std::size_t> members = detail::member_counts(labels, k);
    // Closes the gaps while keeping the order: member counts {3, 0, 2} map label 0 to 0 and 2 to
    // 1, with kept = 2. The map is applied to the whole label list, including lines beyond n.
    std::vector<std::size_t> renumber(k, 0);
    std::size_t kept = 0;
    for (std::size_t c = 0; c < k; ++c)
        if (members[c] > 0)
            renumber[c] = kept++;
    for (std::size_t& label : labels)
        label = renumber[label];
    logger::print_and_log(fmt::format("[Reclassify] Reclassified {} short segments (<{:.1f}s), eliminated {} empty clusters ({} → {} "
                    "speakers)",
                    moved, short_line_s, k - kept, k, kept));
    return labels;
}

// Gives a short line the label of a neighbour by timing alone, without embeddings. The first and
// last lines have one neighbour and are never changed.
Labels temporal_reclassify(bool enabled, Labels labels, std::span<const double> durations,
                           std::span<const SpeechSpan> spans, DiarDiagnosticsCollector& record)
{
    const std::size_t n = labels.size();
    if (!enabled || n <= 2 || durations.empty())
        return labels;
    std::size_t short_lines = 0;
    for (std::size_t i = 0; i < n && i < durations.size(); ++i)
        if (durations[i] < short_line_s)
            ++short_lines;
    if (short_lines == 0)
        return labels;
    // Reading from the snapshot stops a label from spreading step by step through a row of short
    // lines.
    const Labels before = labels;
    std::size_t moved = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        if (i >= durations.size() || !(durations[i] < short_line_s) || i + 1 >= spans.size())
            continue;
        const std::size_t p = before[i - 1];
        const std::size_t q = before[i + 1];
        std::size_t candidate = p;
        // When the neighbours differ, the nearer one in time wins and a tie goes to the previous.
        // If the previous line ends at 10.0 s, this one spans 10.5 to 11.5 s and the next starts
        // at 11.7 s, the gaps are 0.5 and 0.2 and the next speaker is taken. The absolute value
        // makes an overlap count by its size.
        if (p != q) {
            const double gp = std::abs(spans[i].start - spans[i - 1].end);
            const double gq = std::abs(spans[i + 1].start - spans[i].end);
            candidate = gq >= gp ? p : q;
        }
        if (candidate != before[i]) {
            ++moved;
            labels[i] = candidate;
            record_reclass(record, i, candidate, "temporal");
        }
    }
    logger::print_and_log(fmt::format("[Diarization] Temporal reclassification: {}/{} short segments reassigned", moved, short_lines));
    return labels;
}

// Relabels a line whose two neighbours share another speaker, unless its voice speaks against it.
Labels temporal_smoothing(Labels labels, std::span<const SpeechSpan> spans, std::span<const LineEmbedding> embeddings,
                          DiarDiagnosticsCollector& record)
{
    const std::size_t n = labels.size();
    if (n <= 2 || embeddings.size() != n || spans.size() < n)
        return labels;
    // Because decisions use the old labels, alternating lines are judged independently: A B A B A
    // can become A A B A A, since the middle A is itself sandwiched between two Bs.
    const Labels before = labels;
    std::size_t applied = 0;
    std::size_t blocked = 0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const std::size_t a = before[i - 1];
        const std::size_t b = before[i];
        if (b == a || before[i + 1] != a)
            continue;
        const double d = spans[i].end - spans[i].start;
        if (d > sandwich_max_s)
            continue;
        // The previous line carries label a and has an embedding, so at least one match is found
        // and the value is a real average, not the empty default.
        const float m = local_window_similarity(embeddings[i], i, a, before, embeddings, true).second;
        // With a limit of 0, a negative similarity blocks the move. A blocked line keeps its label
        // and is recorded by reason alone.
        if (m < smoothing_min_similarity) {
            ++blocked;
            logger::print_and_log(fmt::format("[Smoothing] Seg {}: BLOCKED speaker {} → {} (sandwich, {:.1f}s, sim_local={:.3f} < {:.3f})",
                            i, b, a, d, m, smoothing_min_similarity));
            record_reclass_type(record, i, fmt::format("temporal_smoothing_blocked(sim={:.3f})", m));
        } else {
            logger::print_and_log(fmt::format("[Smoothing] Seg {}: reassigning speaker {} → {} (sandwich, {:.1f}s, sim_local={:.3f})", i,
                            b, a, d, m));
            labels[i] = a;
            ++applied;
            record_reclass(record, i, a, fmt::format("temporal_smoothing(sim={:.3f})", m));
        }
    }
    if (applied + blocked > 0)
        logger::print_and_log(fmt::format("[Smoothing] Temporal smoothing: {} applied, {} blocked (min_sim={:.3f})", applied, blocked,
                        smoothing_min_similarity));
    return labels;
}

// Handles a line of 2 to 3.5 s standing between two different speakers, neither of them its own.
// It may move to the previous speaker, never to the next one, and the choice rests on nearby lines
// rather than on whole clusters.
Labels boundary_aware_reclass(Labels labels, std::span<const LineEmbedding> embeddings,
                              std::span<const SpeechSpan> spans, DiarDiagnosticsCollector& record)
{
    const std::size_t n = labels.size();
    if (spans.size() != n || embeddings.size() != n || n <= 2)
        return labels;
    const std::size_t k = largest_plus_one(labels);
    if (k <= 1)
        return labels;
    const ClusterCentroids centroids = compute_cluster_centroids(embeddings, labels, k);
    // Yields 0 for a label without members. These centroid values go to the log and the
    // diagnostics and take no part in the decision.
    auto centroid_sim = [&](std::span<const float> e, std::size_t label) {
        if (label >= k || !centroids.has_members[label])
            return 0.0f;
        return cosine_similarity(e, centroids.centroids[label]);
    };
    const Labels before = labels;
    BoundaryReclassRecord block;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        const double d = spans[i].end - spans[i].start;
        const std::size_t p = before[i - 1];
        const std::size_t c = before[i];
        const std::size_t x = before[i + 1];
        // Equal neighbours are excluded here, since that is the pattern temporal_smoothing deals
        // with.
        if (!(d >= boundary_min_s && d <= boundary_max_s) || p == x || c == p || c == x)
            continue;
        ++block.candidates;
        const auto& e = embeddings[i];
        const auto [prev_count, sim_prev] = local_window_similarity(e, i, p, before, embeddings, true);
        const auto [next_count, sim_next] = local_window_similarity(e, i, x, before, embeddings, false);

        // Gathers lines of the current speaker from both sides, up to 20 lines away, and keeps the
        // 5 nearest. At equal distance the stable sort leaves the earlier line first. If there are
        // none, sim_current stays 0.
        std::vector<std::pair<std::size_t, std::size_t>> current;  // (distance, line)
        for (std::size_t step = 1; step <= window_lines && step <= i; ++step)
            if (before[i - step] == c)
                current.emplace_back(step, i - step);
        for (std::size_t step = 1; step <= window_lines && i + step < n; ++step)
            if (before[i + step] == c)
                current.emplace_back(step, i + step);
        std::stable_sort(current.begin(), current.end(),
                         [](const auto& l, const auto& r) { return l.first < r.first; });
        if (current.size() > window_matches)
            current.resize(window_matches);
        float sim_current = 0.0f;
        for (const auto& [distance, line] : current)
            sim_current += cosine_similarity(e, embeddings[line]);
        if (!current.empty())
            sim_current /= static_cast<float>(current.size());

        const float centroid_prev = centroid_sim(e, p);
        const float centroid_cur = centroid_sim(e, c);
        const float centroid_next = centroid_sim(e, x);
        const float margin = sim_current - std::max(sim_prev, sim_next);
        const float boosted = sim_prev + boundary_prior;
        // The bonus favours continuity with the previous speaker. With prev 0.42, current 0.50 and
        // next 0.30, the boosted 0.52 beats 0.50 and the line moves, although margin is +0.08. The
        // separate minimum of 0.05 is tested before the bonus, so the bonus cannot carry a voice
        // that hardly matches.
        const bool apply = sim_prev > boundary_min_prev && boosted > std::max(sim_current, sim_next);
        if (apply) {
            labels[i] = p;
            ++block.applied;
            record_reclass(record, i, p, "boundary_reclass");
            logger::print_and_log(fmt::format("[BoundaryReclass] Seg {}: {:.1f}s, boundary {}|{}|{}, LOCAL sim cur={:.3f}({}) "
                            "prev={:.3f}({})(+{:.2f}={:.3f}) next={:.3f}({}), margin={:.3f} → reassign to {} | "
                            "centroid: cur={:.3f} prev={:.3f} next={:.3f}",
                            i, d, p, c, x, sim_current, current.size(), sim_prev, prev_count, boundary_prior, boosted,
                            sim_next, next_count, margin, p, centroid_cur, centroid_prev, centroid_next));
        }
        // Written for every candidate, moved or not; new_cluster equals old_cluster when the label
        // stayed.
        BoundaryReclassEntry entry;
        entry.segment_index = i;
        entry.old_cluster = c;
        entry.new_cluster = apply ? p : c;
        entry.sim_current = sim_current;
        entry.sim_prev = sim_prev;
        entry.sim_next = sim_next;
        entry.confidence_margin = margin;
        entry.temporal_prior_applied = apply;
        entry.sim_prev_centroid = centroid_prev;
        entry.sim_current_centroid = centroid_cur;
        entry.recent_segments_found = prev_count;
        block.entries.push_back(entry);
    }
    logger::print_and_log(fmt::format("[BoundaryReclass] {} candidates, {} applied (local similarity, temporal prior bonus={:.2f})",
                    block.candidates, block.applied, boundary_prior));
    // Stored even when there were no candidates, whereas the early returns above leave the field
    // untouched.
    record.boundary_reclass = std::move(block);
    return labels;
}

} // namespace scribolant::diarization
