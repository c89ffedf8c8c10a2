/*
 * Adds clusters one by one until the expected count or the speaker limit is reached, by cutting
 * single clusters in two and leaving the others untouched. Each round runs 2-means on the clusters
 * that are large enough and ranks them by how clearly their halves part. The candidates are then
 * tried in that order, and the first whose halves are large, coherent and harmless to the overall
 * silhouette is adopted. The next round starts again from the new labels; a round without an
 * accepted split ends the search.
 */
#include "diarization/clustering/detail/pass_support.h"
#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/clustering/refinement_passes.h"

#include <algorithm>

namespace scribolant::diarization {

namespace {

using detail::Labels;
using detail::log;

// A voice the count says is missing may have spoken only twice: two lines
// clearly apart from the rest of their cluster are a speaker.
constexpr std::size_t min_half_size = 2;
// The smallest cluster with two halves of min_half_size.
constexpr std::size_t smallest_candidate = 2 * min_half_size;
constexpr std::size_t two_means_iterations = 20;
// The least silhouette of the two halves within their own cluster.
constexpr float min_gap_score = 0.15f;
// Each half must reach this mean similarity and also 0.85 of its parent's. For a parent at 0.6 the
// second limit is 0.51 and decides; for one at 0.2 it is 0.17 and the fixed 0.25 decides.
constexpr float intra_floor = 0.25f;
constexpr float parent_fraction = 0.85f;
constexpr float max_silhouette_drop = 0.05f;

// members and halves run in parallel: halves[i] is the side, 0 or 1, of the line members[i].
struct Candidate {
    std::vector<std::size_t> members;  // ascending
    std::size_t cluster = 0;
    float gap_score = 0.0f;
    Labels halves;  // 2-means sub-label per member
};

// The trial halves of each cluster with at least min_size lines, most clearly parted first.
// Nothing is relabelled here.
std::vector<Candidate> candidates(std::span<const Embedding> embeddings, const Labels& labels, std::size_t k,
                                  std::size_t min_size)
{
    std::vector<Candidate> out;
    for (std::size_t q = 0; q < k; ++q) {
        std::vector<std::size_t> members = cluster_member_indices(labels, q);
        if (members.size() < min_size)
            continue;
        const std::vector<Embedding> sub = detail::rows_at(embeddings, members);
        // The halves are numbered by position in sub, not by line of the meeting, so members is
        // needed to map them back.
        Labels halves = embedding_kmeans(sub, 2, two_means_iterations);
        // The score uses a matrix of these lines alone, so it tells how well the halves part from
        // each other whatever the other clusters look like.
        const float gap = silhouette_score(similarity_matrix(sub, sub.size()), halves, sub.size());
        out.push_back(Candidate{std::move(members), q, gap, std::move(halves)});
    }
    // The swapped arguments sort in descending order; the stable sort leaves equal scores in order
    // of cluster id.
    std::stable_sort(out.begin(), out.end(),
                     [](const Candidate& a, const Candidate& b) { return total_order_less(b.gap_score, a.gap_score); });
    return out;
}

} // namespace

float mean_pairwise_similarity(std::span<const Embedding> embeddings, std::span<const std::size_t> indices)
{
    // A lone line counts as fully coherent, so the similarity floors cannot catch a half of one
    // line; the separate size tests do.
    if (indices.size() < 2)
        return 1.0f;
    double sum = 0.0;
    std::size_t pairs = 0;
    for (std::size_t a = 0; a < indices.size(); ++a) {
        for (std::size_t b = a + 1; b < indices.size(); ++b) {
            sum += static_cast<double>(cosine_similarity(embeddings[indices[a]], embeddings[indices[b]]));
            ++pairs;
        }
    }
    return static_cast<float>(sum / static_cast<double>(pairs));
}

// The ids must lie below k, so that k itself is free for the new half. Both the limit and the
// expected count bound the result, which can stay below them when no split is acceptable.
ClusterLabels targeted_split(std::span<const Embedding> embeddings, const FloatMatrix& similarity,
                             ClusterLabels labels, std::size_t k, std::size_t expected, std::size_t max_speakers,
                             ClusteringDiagnostics* diagnostics)
{
    const std::size_t n = labels.size();
    detail::require_same_count(embeddings.size(), n, "targeted_split");
    detail::require_square_at_least(similarity, n, "targeted_split");
    const std::size_t min_size = smallest_candidate;

    std::size_t iteration = 0;
    // A round either raises k by one or leaves the loop, so the search ends.
    while (k < max_speakers && k < expected) {
        const std::vector<Candidate> list = candidates(embeddings, labels, k, min_size);
        if (list.empty()) {
            log("[DIAR-7] No candidates with >= {} segments for splitting, stopping", min_size);
            break;
        }
        bool accepted = false;
        for (const Candidate& candidate : list) {
            std::vector<std::size_t> half_a;
            std::vector<std::size_t> half_b;
            Labels proposed = labels;
            for (std::size_t i = 0; i < candidate.members.size(); ++i) {
                if (candidate.halves[i] == 0) {
                    half_a.push_back(candidate.members[i]);
                } else {
                    half_b.push_back(candidate.members[i]);
                    proposed[candidate.members[i]] = k;
                }
            }

            TargetedSplitAttempt attempt;
            attempt.iteration = iteration;
            attempt.candidate_cluster = candidate.cluster;
            attempt.candidate_size = candidate.members.size();
            attempt.sub_cluster_gap_score = candidate.gap_score;
            attempt.sub_a_size = half_a.size();
            attempt.sub_b_size = half_b.size();

            std::optional<std::string> reason;
            // The gap is already known, so it is tested before the pairwise means are computed. An
            // attempt refused here keeps the default values in its similarity and silhouette
            // fields.
            if (candidate.gap_score < min_gap_score) {
                reason = fmt::format("gap_score {:.3f} < minimum {:.3f}", candidate.gap_score, min_gap_score);
            } else {
                attempt.parent_intra_sim = mean_pairwise_similarity(embeddings, candidate.members);
                attempt.sub_a_intra_sim = mean_pairwise_similarity(embeddings, half_a);
                attempt.sub_b_intra_sim = mean_pairwise_similarity(embeddings, half_b);
                const float parent_floor = parent_fraction * attempt.parent_intra_sim;
                if (half_a.size() < min_half_size)
                    reason = fmt::format("sub_a has {} segments (min {})", half_a.size(), min_half_size);
                else if (half_b.size() < min_half_size)
                    reason = fmt::format("sub_b has {} segments (min {})", half_b.size(), min_half_size);
                else if (attempt.sub_a_intra_sim < intra_floor)
                    reason = fmt::format("sub_a intra_sim {:.3f} < floor {:.3f}", attempt.sub_a_intra_sim, intra_floor);
                else if (attempt.sub_b_intra_sim < intra_floor)
                    reason = fmt::format("sub_b intra_sim {:.3f} < floor {:.3f}", attempt.sub_b_intra_sim, intra_floor);
                else if (attempt.sub_a_intra_sim < parent_floor)
                    reason = fmt::format("sub_a intra_sim {:.3f} < parent*0.85 {:.3f}", attempt.sub_a_intra_sim,
                                         parent_floor);
                else if (attempt.sub_b_intra_sim < parent_floor)
                    reason = fmt::format("sub_b intra_sim {:.3f} < parent*0.85 {:.3f}", attempt.sub_b_intra_sim,
                                         parent_floor);
                else {
                    // The silhouettes over all lines come last, for candidates that passed the
                    // other tests. From 0.30 before, 0.26 is accepted and 0.24 refused.
                    attempt.global_sil_before = silhouette_score(similarity, labels, n);
                    attempt.global_sil_after = silhouette_score(similarity, proposed, n);
                    if (attempt.global_sil_after < attempt.global_sil_before - max_silhouette_drop)
                        reason = fmt::format("global silhouette dropped {:.3f} → {:.3f} (max drop {:.3f})",
                                             attempt.global_sil_before, attempt.global_sil_after, max_silhouette_drop);
                }
            }
            attempt.accepted = !reason;
            attempt.rejection_reason = reason;

            log("[DIAR-7] Iteration {}: cluster {} ({} segs), gap={:.3f}, parent_intra={:.3f}, sub_a_intra={:.3f}({}), "
                "sub_b_intra={:.3f}({}), sil {:.3f}→{:.3f}, {}",
                iteration, candidate.cluster, candidate.members.size(), candidate.gap_score, attempt.parent_intra_sim,
                attempt.sub_a_intra_sim, half_a.size(), attempt.sub_b_intra_sim, half_b.size(),
                attempt.global_sil_before, attempt.global_sil_after, reason ? "REJECTED" : "ACCEPTED");
            // Refused attempts are recorded as well, with their reason.
            if (diagnostics != nullptr)
                diagnostics->targeted_split_attempts.push_back(attempt);

            if (reason) {
                log("[DIAR-7] Rejection reason: {}", *reason);
                continue;
            }
            labels = std::move(proposed);
            const std::size_t new_id = k;
            ++k;
            log("[DIAR-7] Split cluster {} → {} + {} (new k={})", candidate.cluster, candidate.cluster, new_id, k);
            // Counts accepted splits, so the attempts of one round share a number.
            ++iteration;
            accepted = true;
            // The remaining candidates were ranked on the labels before this split; the next round
            // ranks anew, with both halves as possible candidates.
            break;
        }
        // The labels have not changed, so another round would only try the same candidates again.
        if (!accepted) {
            log("[DIAR-7] No valid splits found at k={}, stopping (target was {})", k, expected);
            break;
        }
    }

    // Written on each normal exit, even when no cluster was split.
    if (diagnostics != nullptr)
        diagnostics->min_k_applied = k;
    log("[DIAR-7] Targeted splitting done: k={} (target was {})", k, expected);
    return labels;
}

} // namespace scribolant::diarization
