/*
 * Lowers the number of clusters by giving the lines of one cluster the label of another, in four
 * independent passes that differ in how they pick the pair. They share one shape: count members,
 * choose a cluster or pair, relabel, and start again from fresh counts, until nothing qualifies. A
 * round that merges nothing must either end the loop or put its cluster in a set of exempt ones,
 * or the same choice would come up for ever. Merged ids stay behind as empty clusters, which the
 * loops skip; small_cluster_merges returns with such gaps, while the other passes close them with
 * compact_labels.
 */
#include "diarization/clustering/detail/pass_support.h"
#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/clustering/refinement_passes.h"

#include <algorithm>
#include <limits>
#include <set>
#include <tuple>

namespace scribolant::diarization {

namespace {

using detail::Labels;
using detail::log;

constexpr std::size_t smallest_small_threshold = 3;
// When two clusters remain, joining them would leave a single speaker, so it takes at least this
// much similarity.
constexpr float two_to_one_similarity = 0.5f;
// A speaker of a few lines of their own: the fewest lines a small cluster
// needs to be kept apart from a cluster as unlike it as two voices are.
constexpr std::size_t smallest_voice_lines = 2;
// Below this similarity to its nearest cluster, a small coherent cluster is
// another voice; lines of one voice stay well above it.
constexpr float unlike_voices_similarity = 0.1f;
// A small cluster whose mean silhouette lies above this keeps its own label.
constexpr float protected_silhouette = 0.15f;
// Floor for merge_depleted_clusters when the caller gives no min_k.
constexpr std::size_t default_min_clusters = 2;
// Marks that no other cluster with members was found.
constexpr float largest_float = std::numeric_limits<float>::max();
// The middle half of the way from one cluster's centre to another's.
constexpr double middle_from = 0.25;
constexpr double middle_to = 0.75;
// One line in the middle may be a stray; a voice filling the way puts more.
constexpr std::size_t fewest_middle_lines = 2;

// Mean S[i][j] over i in a (outer) and j in b (inner), summed in single
// precision.
float cross_similarity(const FloatMatrix& similarity, const std::vector<std::size_t>& a,
                       const std::vector<std::size_t>& b)
{
    float sum = 0.0f;
    for (std::size_t i : a)
        for (std::size_t j : b)
            sum += similarity(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j));
    // Both lists must have members, or this divides zero by zero.
    return sum / static_cast<float>(a.size() * b.size());
}

// Mean S[i][j] over the pairs i < j of the members.
float within_similarity(const FloatMatrix& similarity, const std::vector<std::size_t>& members)
{
    float sum = 0.0f;
    std::size_t pairs = 0;
    for (std::size_t a = 0; a < members.size(); ++a)
        for (std::size_t b = a + 1; b < members.size(); ++b) {
            sum += similarity(static_cast<Eigen::Index>(members[a]), static_cast<Eigen::Index>(members[b]));
            ++pairs;
        }
    // A single line has no pairs and counts as wholly alike, so callers must check the size before
    // reading this as coherence.
    return pairs == 0 ? 1.0f : sum / static_cast<float>(pairs);
}

// How alike two distinct voices of this meeting are: the highest
// cross-cluster similarity between two clusters that are not small. Absent
// when fewer than two clusters reach the threshold.
std::optional<float> distinct_voices_similarity(const FloatMatrix& similarity, const Labels& labels,
                                                const std::vector<std::size_t>& counts, std::size_t threshold)
{
    // The cluster under judgement is below the threshold itself, so it never takes part in this
    // measure.
    std::vector<std::vector<std::size_t>> large;
    for (std::size_t c = 0; c < counts.size(); ++c) {
        if (counts[c] >= threshold)
            large.push_back(cluster_member_indices(labels, c));
    }
    std::optional<float> highest;
    for (std::size_t a = 0; a < large.size(); ++a)
        for (std::size_t b = a + 1; b < large.size(); ++b) {
            const float s = cross_similarity(similarity, large[a], large[b]);
            if (!highest || s > *highest)
                highest = s;
        }
    return highest;
}

// Mean silhouette of cluster c's members against plain (not normalised)
// centroids of every cluster with members.
float depleted_silhouette(std::span<const Embedding> embeddings, const Labels& labels, std::size_t k, std::size_t c,
                          const std::vector<std::size_t>& counts)
{
    const std::size_t dimension = embeddings[0].size();
    std::vector<std::vector<float>> centroids(k, std::vector<float>(dimension, 0.0f));
    for (std::size_t i = 0; i < labels.size(); ++i) {
        // Labels outside the k clusters have no centroid to add to.
        if (labels[i] >= k)
            continue;
        for (std::size_t d = 0; d < dimension; ++d)
            centroids[labels[i]][d] += embeddings[i][d];
    }
    for (std::size_t id = 0; id < k; ++id) {
        if (counts[id] == 0)
            continue;
        for (float& v : centroids[id])
            v /= static_cast<float>(counts[id]);
    }

    float sum = 0.0f;
    for (std::size_t i : cluster_member_indices(labels, c)) {
        // The distance to the own centre, which includes the line itself, is compared with the
        // distance to the nearest other centre.
        const float a = 1.0f - cosine_similarity(embeddings[i], centroids[c]);
        float b = largest_float;
        for (std::size_t d = 0; d < k; ++d) {
            if (d != c && counts[d] > 0)
                b = std::min(b, 1.0f - cosine_similarity(embeddings[i], centroids[d]));
        }
        // With no other cluster to compare with, a distance of 1 stands in.
        if (b == largest_float)
            b = 1.0f;
        // The result runs from -1 to 1 for distances that are not negative: a = 0.2 and b = 0.8
        // add 0.75, the reverse adds -0.75, and equal distances add nothing.
        if (b > a)
            sum += 1.0f - a / b;
        else if (a > b)
            sum += b / a - 1.0f;
    }
    return sum / static_cast<float>(counts[c]);
}

} // namespace

// Takes the smallest cluster in each round and moves it whole into the cluster it resembles most,
// unless it looks like a voice of its own. Labels may have gaps afterwards.
ClusterLabels small_cluster_merges(ClusterLabels labels, const FloatMatrix& similarity,
                                   ClusteringDiagnostics* diagnostics, std::optional<std::size_t> min_k)
{
    const std::size_t n = labels.size();
    if (n < 4 || std::all_of(labels.begin(), labels.end(), [](std::size_t l) { return l == 0; }))
        return labels;
    detail::require_square_at_least(similarity, n, "small_cluster_merges");

    const std::size_t initial_k = detail::label_count(labels);
    const std::size_t average = n / initial_k;
    // Set once, so it does not grow as clusters disappear. 100 lines in 5 clusters average 20 and
    // give 5; 40 lines in 4 clusters average 10, whose quarter is 2, so the minimum of 3 applies.
    const std::size_t threshold = std::max(smallest_small_threshold, average / 4);
    log("[Clustering] Small cluster threshold: {} segments (expected avg: {}, k={})", threshold, average, initial_k);

    // These clusters are no longer offered for merging but still count as active, and a smaller
    // cluster may still be merged into them.
    std::set<std::size_t> kept_apart;
    while (true) {
        const std::vector<std::size_t> counts = detail::member_counts(labels, detail::label_count(labels));
        std::size_t active = 0;
        std::optional<std::size_t> smallest;
        for (std::size_t c = 0; c < counts.size(); ++c) {
            if (counts[c] == 0)
                continue;
            ++active;
            if (kept_apart.contains(c))
                continue;
            // On equal sizes the lower id goes first.
            if (!smallest || counts[c] < counts[*smallest])
                smallest = c;
        }
        if (active < 2 || !smallest)
            break;
        if (min_k && active <= *min_k) {
            log("[Clustering] min_k={}: stopping small_cluster_merges at {} active clusters", *min_k, active);
            break;
        }
        // If the smallest remaining cluster is large enough, so are the others not yet kept apart.
        if (counts[*smallest] >= threshold)
            break;

        const std::vector<std::size_t> small_members = cluster_member_indices(labels, *smallest);
        // NaN never compares greater, so such similarities cannot become the target.
        float best = std::numeric_limits<float>::lowest();
        std::optional<std::size_t> target;
        for (std::size_t c = 0; c < counts.size(); ++c) {
            if (c == *smallest || counts[c] == 0)
                continue;
            const float s = cross_similarity(similarity, small_members, cluster_member_indices(labels, c));
            if (s > best) {
                best = s;
                target = c;
            }
        }
        if (!target)
            break;  // every similarity was NaN: no cluster is nearer than another
        if (active == 2 && best < two_to_one_similarity) {
            log("[Clustering] Refusing 2→1 merge: cross-cluster sim {:.3f} < 0.5 threshold", best);
            break;
        }
        // The lines must resemble one another more than they resemble the nearest cluster. The
        // size test comes first because a single line would score 1.0 and seem coherent.
        const bool coherent_voice =
            counts[*smallest] >= smallest_voice_lines && within_similarity(similarity, small_members) > best;
        // Measured again in each round, since merges change the large clusters. If the two most
        // alike large clusters stand at 0.32, a coherent small cluster whose best match is 0.25
        // stays; were they at 0.20, it would go on to the next test and be merged, as 0.25 is not
        // below 0.1 either.
        if (const std::optional<float> apart = distinct_voices_similarity(similarity, labels, counts, threshold);
            coherent_voice && apart && best <= *apart) {
            log("[Clustering] Keeping small cluster {} ({} segments) apart: sim {:.3f} to cluster {} is no closer "
                "than distinct clusters ({:.3f})",
                *smallest, counts[*smallest], best, *target, *apart);
            kept_apart.insert(*smallest);
            continue;
        }
        if (coherent_voice && best < unlike_voices_similarity) {
            // The voices found may all be far apart, but a few lines this
            // unlike every other cluster are a voice of their own (a quiet
            // participant of a meeting one person leads), not a stray piece.
            log("[Clustering] Keeping small cluster {} ({} segments) apart: sim {:.3f} to cluster {} is below {:.3f}, "
                "as unlike as two voices",
                *smallest, counts[*smallest], best, *target, unlike_voices_similarity);
            kept_apart.insert(*smallest);
            continue;
        }
        log("[Clustering] Merging small cluster {} ({} segments) into cluster {} (sim: {:.3f})", *smallest,
            counts[*smallest], *target, best);
        if (diagnostics != nullptr)
            diagnostics->small_cluster_merges.push_back(
                ClusterMergeRecord{*smallest, *target, counts[*smallest], best});
        // small_members was collected before the change, so relabelling does not disturb the list
        // being walked.
        for (std::size_t i : small_members)
            labels[i] = *target;
    }
    return labels;
}

// Joins the two most similar centroids until at most count clusters are left, however unlike they
// are. A count of 0 is treated as 1.
ClusterLabels merge_closest_clusters(std::span<const Embedding> embeddings, ClusterLabels labels,
                                     std::size_t count)
{
    detail::require_same_count(embeddings.size(), labels.size(), "merge_closest_clusters");
    // Stays the same through the loop, so ids and the arrays indexed by them remain valid while
    // clusters empty.
    const std::size_t k = detail::label_count(labels);
    bool merged = false;
    while (true) {
        const std::vector<std::size_t> counts = detail::member_counts(labels, k);
        const auto active =
            static_cast<std::size_t>(std::count_if(counts.begin(), counts.end(), [](std::size_t x) { return x > 0; }));
        if (active <= std::max<std::size_t>(count, 1))
            break;
        // Centroids are computed again because the last merge moved one of them.
        const ClusterCentroids centroids = compute_cluster_centroids(embeddings, labels, k);
        std::optional<std::pair<std::size_t, std::size_t>> pair;
        float best = -std::numeric_limits<float>::infinity();
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = a + 1; b < k; ++b) {
                if (!centroids.has_members[a] || !centroids.has_members[b])
                    continue;
                const float s = cosine_similarity(centroids.centroids[a], centroids.centroids[b]);
                // The first pair is taken even if its similarity is NaN. At least two clusters
                // have members here, so a pair is always there to merge and the loop moves on.
                if (!pair || s > best) {
                    best = s;
                    pair = std::make_pair(a, b);
                }
            }
        // The larger cluster keeps its id, and on equal sizes the lower id stays. Sizes 5 and 12
        // for ids 0 and 1 make 1 the one to keep.
        const auto [keep, gone] = counts[pair->second] > counts[pair->first] ? std::make_pair(pair->second, pair->first)
                                                                              : *pair;
        log("[Clustering] {} speakers, at most {} present: merging cluster {} ({} segments) into cluster {} "
            "({} segments, centroid sim {:.3f})",
            active, count, gone, counts[gone], keep, counts[keep], best);
        for (std::size_t& label : labels)
            if (label == gone)
                label = keep;
        merged = true;
    }
    if (merged)
        compact_labels(labels);
    return labels;
}

// Projects the lines of both clusters onto the line through their centres and returns the share
// that falls in its middle half. Two separate voices gather at the ends; one voice cut in two
// fills the middle.
float middle_share(std::span<const Embedding> rows, std::span<const std::size_t> a, std::span<const std::size_t> b)
{
    if (a.empty() || b.empty())
        return 0.0f;
    // The first row sets the dimension. The loops below also stop at the end of a shorter row,
    // which then adds nothing for the dimensions it lacks.
    const std::size_t dim = rows[a.front()].size();
    const auto mean_of = [&](std::span<const std::size_t> members) {
        std::vector<double> mean(dim, 0.0);
        for (std::size_t i : members)
            for (std::size_t d = 0; d < dim && d < rows[i].size(); ++d)
                mean[d] += rows[i][d];
        for (double& x : mean)
            x /= static_cast<double>(members.size());
        return mean;
    };
    const std::vector<double> from = mean_of(a);
    const std::vector<double> to = mean_of(b);
    std::vector<double> axis(dim);
    double length = 0.0;
    for (std::size_t d = 0; d < dim; ++d) {
        axis[d] = to[d] - from[d];
        length += axis[d] * axis[d];
    }
    // Coinciding centres leave no direction to measure along and count as fully one voice. Written
    // as a negation so that a NaN length ends here too.
    if (!(length > 0.0))
        return 1.0f;
    std::size_t middle = 0;
    for (const auto members : {a, b})
        for (std::size_t i : members) {
            // After the division t is 0 at the centre of a and 1 at the centre of b. With centres
            // at 0 and 4, a line at 1.5 gives 0.375 and counts, while one at 0.5 gives 0.125 and
            // does not.
            double t = 0.0;
            for (std::size_t d = 0; d < dim && d < rows[i].size(); ++d)
                t += (rows[i][d] - from[d]) * axis[d];
            t /= length;
            if (t > middle_from && t < middle_to)
                ++middle;
        }
    if (middle < fewest_middle_lines)
        return 0.0f;
    // Three middle lines out of ten in both clusters together give 0.3.
    return static_cast<float>(middle) / static_cast<float>(a.size() + b.size());
}

// Merges the pair with the largest middle share first, as long as it reaches share. A share of 0
// or less would join everything, since even a middle share of 0 qualifies.
ClusterLabels join_one_voice_clusters(std::span<const Embedding> embeddings, ClusterLabels labels, float share)
{
    detail::require_same_count(embeddings.size(), labels.size(), "join_one_voice_clusters");
    const std::size_t k = detail::label_count(labels);
    bool merged = false;
    while (true) {
        // Rebuilt in each round, because a merge shifts the centre of the grown cluster and with
        // it the shares of its other pairs.
        std::vector<std::vector<std::size_t>> members(k);
        for (std::size_t i = 0; i < labels.size(); ++i)
            members[labels[i]].push_back(i);
        std::optional<std::tuple<std::size_t, std::size_t, float>> best;
        for (std::size_t a = 0; a < k; ++a)
            for (std::size_t b = a + 1; b < k; ++b) {
                if (members[a].empty() || members[b].empty())
                    continue;
                const float s = middle_share(embeddings, members[a], members[b]);
                // Only a strictly higher share replaces the best pair, so ties stay with the lower
                // ids.
                if (s >= share && (!best || s > std::get<2>(*best)))
                    best = std::make_tuple(a, b, s);
            }
        if (!best)
            break;
        const auto [a, b, s] = *best;
        // As in merge_closest_clusters, the larger side keeps its id and a tie goes to the lower
        // one.
        const auto [keep, gone] =
            members[b].size() > members[a].size() ? std::make_pair(b, a) : std::make_pair(a, b);
        log("[Clustering] Clusters {} ({} segments) and {} ({} segments) are one voice: {:.0f} % of their lines lie "
            "between their centres; merged",
            keep, members[keep].size(), gone, members[gone].size(), 100.0f * s);
        for (std::size_t i : members[gone])
            labels[i] = keep;
        merged = true;
    }
    if (merged)
        compact_labels(labels);
    return labels;
}

// Handles clusters that have fallen below min_size, lowest id first rather than smallest first.
// Unusable input returns the labels untouched instead of failing.
ClusterLabels merge_depleted_clusters(std::span<const Embedding> embeddings, ClusterLabels labels,
                                      std::size_t min_size, ClusteringDiagnostics& diagnostics,
                                      std::optional<std::size_t> min_k)
{
    if (labels.empty() || embeddings.empty())
        return labels;
    if (embeddings.size() != labels.size()) {
        log("[Diarization] Post-reclassification: embeddings.len()={} != labels.len()={}, skipping merge",
            embeddings.size(), labels.size());
        return labels;
    }
    const std::size_t k = detail::label_count(labels);
    if (k < 2)
        return labels;
    // The silhouette sums below index all embeddings by the dimension of the first, so a shorter
    // one would be read past its end.
    if (!detail::uniform_dimension(embeddings)) {
        log("[Diarization] Post-reclassification: skipping merge (non-uniform embedding dimension)");
        return labels;
    }
    const std::size_t min_clusters = min_k.value_or(default_min_clusters);

    // Clusters that passed the silhouette test. They are not judged again, even if a later merge
    // changes their surroundings.
    std::set<std::size_t> protected_ids;
    while (true) {
        const std::vector<std::size_t> counts = detail::member_counts(labels, k);
        std::optional<std::size_t> candidate;
        for (std::size_t c = 0; c < k; ++c) {
            if (counts[c] > 0 && counts[c] < min_size && !protected_ids.contains(c)) {
                candidate = c;
                break;
            }
        }
        if (!candidate) {
            log("[Diarization] Post-reclassification: all clusters ≥{} segments (or protected), no more merges",
                min_size);
            break;
        }
        const std::size_t c = *candidate;
        const auto active =
            static_cast<std::size_t>(std::count_if(counts.begin(), counts.end(), [](std::size_t x) { return x > 0; }));
        // No merge is allowed at the floor, and only a merge could lower the count, so looking at
        // further candidates would be pointless.
        if (active <= min_clusters) {
            log("[Diarization] Post-reclassification: cluster {} has {} segments but only {} active clusters "
                "(min_k={}), skipping merge",
                c, counts[c], active, min_clusters);
            break;
        }

        // A single line is its own centre, so its distance there is about 0 and its silhouette
        // would come out near 1; it is therefore left unprotected.
        if (counts[c] >= 2) {
            const float silhouette = depleted_silhouette(embeddings, labels, k, c, counts);
            if (silhouette > protected_silhouette) {
                log("[Diarization] Post-reclassification: cluster {} has {} segments (< {}) but silhouette {:.3f} > "
                    "{:.3f}, PROTECTED",
                    c, counts[c], min_size, silhouette, protected_silhouette);
                // A record with the same cluster as source and target means it was kept; its last
                // value is then the silhouette, not a similarity.
                diagnostics.depleted_cluster_merges.push_back(DepletedMergeRecord{c, c, counts[c], silhouette});
                protected_ids.insert(c);
                continue;
            }
        }

        const ClusterCentroids centroids = compute_cluster_centroids(embeddings, labels, k);
        float best = -std::numeric_limits<float>::infinity();
        std::optional<std::size_t> target;
        for (std::size_t d = 0; d < k; ++d) {
            if (d == c || !centroids.has_members[d])
                continue;
            // Compared by plain dot product, so the lengths of the centroids count as well as
            // their directions.
            float dot = 0.0f;
            for (std::size_t i = 0; i < centroids.centroids[c].size(); ++i)
                dot += centroids.centroids[c][i] * centroids.centroids[d][i];
            if (dot > best) {
                best = dot;
                target = d;
            }
        }
        // Happens when all the products are NaN or no other cluster has members. The same
        // candidate would return in the next round, so the loop has to end.
        if (!target)
            break;
        log("[Diarization] Post-reclassification: cluster {} has {} segments (min={}), merging with cluster {} "
            "(similarity={:.3f})",
            c, counts[c], min_size, *target, best);
        diagnostics.depleted_cluster_merges.push_back(DepletedMergeRecord{c, *target, counts[c], best});
        for (std::size_t& label : labels) {
            if (label == c)
                label = *target;
        }
    }
    // Runs even if nothing was merged, so gaps already in the incoming labels are closed too.
    compact_labels(labels);
    return labels;
}

} // namespace scribolant::diarization
