/*
 * Finds clusters whose segments agree too little with one another, hands their segments to the
 * surviving clusters and undoes the move if separation suffers. Each cluster's internal similarity
 * is weighed against the size-weighted mean over the clusters, and borderline ones are tested by
 * how many segments lie closer to another centroid. An optional minimum count can spare suspects
 * before anything moves. Segments then follow their neighbours in index order, with centroids
 * deciding when these disagree. A centroid-based silhouette is taken before and after on the same
 * ids, so renumbering has to come last.
 */
#include "diarization/clustering/detail/pass_support.h"
#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/clustering/refinement_passes.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>

namespace scribolant::diarization {

namespace {

using detail::Labels;
using detail::log;

// Internal similarity has to be below this before a cluster with a middling ratio gets the
// misassignment test.
constexpr float phantom_intra_limit = 0.15f;
// Splits the two rules by internal similarity over the global mean: below it a cluster is junk
// outright, from here up to 1 it can only be a phantom.
constexpr float junk_ratio = 0.45f;
constexpr float phantom_fraction = 0.22f;
// A mean shorter than this has no dependable direction, so it is neither normalised nor compared.
constexpr float usable_centroid_norm = 1e-6f;
constexpr float max_silhouette_drop = 0.05f;
constexpr float largest_float = std::numeric_limits<float>::max();
constexpr float minus_infinity = -std::numeric_limits<float>::infinity();

// Plain mean, not normalised. Members must not be empty, since their count is the divisor, and
// each row must hold at least `dimension` values.
std::vector<float> mean_of(std::span<const Embedding> embeddings, const std::vector<std::size_t>& members,
                           std::size_t dimension)
{
    std::vector<float> mean(dimension, 0.0f);
    for (std::size_t i : members)
        for (std::size_t d = 0; d < dimension; ++d)
            mean[d] += embeddings[i][d];
    for (float& v : mean)
        v /= static_cast<float>(members.size());
    return mean;
}

float squared_norm(const std::vector<float>& v)
{
    float sum = 0.0f;
    for (float x : v)
        sum += x * x;
    return sum;
}

// A count of 0 marks a centroid that is still the zero vector; readers test the count before
// comparing against it.
struct UnitCentroids {
    std::vector<std::vector<float>> centroids;
    std::vector<std::size_t> counts;
};

// Unit mean of every id below k over the segments the filter admits (divided
// by the norm only when the squared norm is above 0).
template <typename Admit>
UnitCentroids unit_centroids(std::span<const Embedding> embeddings, std::span<const std::size_t> labels,
                             std::size_t k, Admit admit)
{
    // Row 0 sets the dimension, so at least one row is required and no admitted row may be
    // shorter.
    const std::size_t dimension = embeddings[0].size();
    UnitCentroids out{std::vector<std::vector<float>>(k, std::vector<float>(dimension, 0.0f)),
                      std::vector<std::size_t>(k, 0)};
    for (std::size_t j = 0; j < labels.size(); ++j) {
        const std::size_t l = labels[j];
        if (l >= k || !admit(l))
            continue;
        for (std::size_t d = 0; d < dimension; ++d)
            out.centroids[l][d] += embeddings[j][d];
        ++out.counts[l];
    }
    for (std::size_t c = 0; c < k; ++c) {
        if (out.counts[c] == 0)
            continue;
        for (float& v : out.centroids[c])
            v /= static_cast<float>(out.counts[c]);
        const float squared = squared_norm(out.centroids[c]);
        if (squared > 0.0f) {
            const float norm = std::sqrt(squared);
            for (float& v : out.centroids[c])
                v /= norm;
        }
    }
    return out;
}

// Strict comparison gives a tie to the lowest id. Id 0 is also the answer when no candidate
// qualifies, so callers need at least one surviving cluster with members.
std::size_t nearest_non_junk_centroid(const Embedding& embedding, const UnitCentroids& targets,
                                      const std::set<std::size_t>& dissolved)
{
    float best = minus_infinity;
    std::size_t chosen = 0;
    for (std::size_t c = 0; c < targets.centroids.size(); ++c) {
        if (dissolved.contains(c) || targets.counts[c] == 0)
            continue;
        const float s = cosine_similarity(embedding, targets.centroids[c]);
        if (s > best) {
            best = s;
            chosen = c;
        }
    }
    return chosen;
}

// Working entry for one junk cluster, matched to its diagnostics entry by cluster id because the
// minimum-count rule reorders this list.
struct Detected {
    std::size_t cluster = 0;
    float ratio = 0.0f;  // sort key of the minimum-count rule
};

} // namespace

// Silhouette measured against unit centroids instead of every pair, so the cost grows with
// segments times k. For each segment, a is the distance to its own centroid and b to the nearest
// other: a = 0.2 and b = 0.8 give 0.6 / 0.8 = 0.75. The result is 0 for no segments or fewer than
// two populated clusters.
float centroid_silhouette(std::span<const Embedding> embeddings, std::span<const std::size_t> labels, std::size_t k)
{
    if (embeddings.empty())
        return 0.0f;
    detail::require_same_count(embeddings.size(), labels.size(), "centroid_silhouette");
    const UnitCentroids unit = unit_centroids(embeddings, labels, k, [](std::size_t) { return true; });
    double sum = 0.0;
    std::size_t counted = 0;
    for (std::size_t j = 0; j < labels.size(); ++j) {
        const std::size_t l = labels[j];
        if (l >= k || unit.counts[l] == 0)
            continue;
        const float a = 1.0f - cosine_similarity(embeddings[j], unit.centroids[l]);
        float b = largest_float;
        for (std::size_t m = 0; m < k; ++m) {
            if (m != l && unit.counts[m] > 0)
                b = std::min(b, 1.0f - cosine_similarity(embeddings[j], unit.centroids[m]));
        }
        // b still holds its starting value when no other cluster has members; such a segment has
        // no score and stays out of the average.
        if (b == largest_float)
            continue;
        // Counted before the zero check, so a segment with a and b both 0 adds a score of 0
        // instead of dropping out.
        ++counted;
        const float larger = std::max(a, b);
        if (larger > 0.0f)
            sum += static_cast<double>((b - a) / larger);
    }
    return counted == 0 ? 0.0f : static_cast<float>(sum / static_cast<double>(counted));
}

// Input that is skipped returns before the diagnostics are touched; once detection has run, a
// record is written even if nothing was found or the move was undone. `min_k` is a floor on the
// populated clusters that remain.
ClusterLabels junk_cluster_dissolve(std::span<const Embedding> embeddings, ClusterLabels labels,
                                    ClusteringDiagnostics& diagnostics, std::optional<std::size_t> min_k)
{
    if (embeddings.size() != labels.size() || embeddings.empty()) {
        log("[Diarization] junk_cluster_dissolve: skipping (embeddings={}, labels={})", embeddings.size(),
            labels.size());
        return labels;
    }
    const std::size_t k = detail::label_count(labels);
    if (k < 2)
        return labels;
    // The sums below read every row up to the length of row 0.
    if (!detail::uniform_dimension(embeddings)) {
        log("[Diarization] junk_cluster_dissolve: skipping (non-uniform embedding dimension)");
        return labels;
    }
    const std::size_t dimension = embeddings[0].size();

    std::vector<std::vector<std::size_t>> members(k);
    for (std::size_t i = 0; i < labels.size(); ++i)
        members[labels[i]].push_back(i);
    // On equal sizes the later id wins. This cluster is never examined, so at least one populated
    // cluster survives to receive segments.
    std::size_t largest = 0;
    for (std::size_t c = 0; c < k; ++c) {
        if (members[c].size() >= members[largest].size())
            largest = c;
    }
    std::vector<float> intra(k);
    float weighted = 0.0f;
    std::size_t total = 0;
    for (std::size_t c = 0; c < k; ++c) {
        intra[c] = mean_pairwise_similarity(embeddings, members[c]);
        weighted += static_cast<float>(members[c].size()) * intra[c];
        total += members[c].size();
    }
    // Weighted by size: 8 segments at 0.5 and 2 at 0.1 give 4.2 / 10 = 0.42, so the small
    // cluster's ratio is about 0.24 and counts as low coherence.
    const float global = total == 0 ? 0.0f : weighted / static_cast<float>(total);
    const auto ratio_of = [&](std::size_t c) { return intra[c] / global; };
    const auto examined = [&](std::size_t c) { return c != largest && !members[c].empty(); };
    // For example, 0.12 against a global mean of 0.2 is a ratio of 0.6 and a suspect, while 0.05
    // is a ratio of 0.25 and falls to the plain ratio rule.
    const auto phantom_suspect = [&](std::size_t c) {
        const float ratio = ratio_of(c);
        return intra[c] < phantom_intra_limit && ratio >= junk_ratio && ratio < 1.0f;
    };

    std::vector<Detected> junk;
    std::vector<JunkClusterDetection> detections;
    // The ratio divides by the global mean and only ranks coherence when that is positive;
    // otherwise nothing is detected.
    if (global > 0.0f) {
        // Centroids for the phantom test, only when some cluster may be one.
        std::vector<std::vector<float>> centroids(k);
        std::vector<bool> usable(k, false);
        bool any_suspect = false;
        for (std::size_t c = 0; c < k; ++c)
            any_suspect = any_suspect || (examined(c) && phantom_suspect(c));
        if (any_suspect) {
            // Every populated cluster needs a centroid here, not just the suspects, because each
            // one is a possible rival.
            for (std::size_t c = 0; c < k; ++c) {
                if (members[c].empty())
                    continue;
                centroids[c] = mean_of(embeddings, members[c], dimension);
                const float norm = std::sqrt(squared_norm(centroids[c]));
                if (norm > usable_centroid_norm) {
                    for (float& v : centroids[c])
                        v /= norm;
                    usable[c] = true;
                }
            }
        }

        for (std::size_t c = 0; c < k; ++c) {
            if (!examined(c))
                continue;
            const float ratio = ratio_of(c);
            std::optional<JunkReason> reason;
            float fraction = 0.0f;
            // A suspect without a usable centroid is left alone: its ratio is already too high for
            // the other branch.
            if (phantom_suspect(c) && usable[c]) {
                std::size_t misassigned = 0;
                for (std::size_t i : members[c]) {
                    const float own = cosine_similarity(embeddings[i], centroids[c]);
                    float best = minus_infinity;
                    for (std::size_t d = 0; d < k; ++d) {
                        if (d != c && usable[d])
                            best = std::max(best, cosine_similarity(embeddings[i], centroids[d]));
                    }
                    if (best > own)
                        ++misassigned;
                }
                // With 9 members, 2 nearer elsewhere give 0.222 and reach the limit; with 10
                // members, 2 give 0.2 and do not.
                fraction = static_cast<float>(misassigned) / static_cast<float>(members[c].size());
                if (fraction >= phantom_fraction)
                    reason = JunkReason::PhantomMisassignment;
            } else if (ratio < junk_ratio) {
                reason = JunkReason::LowCoherence;
            }
            if (!reason)
                continue;
            log("[Diarization] Junk cluster detected ({}): cluster {} ({} segments, intra_sim={:.3f}, "
                "global_mean={:.3f}, ratio={:.3f}, misassign_frac={:.3f})",
                reason_text(*reason), c, members[c].size(), intra[c], global, ratio, fraction);
            junk.push_back(Detected{c, ratio});
            detections.push_back(JunkClusterDetection{
                c, members[c].size(), intra[c], global, ratio,
                *reason == JunkReason::PhantomMisassignment ? std::optional<float>(fraction) : std::nullopt, reason});
        }
    }

    if (min_k) {
        std::size_t active = 0;
        for (std::size_t c = 0; c < k; ++c) {
            const bool is_junk = std::any_of(junk.begin(), junk.end(), [&](const Detected& d) { return d.cluster == c; });
            if (!members[c].empty() && !is_junk)
                ++active;
        }
        // With a floor of 4, 2 active clusters and 3 junk ones, 2 are needed, so 1 may be
        // dissolved and 2 are kept.
        if (*min_k > active) {
            const std::size_t need = *min_k - active;
            // The comparison comes first because the unsigned subtraction would wrap when the
            // floor exceeds all the clusters there are.
            const std::size_t allowed = need > junk.size() ? 0 : junk.size() - need;
            const std::size_t kept = junk.size() - allowed;
            if (kept > 0) {
                log("[DIAR-7] min_k={}: keeping {} of {} junk clusters to maintain floor", *min_k, kept, junk.size());
                // Lowest ratio first, so the cut below spares the most coherent suspects; on equal
                // ratios the lower id is dissolved first.
                std::stable_sort(junk.begin(), junk.end(),
                                 [](const Detected& a, const Detected& b) { return total_order_less(a.ratio, b.ratio); });
                junk.resize(allowed);
                std::erase_if(detections, [&](const JunkClusterDetection& d) {
                    return std::none_of(junk.begin(), junk.end(),
                                        [&](const Detected& j) { return j.cluster == d.cluster_id; });
                });
            }
        }
    }

    if (junk.empty()) {
        log("[Diarization] No junk clusters detected (threshold ratio={:.2f})", junk_ratio);
        diagnostics.junk_cluster_dissolve = JunkDissolveRecord{};
        return labels;
    }

    std::set<std::size_t> dissolved;
    for (const Detected& d : junk)
        dissolved.insert(d.cluster);
    const float silhouette_before = centroid_silhouette(embeddings, labels, k);
    // Built before any label changes, so segments already moved do not shift the centroids that
    // later ones are compared with.
    const UnitCentroids targets =
        unit_centroids(embeddings, labels, k, [&](std::size_t l) { return !dissolved.contains(l); });
    const Labels original = labels;

    std::vector<JunkReassignment> reassignments;
    // Reads the labels as they change: a segment already moved counts as a neighbour under its new
    // id. In 0 1 1 2 with 1 dissolved, if the first 1 goes to 2, the second sees 2 on both sides
    // and follows.
    const auto neighbour = [&](std::size_t index, bool later) -> std::optional<std::size_t> {
        if (later) {
            for (std::size_t j = index + 1; j < labels.size(); ++j)
                if (!dissolved.contains(labels[j]))
                    return labels[j];
        } else {
            // Steps from index - 1 down to 0 and does nothing for index 0, with no unsigned wrap.
            for (std::size_t j = index; j-- > 0;)
                if (!dissolved.contains(labels[j]))
                    return labels[j];
        }
        return std::nullopt;
    };
    for (const Detected& d : junk) {
        for (std::size_t i : members[d.cluster]) {
            const std::optional<std::size_t> prev = neighbour(i, false);
            const std::optional<std::size_t> next = neighbour(i, true);
            std::size_t to = 0;
            ReassignMethod method = ReassignMethod::CentroidFallback;
            if (prev && next && *prev == *next) {
                to = *prev;
                method = ReassignMethod::TemporalSame;
            } else if (prev && next) {
                // The choice is among all surviving clusters, so a third one can beat both
                // neighbours. Only agreement with the earlier neighbour is recorded as a tiebreak.
                to = nearest_non_junk_centroid(embeddings[i], targets, dissolved);
                method = to == *prev ? ReassignMethod::TemporalTiebreak : ReassignMethod::CentroidFallback;
            } else if (prev) {
                to = *prev;
                method = ReassignMethod::TemporalTiebreak;
            } else if (next) {
                to = *next;
                method = ReassignMethod::TemporalTiebreak;
            } else {
                to = nearest_non_junk_centroid(embeddings[i], targets, dissolved);
            }
            reassignments.push_back(JunkReassignment{i, d.cluster, to, method});
            labels[i] = to;
        }
    }

    const float silhouette_after = centroid_silhouette(embeddings, labels, k);
    const float drop = silhouette_before - silhouette_after;
    // A rise gives a negative drop and passes. If only one populated cluster is left, the score
    // after is 0, so the move stands only when the score before was at most 0.05.
    const bool rollback = drop > max_silhouette_drop;
    if (rollback) {
        log("[Diarization] Junk dissolve ROLLBACK: silhouette dropped {:.4f} (before={:.4f}, after={:.4f}, "
            "max_drop={:.4f})",
            drop, silhouette_before, silhouette_after, max_silhouette_drop);
        labels = original;
        reassignments.clear();
    } else {
        log("[Diarization] Junk dissolve accepted: {} segments reassigned from {} junk cluster(s), sil {:.4f} → {:.4f}",
            reassignments.size(), junk.size(), silhouette_before, silhouette_after);
    }
    // Detections stay in the record even after a rollback. Their cluster ids, like those of the
    // reassignments, are the ones from before the renumbering below.
    diagnostics.junk_cluster_dissolve =
        JunkDissolveRecord{std::move(detections), std::move(reassignments), rollback, silhouette_before, silhouette_after};
    compact_labels(labels);
    return labels;
}

} // namespace scribolant::diarization
