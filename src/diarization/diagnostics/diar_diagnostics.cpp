/*
 * Collects what a diarization run decided and turns it into a JSON report. The record functions
 * fill a collector during the run; build_report then derives distances and averages from the final
 * labels, the embeddings and the times, which are matched by segment index. report_value turns the
 * finished record into JSON, and write_diagnostics_report serialises that and hands it to the
 * writer. record_initial_labels has to run before the reclassification records, because it sizes
 * the lists they write to and an index outside them is ignored. Building a report leaves the
 * collector unchanged.
 */
#include "diarization/diagnostics/diar_diagnostics.h"

#include "common/diag.h"
#include "logger/logger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

namespace scribolant::diarization {

namespace {

void log(const std::string& message)
{
    logger::print_and_log("[DiarDiagnostics::build_report] " + message);
}

float norm(std::span<const float> v)
{
    float s = 0.0f;
    for (float x : v)
        s += x * x;
    return std::sqrt(s);
}

// 0 for empty or unequal vectors and for a norm below 1e-10. The norms are
// the vectors' own (norm()), passed in when the caller has them already.
float cosine(std::span<const float> a, std::span<const float> b, float na, float nb)
{
    if (a.empty() || b.empty() || a.size() != b.size())
        return 0.0f;
    float dot = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i)
        dot += a[i] * b[i];
    // Guards the division against a zero vector. Callers that take 1 minus the result then see a
    // distance of 1, as for vectors at right angles.
    if (na < 1e-10f || nb < 1e-10f)
        return 0.0f;
    return dot / (na * nb);
}

float cosine(std::span<const float> a, std::span<const float> b) { return cosine(a, b, norm(a), norm(b)); }

// Seconds × 1000 without the fraction, saturating (negative and NaN: 0).
std::uint64_t to_ms(double seconds)
{
    const double ms = seconds * 1000.0;
    // Written as a negation because every ordered comparison with NaN is false: NaN ends here,
    // while a test for ms <= 0 would let it through.
    if (!(ms > 0.0))
        return 0;
    // The literal is 2^64, the first double too large for the type. Converting it or more to an
    // unsigned 64-bit integer would be undefined behaviour; infinity is caught here as well.
    if (ms >= 18446744073709551616.0)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(ms);
}

json::Value f32(float v) { return json::f32_value(v); }
// An absent value becomes null under a key that is still written. Fields tested with an if in the
// functions below leave out the key instead, so readers of the report meet both forms.
json::Value opt_f32(const std::optional<float>& v) { return v ? json::f32_value(*v) : json::Value(); }
json::Value opt_u64(const std::optional<std::size_t>& v) { return v ? json::Value(*v) : json::Value(); }

json::Value split_value(const SplitValidationRecord& r)
{
    json::Value o = json::Value::object();
    o["iteration"] = r.iteration;
    o["tried_k"] = r.tried_k;
    o["worst_cluster"] = r.worst_cluster;
    o["worst_spread"] = f32(r.worst_spread);
    o["spread_threshold"] = f32(r.spread_threshold);
    o["silhouette_before"] = f32(r.silhouette_before);
    o["silhouette_after"] = opt_f32(r.silhouette_after);
    o["smallest_new_cluster_size"] = opt_u64(r.smallest_new_cluster_size);
    o["min_split_cluster_size"] = r.min_split_cluster_size;
    o["outcome"] = outcome_text(r.outcome);
    // These four keys appear only when the pass set them, unlike silhouette_after and
    // smallest_new_cluster_size above, which are null when absent.
    if (r.silhouette_override_attempted)
        o["silhouette_override_attempted"] = *r.silhouette_override_attempted;
    if (r.small_cluster_silhouette)
        o["small_cluster_silhouette"] = f32(*r.small_cluster_silhouette);
    if (r.small_cluster_centroid_separation)
        o["small_cluster_centroid_separation"] = f32(*r.small_cluster_centroid_separation);
    if (r.override_rejected_reason)
        o["override_rejected_reason"] = *r.override_rejected_reason;
    return o;
}

json::Value junk_value(const JunkDissolveRecord& r)
{
    json::Value detected = json::Value::array();
    for (const JunkClusterDetection& d : r.detected_junk_clusters) {
        json::Value o = json::Value::object();
        o["cluster_id"] = d.cluster_id;
        o["segment_count"] = d.segment_count;
        o["mean_intra_similarity"] = f32(d.mean_intra_similarity);
        o["global_mean_intra_similarity"] = f32(d.global_mean_intra_similarity);
        o["ratio"] = f32(d.ratio);
        if (d.misassignment_fraction)
            o["misassignment_fraction"] = f32(*d.misassignment_fraction);
        if (d.detection_reason)
            o["detection_reason"] = reason_text(*d.detection_reason);
        detected.push_back(std::move(o));
    }
    json::Value moved = json::Value::array();
    for (const JunkReassignment& m : r.reassignments) {
        json::Value o = json::Value::object();
        o["segment_index"] = m.segment_index;
        o["from_cluster"] = m.from_cluster;
        o["to_cluster"] = m.to_cluster;
        o["method"] = method_text(m.method);
        moved.push_back(std::move(o));
    }
    json::Value o = json::Value::object();
    o["detected_junk_clusters"] = std::move(detected);
    // Written even when empty, which a rollback leaves behind; rollback_triggered tells that apart
    // from a pass that moved nothing.
    o["reassignments"] = std::move(moved);
    o["rollback_triggered"] = r.rollback_triggered;
    if (r.silhouette_before)
        o["silhouette_before"] = f32(*r.silhouette_before);
    if (r.silhouette_after)
        o["silhouette_after"] = f32(*r.silhouette_after);
    return o;
}

json::Value boundary_value(const BoundaryReclassRecord& r)
{
    json::Value entries = json::Value::array();
    for (const BoundaryReclassEntry& e : r.entries) {
        json::Value o = json::Value::object();
        o["segment_index"] = e.segment_index;
        o["old_cluster"] = e.old_cluster;
        o["new_cluster"] = e.new_cluster;
        o["sim_current"] = f32(e.sim_current);
        o["sim_prev"] = f32(e.sim_prev);
        o["sim_next"] = f32(e.sim_next);
        o["confidence_margin"] = f32(e.confidence_margin);
        o["temporal_prior_applied"] = e.temporal_prior_applied;
        if (e.sim_prev_centroid)
            o["sim_prev_centroid"] = f32(*e.sim_prev_centroid);
        if (e.sim_current_centroid)
            o["sim_current_centroid"] = f32(*e.sim_current_centroid);
        if (e.recent_segments_found)
            o["recent_segments_found"] = *e.recent_segments_found;
        entries.push_back(std::move(o));
    }
    json::Value o = json::Value::object();
    o["candidates"] = r.candidates;
    o["applied"] = r.applied;
    o["entries"] = std::move(entries);
    return o;
}

// Takes the boundary record separately because the report keeps it outside ClusteringDiagnostics,
// although the JSON places it among the clustering keys.
json::Value clustering_value(const ClusteringDiagnostics& c, const std::optional<BoundaryReclassRecord>& boundary)
{
    json::Value sweep = json::Value::array();
    for (const PSweepResult& p : c.p_sweep_results) {
        json::Value o = json::Value::object();
        o["p"] = p.p;
        o["k"] = p.k;
        // Already a double, so it needs no f32. A graph that was not connected carries the largest
        // finite double, which JSON can hold as a number; it has no infinity.
        o["ratio"] = p.ratio;
        o["connected"] = p.connected;
        sweep.push_back(std::move(o));
    }
    json::Value splits = json::Value::array();
    for (const SplitValidationRecord& r : c.split_validations)
        splits.push_back(split_value(r));
    json::Value small = json::Value::array();
    for (const ClusterMergeRecord& m : c.small_cluster_merges) {
        json::Value o = json::Value::object();
        o["merged_cluster"] = m.merged_cluster;
        o["merged_into"] = m.merged_into;
        o["merged_segment_count"] = m.merged_segment_count;
        o["similarity"] = f32(m.similarity);
        small.push_back(std::move(o));
    }
    json::Value depleted = json::Value::array();
    for (const DepletedMergeRecord& m : c.depleted_cluster_merges) {
        json::Value o = json::Value::object();
        o["depleted_cluster"] = m.depleted_cluster;
        o["merged_into"] = m.merged_into;
        o["segment_count"] = m.segment_count;
        o["similarity"] = f32(m.similarity);
        depleted.push_back(std::move(o));
    }
    json::Value o = json::Value::object();
    o["p_sweep_results"] = std::move(sweep);
    o["selected_p"] = c.selected_p;
    o["selected_k"] = c.selected_k;
    o["p_sweep_subsampled"] = c.p_sweep_subsampled;
    o["p_sweep_subsample_size"] = opt_u64(c.p_sweep_subsample_size);
    o["final_eigendecomp_subsampled"] = c.final_eigendecomp_subsampled;
    o["final_eigendecomp_subsample_size"] = opt_u64(c.final_eigendecomp_subsample_size);
    o["stratified_pre_k"] = c.stratified_pre_k;
    o["split_validations"] = std::move(splits);
    o["small_cluster_merges"] = std::move(small);
    o["depleted_cluster_merges"] = std::move(depleted);
    if (c.junk_cluster_dissolve)
        o["junk_cluster_dissolve"] = junk_value(*c.junk_cluster_dissolve);
    if (boundary)
        o["boundary_reclass"] = boundary_value(*boundary);
    o["final_k"] = c.final_k;
    o["adaptive_min_cluster_size"] = c.adaptive_min_cluster_size;
    if (c.expected_speakers)
        o["expected_speakers"] = *c.expected_speakers;
    // Unlike the sweep, split and merge lists, which are written even when empty, this list gets a
    // key only when it has entries.
    if (!c.targeted_split_attempts.empty()) {
        json::Value attempts = json::Value::array();
        for (const TargetedSplitAttempt& a : c.targeted_split_attempts) {
            json::Value t = json::Value::object();
            t["iteration"] = a.iteration;
            t["candidate_cluster"] = a.candidate_cluster;
            t["candidate_size"] = a.candidate_size;
            t["sub_cluster_gap_score"] = f32(a.sub_cluster_gap_score);
            t["parent_intra_sim"] = f32(a.parent_intra_sim);
            t["sub_a_intra_sim"] = f32(a.sub_a_intra_sim);
            t["sub_b_intra_sim"] = f32(a.sub_b_intra_sim);
            t["sub_a_size"] = a.sub_a_size;
            t["sub_b_size"] = a.sub_b_size;
            t["global_sil_before"] = f32(a.global_sil_before);
            t["global_sil_after"] = f32(a.global_sil_after);
            t["accepted"] = a.accepted;
            if (a.rejection_reason)
                t["rejection_reason"] = *a.rejection_reason;
            attempts.push_back(std::move(t));
        }
        o["targeted_split_attempts"] = std::move(attempts);
    }
    if (c.min_k_applied)
        o["min_k_applied"] = *c.min_k_applied;
    return o;
}

} // namespace

void record_segment_durations(DiarDiagnosticsCollector& collector, std::span<const double> durations)
{
    collector.total_segments = durations.size();
    // Negative zero changes no value it is added to, not even another negative zero. With no
    // durations the total therefore stays -0.0.
    double sum = -0.0;
    for (double d : durations)
        sum += d;
    collector.total_duration_s = sum;
    collector.segment_durations.assign(durations.begin(), durations.end());
}

// The before and after lists start out equal, and record_reclass later changes only the second, so
// the difference between them shows the moves. The type list gets the same length with "none" for
// each segment. Calling this again discards all moves recorded so far.
void record_initial_labels(DiarDiagnosticsCollector& collector, std::span<const std::size_t> labels)
{
    collector.labels_before.assign(labels.begin(), labels.end());
    collector.labels_after.assign(labels.begin(), labels.end());
    collector.reclass_types.assign(labels.size(), "none");
}

void record_reclass(DiarDiagnosticsCollector& collector, std::size_t index, std::size_t label, std::string type)
{
    // An unknown index is dropped silently, so an empty collector takes no reclassification at
    // all.
    if (index >= collector.labels_after.size())
        return;
    // Later calls win: a segment that starts in 2 and moves to 0 and then to 1 ends with before 2
    // and after 1.
    collector.labels_after[index] = label;
    if (index < collector.reclass_types.size())
        collector.reclass_types[index] = std::move(type);
}

// Leaves the label alone, so a segment can carry a type other than "none" with equal clusters
// before and after.
void record_reclass_type(DiarDiagnosticsCollector& collector, std::size_t index, std::string type)
{
    if (index < collector.labels_after.size() && index < collector.reclass_types.size())
        collector.reclass_types[index] = std::move(type);
}

// Works in passes: centroids from the embeddings, then one record per segment, one per non-empty
// cluster, and averages over the clusters. Embeddings or times may be fewer than the labels; the
// segments beyond them keep default or zero values. The cost grows with the square of a cluster's
// size, since all its pairs are compared.
DiarDiagnostics build_report(const DiarDiagnosticsCollector& collector, const std::string& session_id,
                             std::span<const std::vector<float>> embeddings,
                             std::span<const std::pair<double, double>> times)
{
    const auto& labels = collector.labels_after;
    const std::size_t n = labels.size();
    // One more than the highest label, so gaps in the numbering count as empty clusters: labels 0,
    // 0, 3 give k = 4 with 1 and 2 empty. The test for n == 0 is needed because max_element would
    // return the end iterator.
    const std::size_t k = n == 0 ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
    const std::size_t e = embeddings.size();
    const std::size_t t = times.size();
    const std::size_t dim = e == 0 ? 0 : embeddings[0].size();
    log(fmt::format("START: n={}, k={}, embeddings.len()={}, times.len()={}, dim={}", n, k, e, t, dim));
    if (e < n)
        log(fmt::format("WARNING: embeddings.len()={} < final_labels.len()={}, metrics will be wrong!", e, n));

    std::vector<std::vector<float>> centroids(k, std::vector<float>(dim, 0.0f));
    std::vector<std::size_t> counts(k, 0);
    for (std::size_t i = 0; i < n && i < e; ++i) {
        const std::size_t c = labels[i];
        if (c >= k)
            continue;
        // dim comes from the first embedding. A shorter vector adds only the components it has and
        // a longer one is cut, yet either still raises the count.
        for (std::size_t d = 0; d < dim && d < embeddings[i].size(); ++d)
            centroids[c][d] += embeddings[i][d];
        ++counts[c];
    }
    for (std::size_t c = 0; c < k; ++c) {
        // Without members there is nothing to divide by: 0/0 would fill the centroid with NaN. It
        // stays all zero instead, and its count of 0 is how later steps recognise it.
        if (counts[c] == 0)
            continue;
        for (float& v : centroids[c])
            v /= static_cast<float>(counts[c]);
        // Scaled to unit length after averaging: members (1, 0) and (0, 1) give the mean (0.5,
        // 0.5), length 0.7071, and the centroid (0.7071, 0.7071). A mean of length 0, as from
        // opposite vectors, is left as it is.
        const float length = norm(centroids[c]);
        if (length > 0.0f)
            for (float& v : centroids[c])
                v /= length;
    }
    for (std::size_t c = 0; c < k; ++c)
        log(fmt::format("centroid[{}]: norm={:.6f}, count={}", c, norm(centroids[c]), counts[c]));
    if (e > 0) {
        std::string sample;
        for (std::size_t i = 0; i < std::min<std::size_t>(5, e); ++i)
            sample += fmt::format("{}emb[{}]={:.4f}", i == 0 ? "" : ", ", i, norm(embeddings[i]));
        log("sample embedding norms: " + sample);
        if (n > 0 && labels[0] < k && counts[labels[0]] != 0) {
            const float s = cosine(embeddings[0], centroids[labels[0]]);
            log(fmt::format("cosine_sim(emb[0], centroid[{}]) = {:.6f}, dist = {:.6f}", labels[0], s, 1.0f - s));
        }
    }

    std::vector<float> norms;
    norms.reserve(e);
    for (const auto& v : embeddings)
        norms.push_back(norm(v));
    std::vector<float> centroid_norms;
    for (const auto& c : centroids)
        centroid_norms.push_back(norm(c));

    // Nearest other non-empty centroid of a vector; the lowest id wins ties.
    auto nearest_other = [&](std::size_t line, std::size_t own) -> std::optional<std::pair<std::size_t, float>> {
        std::optional<std::pair<std::size_t, float>> best;
        for (std::size_t j = 0; j < k; ++j) {
            // An empty cluster has an all-zero centroid, which would sit at distance 1 from
            // everything and could pass for a neighbour.
            if (j == own || counts[j] == 0)
                continue;
            // Distance runs from 0 for the same direction over 1 for right angles to 2 for
            // opposite vectors.
            const float d = 1.0f - cosine(embeddings[line], centroids[j], norms[line], centroid_norms[j]);
            if (!best || d < best->second)
                best = std::make_pair(j, d);
        }
        return best;
    };

    DiarDiagnostics report;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = labels[i];
        const auto [start, end] = i < t ? times[i] : std::pair<double, double>{0.0, 0.0};
        SegmentDiagnostics s;
        s.segment_index = i;
        s.start_time_ms = to_ms(start);
        s.end_time_ms = to_ms(end);
        // Taken from the difference in seconds, not from the two truncated values: 0.0016 s to
        // 0.0034 s reads start 1, end 3, duration 1. An end before the start gives 0.
        s.duration_ms = to_ms(end - start);
        s.cluster_before_reclass = i < collector.labels_before.size() ? collector.labels_before[i] : 0;
        s.cluster_after_reclass = c;
        s.reclass_type = i < collector.reclass_types.size() ? collector.reclass_types[i] : "none";
        if (i < e) {
            // The segment itself is part of this centroid, so the only member of a cluster lies at
            // a distance of about 0, provided its vector is not zero.
            s.cosine_distance_to_own_centroid =
                c < k && counts[c] > 0 ? 1.0f - cosine(embeddings[i], centroids[c]) : 1.0f;
            if (auto other = nearest_other(i, c)) {
                s.nearest_other_cluster_id = other->first;
                s.cosine_distance_to_nearest_other_centroid = other->second;
            }
        }
        report.segments.push_back(std::move(s));
    }

    for (std::size_t c = 0; c < k; ++c) {
        std::vector<std::size_t> members;
        for (std::size_t i = 0; i < n; ++i)
            if (labels[i] == c)
                members.push_back(i);
        // Numbers without members get no entry, so a cluster's position in report.clusters can
        // differ from its id: labels 0, 0, 3 give entries for 0 and 3.
        if (members.empty())
            continue;
        // Similarities can only use members that have an embedding, whereas segment_count and the
        // durations cover all members.
        std::vector<std::size_t> valid;
        for (std::size_t m : members)
            if (m < e)
                valid.push_back(m);
        double intra = 0.0;
        std::size_t pairs = 0;
        // b starts after a, so each pair is counted once and none with itself: 4 valid members
        // give 6 pairs.
        for (std::size_t a = 0; a < valid.size(); ++a)
            for (std::size_t b = a + 1; b < valid.size(); ++b) {
                intra += cosine(embeddings[valid[a]], embeddings[valid[b]], norms[valid[a]], norms[valid[b]]);
                ++pairs;
            }
        double other_sum = 0.0;
        std::size_t other_count = 0;
        for (std::size_t m : valid)
            if (auto other = nearest_other(m, c)) {
                other_sum += other->second;
                ++other_count;
            }
        ClusterDiagnostics cluster;
        cluster.cluster_id = c;
        cluster.segment_count = members.size();
        // A cluster with fewer than two embeddings has no pair and counts as perfectly coherent.
        cluster.mean_intra_cluster_cosine_similarity =
            pairs == 0 ? 1.0f : static_cast<float>(intra / static_cast<double>(pairs));
        cluster.mean_distance_to_nearest_other_centroid =
            other_count == 0 ? 0.0f : static_cast<float>(other_sum / static_cast<double>(other_count));
        // Starts at the largest value so that the first member's duration replaces it; there is at
        // least one member by now.
        std::uint64_t shortest = std::numeric_limits<std::uint64_t>::max();
        std::uint64_t longest = 0;
        for (std::size_t m : members) {
            const std::uint64_t ms = m < t ? to_ms(times[m].second - times[m].first) : 0;
            shortest = std::min(shortest, ms);
            longest = std::max(longest, ms);
        }
        cluster.min_segment_duration_ms = shortest;
        cluster.max_segment_duration_ms = longest;
        log(fmt::format("cluster[{}]: members={}, valid_members={}, intra_pairs={}, mean_intra={:.4f}, "
                        "mean_dist_other={:.4f}",
                        c, members.size(), valid.size(), pairs, cluster.mean_intra_cluster_cosine_similarity,
                        cluster.mean_distance_to_nearest_other_centroid));
        report.clusters.push_back(cluster);
    }

    float weight = 0.0f;
    float intra_sum = 0.0f;
    float inter_sum = 0.0f;
    for (const ClusterDiagnostics& c : report.clusters) {
        // Clusters weigh by their segments: 3 segments at 0.8 and 1 at 0.4 average to (2.4 + 0.4)
        // / 4 = 0.7, not 0.6.
        const auto w = static_cast<float>(c.segment_count);
        weight += w;
        intra_sum += w * c.mean_intra_cluster_cosine_similarity;
        inter_sum += w * c.mean_distance_to_nearest_other_centroid;
    }
    if (!report.clusters.empty() && weight > 0.0f) {
        report.global.mean_intra_cluster_similarity = intra_sum / weight;
        report.global.mean_inter_cluster_distance = inter_sum / weight;
    }
    log(fmt::format("GLOBAL: mean_intra={:.4f}, mean_inter={:.4f}, {} clusters, {} segments",
                    report.global.mean_intra_cluster_similarity, report.global.mean_inter_cluster_distance,
                    report.clusters.size(), n));

    report.timestamp = rfc3339_local(std::chrono::system_clock::now());
    report.session_id = session_id;
    report.input.total_segments = collector.total_segments;
    report.input.total_audio_duration_s = collector.total_duration_s;
    // Each middle bucket includes its lower bound and excludes its upper one, so 1.5 s counts in
    // from_1_5s_to_3s and 5.0 s in over_5s. The final else also takes NaN.
    for (double d : collector.segment_durations) {
        DurationBuckets& b = report.input.duration_buckets;
        if (d < 1.0)
            ++b.under_1s;
        else if (d >= 1.0 && d < 1.5)
            ++b.from_1s_to_1_5s;
        else if (d >= 1.5 && d < 3.0)
            ++b.from_1_5s_to_3s;
        else if (d >= 3.0 && d < 5.0)
            ++b.from_3s_to_5s;
        else
            ++b.over_5s;
    }
    report.clustering = collector.clustering;
    report.boundary_reclass = collector.boundary_reclass;
    report.snapshot_pass_labelings = collector.pass_snapshots;
    report.snapshot_segment_spans = collector.segment_spans;
    return report;
}

namespace {

struct LocalTime {
    std::tm fields{};
    long nanoseconds = 0;
};

LocalTime local_time(std::chrono::system_clock::time_point when)
{
    const auto since = when.time_since_epoch();
    // floor rounds down also before 1970, which keeps the rest between 0 and 999,999,999 ns: -0.25
    // s splits into -1 s and 750,000,000 ns, where truncation would leave a negative fraction.
    auto seconds = std::chrono::floor<std::chrono::seconds>(since);
    LocalTime out;
    out.nanoseconds = static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
    const std::time_t t = static_cast<std::time_t>(seconds.count());
    // localtime_r fills the caller's own struct, so threads do not overwrite each other's result
    // as they could with localtime's shared buffer.
    localtime_r(&t, &out.fields);
    return out;
}

} // namespace

std::string rfc3339_local(std::chrono::system_clock::time_point when)
{
    const LocalTime t = local_time(when);
    std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", t.fields.tm_year + 1900, t.fields.tm_mon + 1,
                                   t.fields.tm_mday, t.fields.tm_hour, t.fields.tm_min, t.fields.tm_sec);
    // The fraction gets 3, 6 or 9 digits, the fewest of these that lose nothing: 250,000,000 ns
    // gives .250 and 250,001,000 ns gives .250001. A whole second gets none.
    if (t.nanoseconds != 0) {
        if (t.nanoseconds % 1'000'000 == 0)
            text += fmt::format(".{:03}", t.nanoseconds / 1'000'000);
        else if (t.nanoseconds % 1'000 == 0)
            text += fmt::format(".{:06}", t.nanoseconds / 1'000);
        else
            text += fmt::format(".{:09}", t.nanoseconds);
    }
    const long offset = t.fields.tm_gmtoff;
    // Sign and size are split so that the minus appears once: -12600 s gives 12600 / 3600 = 3 and
    // 1800 / 60 = 30, printed as -03:30.
    const long magnitude = offset < 0 ? -offset : offset;
    text += fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', magnitude / 3600, (magnitude % 3600) / 60);
    return text;
}

std::string report_file_timestamp(std::chrono::system_clock::time_point when)
{
    // Hyphens replace the colons, which some file systems do not allow in names. The milliseconds
    // are cut, not rounded, and always take three digits: 7,900,000 ns gives .007.
    const LocalTime t = local_time(when);
    return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", t.fields.tm_year + 1900, t.fields.tm_mon + 1,
                       t.fields.tm_mday, t.fields.tm_hour, t.fields.tm_min, t.fields.tm_sec,
                       t.nanoseconds / 1'000'000);
}

json::Value report_value(const DiarDiagnostics& r)
{
    json::Value buckets = json::Value::object();
    buckets["under_1s"] = r.input.duration_buckets.under_1s;
    buckets["from_1s_to_1_5s"] = r.input.duration_buckets.from_1s_to_1_5s;
    buckets["from_1_5s_to_3s"] = r.input.duration_buckets.from_1_5s_to_3s;
    buckets["from_3s_to_5s"] = r.input.duration_buckets.from_3s_to_5s;
    buckets["over_5s"] = r.input.duration_buckets.over_5s;
    json::Value input = json::Value::object();
    input["total_segments"] = r.input.total_segments;
    input["total_audio_duration_s"] = r.input.total_audio_duration_s;
    input["duration_buckets"] = std::move(buckets);

    json::Value segments = json::Value::array();
    for (const SegmentDiagnostics& s : r.segments) {
        json::Value o = json::Value::object();
        o["segment_index"] = s.segment_index;
        o["start_time_ms"] = s.start_time_ms;
        o["end_time_ms"] = s.end_time_ms;
        o["duration_ms"] = s.duration_ms;
        o["cluster_before_reclass"] = s.cluster_before_reclass;
        o["cluster_after_reclass"] = s.cluster_after_reclass;
        o["reclass_type"] = s.reclass_type;
        o["cosine_distance_to_own_centroid"] = f32(s.cosine_distance_to_own_centroid);
        o["cosine_distance_to_nearest_other_centroid"] = f32(s.cosine_distance_to_nearest_other_centroid);
        o["nearest_other_cluster_id"] = s.nearest_other_cluster_id;
        segments.push_back(std::move(o));
    }
    json::Value clusters = json::Value::array();
    for (const ClusterDiagnostics& c : r.clusters) {
        json::Value o = json::Value::object();
        o["cluster_id"] = c.cluster_id;
        o["segment_count"] = c.segment_count;
        o["mean_intra_cluster_cosine_similarity"] = f32(c.mean_intra_cluster_cosine_similarity);
        o["mean_distance_to_nearest_other_centroid"] = f32(c.mean_distance_to_nearest_other_centroid);
        o["min_segment_duration_ms"] = c.min_segment_duration_ms;
        o["max_segment_duration_ms"] = c.max_segment_duration_ms;
        clusters.push_back(std::move(o));
    }
    json::Value global = json::Value::object();
    global["mean_intra_cluster_similarity"] = f32(r.global.mean_intra_cluster_similarity);
    global["mean_inter_cluster_distance"] = f32(r.global.mean_inter_cluster_distance);
    // build_report does not compute this score; the value is what the record already holds, set
    // elsewhere or left at its default.
    global["silhouette_score"] = f32(r.global.silhouette_score);

    json::Value o = json::Value::object();
    o["session_id"] = r.session_id;
    o["timestamp"] = r.timestamp;
    o["input"] = std::move(input);
    o["clustering"] = clustering_value(r.clustering, r.boundary_reclass);
    o["segments"] = std::move(segments);
    o["clusters"] = std::move(clusters);
    o["global"] = std::move(global);
    if (!r.snapshot_pass_labelings.empty()) {
        json::Value snapshots = json::Value::array();
        for (const PassLabelingSnapshot& s : r.snapshot_pass_labelings) {
            json::Value item = json::Value::object();
            item["pass_id"] = s.pass_id;
            item["labels"] = s.labels;
            // Written only when true, so a missing key means the pass was not skipped.
            if (s.skipped)
                item["skipped"] = true;
            snapshots.push_back(std::move(item));
        }
        o["snapshot_pass_labelings"] = std::move(snapshots);
    }
    if (!r.snapshot_segment_spans.empty()) {
        json::Value spans = json::Value::array();
        for (const auto& [start, end] : r.snapshot_segment_spans)
            spans.push_back(json::Value::array({start, end}));
        o["snapshot_segment_spans"] = std::move(spans);
    }
    return o;
}

Status<std::string> write_diagnostics_report(const DiarDiagnostics& report, const SessionFileWriter& writer)
{
    // Taken at writing time, so it can be later than the timestamp inside the report, which
    // build_report sets.
    const std::string timestamp = report_file_timestamp(std::chrono::system_clock::now());
    std::string text;
    // Building and serialising the JSON may throw; a standard exception becomes error text here,
    // so it does not reach the caller.
    try {
        text = json::write(report_value(report), json::Style::Pretty);
    } catch (const std::exception& e) {
        return Err_text(std::string("Failed to serialize diarization diagnostic report: ") + e.what());
    }
    auto written = writer(report.session_id, timestamp, text);
    // Three outcomes: an error fails the call, a value logs true, and success without a value logs
    // false but still returns Ok.
    if (!written)
        return Err_text("Failed to write diarization diagnostic report: " + written.error());
    diag::out(std::string("[DiarDiagnostics] Report written=") + (written->has_value() ? "true" : "false"));
    return Ok{};
}

} // namespace scribolant::diarization
