/*
 * Tries to raise the speaker count of a finished clustering one at a time, for as long as some
 * cluster looks too spread out to be one voice. Each pass measures the spread of the clusters,
 * picks the widest, and when it stands out has the Reclusterer cluster the rows afresh with one
 * more group. The candidate then has to pass tests of cluster size, centroid distance and overall
 * silhouette. An accepted candidate replaces the labels and the count together and feeds the next
 * pass, while the first refusal ends the run with the labels held so far.
 */
#include "diarization/clustering/detail/pass_support.h"
#include "diarization/clustering/embedding_kmeans.h"
#include "diarization/clustering/refinement_passes.h"

#include <algorithm>
#include <limits>

namespace scribolant::diarization {

namespace {

using detail::Labels;
using detail::log;

constexpr float spread_threshold = 0.6f;
// A cluster whose lines lie on average twice as far apart as those of the
// typical other cluster holds more than one voice, however alike two voices
// make its absolute spread (two similar voices merged in a long meeting stay
// well under 0.6); the re-clustering's tests still decide.
constexpr float relative_spread = 2.0f;
// A pass adds at most one cluster, so a call can raise the count by no more than four.
constexpr std::size_t max_passes = 4;
// Up to 1000 rows the eigenvectors come from the full matrix; from 1001 rows on they come from a
// subsample drawn with the size below, and the other rows get their labels by extension.
constexpr std::size_t eigen_subsample_above = 1000;
constexpr std::size_t eigen_subsample_size = 800;
constexpr std::uint64_t kmeans_seed = 43;
// These limits are compared with different measures: the first with the silhouette of the
// subsample rows, the two override limits with undersized clusters, the phantom limit with the
// closest pair of centroids, and the tolerance with the silhouette over all rows.
constexpr float subsample_silhouette_floor = -0.1f;
constexpr float override_silhouette = 0.15f;
constexpr float override_separation = 0.1f;
constexpr float phantom_separation = 0.1f;
constexpr float silhouette_tolerance = 0.02f;
constexpr float largest_float = std::numeric_limits<float>::max();

// Mean of max(0, 1 - S[i][j]) over the member pairs, summed in double
// precision; 0 for fewer than two members.
float cluster_spread(const FloatMatrix& similarity, const std::vector<std::size_t>& members)
{
    // A lone line has no pair to measure; returning here also keeps the pair count below from
    // being a zero divisor.
    if (members.size() < 2)
        return 0.0f;
    double sum = 0.0;
    std::size_t pairs = 0;
    for (std::size_t a = 0; a < members.size(); ++a) {
        for (std::size_t b = a + 1; b < members.size(); ++b) {
            const float distance = 1.0f - similarity(static_cast<Eigen::Index>(members[a]),
                                                     static_cast<Eigen::Index>(members[b]));
            // Rounding can lift the similarity of two equal lines slightly above 1; the clip keeps
            // such a pair from lowering the sum.
            sum += static_cast<double>(std::max(0.0f, distance));
            ++pairs;
        }
    }
    return static_cast<float>(sum / static_cast<double>(pairs));
}

// 1 - dot product over the shorter vector: the cosine distance of two unit
// centroids.
float centroid_separation(const std::vector<float>& a, const std::vector<float>& b)
{
    float dot = 0.0f;
    // Stopping at the shorter length keeps both reads in range; an empty vector gives a dot
    // product of 0 and so a separation of 1.
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        dot += a[i] * b[i];
    return 1.0f - dot;
}

// The two figures are the smallest found among the undersized clusters, or 0 when none gave a
// value. The reason stays empty when the override passes.
struct OverrideResult {
    bool passed = false;
    float silhouette = 0.0f;
    float separation = 0.0f;
    std::string reason;
};

// The exception for small but clean clusters: every cluster below the size
// minimum must have a centroid silhouette of at least 0.15 and lie at least
// 0.1 from every other centroid.
OverrideResult silhouette_override(std::span<const Embedding> rows, const Labels& labels, std::size_t k,
                                   const std::vector<std::size_t>& sizes, std::size_t min_size)
{
    const ClusterCentroids centroids = compute_cluster_centroids(rows, labels, k);
    // The largest float marks "nothing measured yet" and is turned into 0 before it reaches the
    // result.
    float smallest_silhouette = largest_float;
    float smallest_separation = largest_float;
    bool failed = false;
    std::string reason;
    for (std::size_t c = 0; c < k; ++c) {
        // Clusters that meet the minimum are not judged here. Skipping empty ones also keeps the
        // division by sizes[c] below away from zero.
        if (sizes[c] == 0 || sizes[c] >= min_size)
            continue;
        float sum = 0.0f;
        for (std::size_t m : cluster_member_indices(labels, c)) {
            // A silhouette measured against centroids instead of against all other lines: a is the
            // distance to the line's own centroid, b the distance to the nearest other centroid
            // that has members.
            const float a = 1.0f - cosine_similarity(rows[m], centroids.centroids[c]);
            std::optional<float> b;
            for (std::size_t d = 0; d < k; ++d) {
                if (d == c || !centroids.has_members[d])
                    continue;
                const float distance = 1.0f - cosine_similarity(rows[m], centroids.centroids[d]);
                if (!b || distance < *b)
                    b = distance;
            }
            // With no other centroid to compare with, the distance counts as 1, that of unrelated
            // directions.
            const float nearest = b.value_or(1.0f);
            // The score runs from -1 to 1. With a = 0.2 and nearest = 0.5 it is 1 - 0.4 = 0.6;
            // swapped, it is 0.4 - 1 = -0.6. Equal distances stay at 0, which also avoids dividing
            // 0 by 0.
            float s = 0.0f;
            if (a < nearest)
                s = 1.0f - a / nearest;
            else if (nearest < a)
                s = nearest / a - 1.0f;
            sum += s;
        }
        const float silhouette = sum / static_cast<float>(sizes[c]);

        // Without another populated cluster this keeps the largest float and so passes the
        // separation test.
        float separation = largest_float;
        for (std::size_t d = 0; d < k; ++d) {
            if (d != c && centroids.has_members[d])
                separation = std::min(separation, centroid_separation(centroids.centroids[c], centroids.centroids[d]));
        }

        // Written as a negated comparison so that a NaN counts as a failure; a plain "less than"
        // would let it through.
        const bool silhouette_fails = !(silhouette >= override_silhouette);
        const bool separation_fails = !(separation >= override_separation);
        if (silhouette_fails && separation_fails)
            reason = fmt::format("cluster {} sil={:.3f}<{:.3f} AND sep={:.3f}<{:.3f}", c, silhouette,
                                 override_silhouette, separation, override_separation);
        else if (silhouette_fails)
            reason = fmt::format("cluster {} sil={:.3f}<{:.3f}", c, silhouette, override_silhouette);
        else if (separation_fails)
            reason = fmt::format("cluster {} sep={:.3f}<{:.3f}", c, separation, override_separation);
        // The loop goes on after a failure so that the minima cover every undersized cluster; the
        // reason that survives is that of the last one to fail.
        failed = failed || silhouette_fails || separation_fails;
        if (silhouette < smallest_silhouette)
            smallest_silhouette = silhouette;
        if (separation < smallest_separation)
            smallest_separation = separation;
    }
    OverrideResult result;
    result.passed = !failed;
    result.silhouette = smallest_silhouette == largest_float ? 0.0f : smallest_silhouette;
    result.separation = smallest_separation == largest_float ? 0.0f : smallest_separation;
    result.reason = std::move(reason);
    return result;
}

// The spectral re-clustering of every pass, with what stays the same between
// passes (the Laplacian's affinity, the subsample) computed once.
class Reclusterer {
public:
    // The rows and the input are held by view and by reference, so both must outlive this object.
    Reclusterer(std::span<const Embedding> rows, const SplitValidationInput& input) : m_rows(rows), m_input(input) {}

    // Labels with exactly k distinct ids, or nothing.
    std::optional<Labels> recluster(std::size_t k)
    {
        // The full matrix is affordable here. k-means may leave a group without lines, and such a
        // result is refused because the caller counts on k populated clusters.
        if (m_rows.size() <= eigen_subsample_above) {
            std::optional<Labels> labels = spectral(m_input.positive_similarity, k);
            if (!labels || detail::distinct_labels(*labels) < k)
                return std::nullopt;
            return labels;
        }
        // The indices, rows and submatrix are built together on first use, so filled indices mean
        // that the other two are ready as well. They do not depend on k and serve later passes
        // unchanged.
        if (m_indices.empty()) {
            m_indices = stratified_subsample(m_rows, eigen_subsample_size);
            m_subsample_rows = detail::rows_at(m_rows, m_indices);
            m_subsample_similarity = submatrix(m_input.positive_similarity, m_indices);
        }
        const std::optional<Labels> subsample_labels = spectral(m_subsample_similarity, k);
        if (!subsample_labels)
            return std::nullopt;
        // A grouping this poor on the subsample is dropped before its labels are spread over all
        // rows.
        if (embedding_silhouette(m_subsample_rows, *subsample_labels) < subsample_silhouette_floor)
            return std::nullopt;
        // The distinct ids are counted after the extension because the labels of the full set are
        // what the caller receives.
        Labels labels = detail::extend_to_all_rows(m_rows, m_indices, m_subsample_rows, *subsample_labels, k);
        if (detail::distinct_labels(labels) < k)
            return std::nullopt;
        return labels;
    }

private:
    std::optional<Labels> spectral(const FloatMatrix& positive, std::size_t k)
    {
        const BottomKEigen eigen = detail::laplacian_bottom_k(positive, m_input.p, k);
        // k clusters need at least k rows and k eigenvectors; a decomposition that delivered fewer
        // cannot be clustered into k groups.
        if (static_cast<std::size_t>(eigen.eigenvectors.rows()) < k ||
            static_cast<std::size_t>(eigen.eigenvectors.cols()) < k)
            return std::nullopt;
        return detail::spectral_kmeans(eigen.eigenvectors, k, kmeans_seed);
    }

    std::span<const Embedding> m_rows;
    const SplitValidationInput& m_input;
    std::vector<std::size_t> m_indices;
    std::vector<Embedding> m_subsample_rows;
    FloatMatrix m_subsample_similarity;
};

std::string spreads_text(const std::vector<float>& spreads)
{
    std::string text;
    for (std::size_t i = 0; i < spreads.size(); ++i)
        text += fmt::format("{}{:.2f}", i == 0 ? "" : ", ", spreads[i]);
    return text;
}

} // namespace

// The labels must use ids below input.k, since spreads are gathered for those ids alone. They are
// taken by value and replaced only by an accepted candidate, so each return hands back the last
// accepted labelling.
ClusterLabels validate_splits(std::span<const Embedding> rows, ClusterLabels labels,
                              const SplitValidationInput& input, ClusteringDiagnostics* diagnostics)
{
    const std::size_t n = labels.size();
    // The labels' indices are used below to read the rows and both matrices, so the sizes are
    // checked before any of that happens.
    detail::require_same_count(rows.size(), n, "validate_splits");
    detail::require_square_at_least(input.similarity, n, "validate_splits");
    detail::require_square_at_least(input.positive_similarity, n, "validate_splits");

    const FloatMatrix& similarity = input.similarity;
    std::size_t k = input.k;
    // Made outside the loop so that its subsample is kept from one pass to the next.
    Reclusterer reclusterer(rows, input);

    for (std::size_t pass = 0; pass < max_passes; ++pass) {
        std::vector<float> spreads(k);
        for (std::size_t c = 0; c < k; ++c)
            spreads[c] = cluster_spread(similarity, cluster_member_indices(labels, c));
        float worst_spread = 0.0f;
        std::size_t worst_cluster = 0;
        for (std::size_t c = 0; c < k; ++c) {
            // Ties go to the higher id, as "not less" also holds for equal values: spreads 0.4,
            // 0.7, 0.7 pick cluster 2. The test on c lets the first spread in unconditionally.
            if (c == 0 || !total_order_less(spreads[c], worst_spread)) {
                worst_spread = spreads[c];
                worst_cluster = c;
            }
        }
        log("[Split-validation] Cluster k={}: spreads [{}] → worst={:.3f} (cluster {})", k, spreads_text(spreads),
            worst_spread, worst_cluster);

        SplitValidationRecord record;
        record.iteration = pass;
        record.worst_cluster = worst_cluster;
        record.worst_spread = worst_spread;
        record.spread_threshold = spread_threshold;
        record.min_split_cluster_size = input.min_split_size;
        // The record is captured by reference and copied when pushed, so the fields a given
        // outcome reports must be set before this is called.
        const auto append = [&](SplitOutcome outcome) {
            record.outcome = outcome;
            if (diagnostics != nullptr)
                diagnostics->split_validations.push_back(record);
        };

        std::vector<float> others;
        for (std::size_t c = 0; c < k; ++c)
            if (c != worst_cluster)
                others.push_back(spreads[c]);
        std::sort(others.begin(), others.end(), [](float a, float b) { return total_order_less(a, b); });
        // The upper median of the other spreads, which one odd cluster hardly moves. For spreads
        // 0.1, 0.2 and 0.5 the others are 0.1 and 0.2, the typical one is 0.2, and 0.5 >= 2 x 0.2
        // calls for a try although it is below 0.6. When the typical spread is 0, as with mostly
        // single-line clusters, the relative test holds for whatever the worst is.
        const float typical = others.empty() ? 0.0f : others[others.size() / 2];
        const bool wide_beside_others = !others.empty() && worst_spread >= relative_spread * typical;
        // A single cluster has no others to be compared with, so for it the absolute threshold
        // decides alone.
        if (worst_spread < spread_threshold && !wide_beside_others) {
            log("[Split-validation] All clusters homogeneous (worst {:.3f} < {:.3f}), no split needed", worst_spread,
                spread_threshold);
            record.tried_k = k;
            append(SplitOutcome::NoSplitNeeded);
            return labels;
        }
        const std::size_t next_k = k + 1;
        record.tried_k = next_k;
        // Checked before the re-clustering, so no eigenvectors are computed for a count that could
        // not be accepted.
        if (next_k > input.max_speakers) {
            log("[Split-validation] Would try k={} but max_speakers={}, stopping", next_k, input.max_speakers);
            append(SplitOutcome::RejectedMaxSpeakers);
            return labels;
        }
        if (worst_spread >= spread_threshold)
            log("[Split-validation] Iteration {}: worst spread {:.3f} >= {:.3f}, trying k={}", pass + 1, worst_spread,
                spread_threshold, next_k);
        else
            log("[Split-validation] Iteration {}: worst spread {:.3f} >= {:.0f} x the typical {:.3f}, trying k={}",
                pass + 1, worst_spread, relative_spread, typical, next_k);

        const float silhouette_before = silhouette_score(similarity, labels, n);
        // All rows are clustered anew; the worst cluster only prompted the try and is not itself
        // cut in two. The candidate's ids therefore need not match the current ones, and the tests
        // below look at all its clusters.
        std::optional<Labels> candidate = reclusterer.recluster(next_k);
        if (!candidate) {
            log("[Split-validation] Re-clustering with k={} failed, keeping k={}", next_k, k);
            return labels;
        }
        record.silhouette_before = silhouette_before;

        const std::vector<std::size_t> sizes = detail::member_counts(*candidate, next_k);
        const std::size_t smallest = *std::min_element(sizes.begin(), sizes.end());
        record.smallest_new_cluster_size = smallest;

        // A sufficient size leads on to the centroid and silhouette tests below. The other branch
        // does not reach them: it either accepts through the override or returns.
        if (smallest >= input.min_split_size) {
            log("[Split-validation] k+1={}: smallest cluster has {} segments (min={}), size OK", next_k, smallest,
                input.min_split_size);
        } else {
            OverrideResult override_result;
            // A lone line is its own centroid, so its distance to it is about 0 and its silhouette
            // would say nothing about a real voice.
            if (smallest < 2) {
                log("[Split-validation] k+1={}: smallest={} < 2, no silhouette override possible", next_k, smallest);
                override_result.reason = "smallest<2";
            } else {
                override_result = silhouette_override(rows, *candidate, next_k, sizes, input.min_split_size);
                if (override_result.passed) {
                    log("[Split-validation] k+1={}: smallest={} < min={}, but silhouette override PASSED (sil={:.3f}, "
                        "sep={:.3f})",
                        next_k, smallest, input.min_split_size, override_result.silhouette,
                        override_result.separation);
                    log("[Split-validation] Accepted k={} via silhouette override (sil={:.3f}, sep={:.3f})", next_k,
                        override_result.silhouette, override_result.separation);
                    // Measured for the record only; a candidate accepted through the override is
                    // not held to the silhouette tolerance.
                    record.silhouette_after = silhouette_score(similarity, *candidate, n);
                    record.silhouette_override_attempted = true;
                    record.small_cluster_silhouette = override_result.silhouette;
                    record.small_cluster_centroid_separation = override_result.separation;
                    append(SplitOutcome::AcceptedSilhouetteOverride);
                    labels = std::move(*candidate);
                    k = next_k;
                    continue;
                }
                log("[Split-validation] k+1={}: smallest={} < min={}, silhouette override FAILED (sil={:.3f}, "
                    "sep={:.3f}, reason: {})",
                    next_k, smallest, input.min_split_size, override_result.silhouette, override_result.separation,
                    override_result.reason);
            }
            log("[Split-validation] k+1={}: smallest cluster has {} segments (min={}), REJECTED (too small)", next_k,
                smallest, input.min_split_size);
            // Tells a failed override from one that was not tried; in the latter case both figures
            // below are 0.
            record.silhouette_override_attempted = smallest >= 2;
            record.small_cluster_silhouette = override_result.silhouette;
            record.small_cluster_centroid_separation = override_result.separation;
            record.override_rejected_reason = override_result.reason;
            append(SplitOutcome::RejectedTooSmall);
            return labels;
        }

        // Looks for the closest pair among all clusters, since a voice cut in two can show up
        // under any two ids. A separation below 0.1 means that the centroids have a dot product
        // above 0.9.
        const ClusterCentroids centroids = compute_cluster_centroids(rows, *candidate, next_k);
        float closest = largest_float;
        for (std::size_t c = 0; c < next_k; ++c) {
            for (std::size_t d = c + 1; d < next_k; ++d) {
                if (centroids.has_members[c] && centroids.has_members[d])
                    closest = std::min(closest, centroid_separation(centroids.centroids[c], centroids.centroids[d]));
            }
        }
        if (closest < phantom_separation) {
            log("[Split-validation] k+1={}: centroids too close (< {:.3f}), REJECTED (phantom cluster)", next_k,
                phantom_separation);
            append(SplitOutcome::RejectedCentroidSeparation);
            return labels;
        }

        const float silhouette_after = silhouette_score(similarity, *candidate, n);
        record.silhouette_after = silhouette_after;
        log("[Split-validation] Silhouette: k={} → {:.3f}, k={} → {:.3f}", k, silhouette_before, next_k,
            silhouette_after);
        // A small loss is tolerated: from 0.30 before, 0.29 passes and 0.27 is refused. The
        // negated form refuses a NaN too.
        if (!(silhouette_after >= silhouette_before + (-silhouette_tolerance))) {
            log("[Split-validation] Rejected k={} (sil {:.3f} < {:.3f} - 0.02), keeping k={}", next_k,
                silhouette_after, silhouette_before, k);
            append(SplitOutcome::RejectedSilhouette);
            return labels;
        }
        log("[Split-validation] Accepted k={} (sil {:.3f} >= {:.3f} - 0.02)", next_k, silhouette_after,
            silhouette_before);
        append(SplitOutcome::Accepted);
        // Labels and count must change together, because the next pass sizes its spreads by k and
        // reads the members from the labels.
        labels = std::move(*candidate);
        k = next_k;
    }
    // Reached when the last permitted pass also accepted its candidate; the result is returned
    // without measuring its spreads again.
    return labels;
}

} // namespace scribolant::diarization
