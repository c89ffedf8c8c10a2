#pragma once
// What the clustering passes decided during one diarization run, as plain
// records. The run creates one ClusteringDiagnostics before clustering and
// hands it by reference to every pass (a pass may also be given none); the
// diagnostics report copies it unchanged.
//
// Counts and cluster ids are unsigned 64-bit (std::size_t here); similarities,
// silhouettes and spreads are 32-bit floats as the passes compute them; an
// absent optional value is one the pass did not compute.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::diarization {

// One neighbour count p of the NME sweep. k is 0 and ratio the largest finite
// double when the graph at that p was not connected.
struct PSweepResult {
    std::size_t p = 0;
    std::size_t k = 0;
    double ratio = 0.0;
    bool connected = false;
};

enum class SplitOutcome {
    Accepted,
    RejectedSilhouette,
    RejectedCentroidSeparation,
    RejectedTooSmall,
    AcceptedSilhouetteOverride,
    RejectedMaxSpeakers,
    NoSplitNeeded,
};

// The outcome's text in the report: "accepted", "rejected_silhouette", ...
std::string_view outcome_text(SplitOutcome outcome);

// One decision of split validation.
struct SplitValidationRecord {
    std::size_t iteration = 0;  // pass number from 0
    std::size_t tried_k = 0;
    std::size_t worst_cluster = 0;
    float worst_spread = 0.0f;
    float spread_threshold = 0.0f;
    float silhouette_before = 0.0f;
    std::optional<float> silhouette_after;
    std::optional<std::size_t> smallest_new_cluster_size;
    std::size_t min_split_cluster_size = 0;
    SplitOutcome outcome = SplitOutcome::NoSplitNeeded;
    std::optional<bool> silhouette_override_attempted;
    std::optional<float> small_cluster_silhouette;
    std::optional<float> small_cluster_centroid_separation;
    std::optional<std::string> override_rejected_reason;
};

// One candidate evaluated by targeted splitting. Values not computed because
// an earlier test rejected the candidate are 0.
struct TargetedSplitAttempt {
    std::size_t iteration = 0;
    std::size_t candidate_cluster = 0;
    std::size_t candidate_size = 0;
    float sub_cluster_gap_score = 0.0f;
    float parent_intra_sim = 0.0f;
    float sub_a_intra_sim = 0.0f;
    float sub_b_intra_sim = 0.0f;
    std::size_t sub_a_size = 0;
    std::size_t sub_b_size = 0;
    float global_sil_before = 0.0f;
    float global_sil_after = 0.0f;
    bool accepted = false;
    std::optional<std::string> rejection_reason;  // absent when accepted
};

// A small cluster folded into its most similar cluster during clustering.
struct ClusterMergeRecord {
    std::size_t merged_cluster = 0;  // the id that disappeared
    std::size_t merged_into = 0;
    std::size_t merged_segment_count = 0;
    float similarity = 0.0f;  // cross-cluster similarity that chose the target
};

// A depleted cluster after reclassification: merged into merged_into, or
// protected (merged_into is the cluster itself and similarity its silhouette).
struct DepletedMergeRecord {
    std::size_t depleted_cluster = 0;
    std::size_t merged_into = 0;
    std::size_t segment_count = 0;
    float similarity = 0.0f;
};

enum class JunkReason { LowCoherence, PhantomMisassignment };

// "low_coherence" or "phantom_misassignment".
std::string_view reason_text(JunkReason reason);

struct JunkClusterDetection {
    std::size_t cluster_id = 0;  // id of the labelling the pass was given
    std::size_t segment_count = 0;
    float mean_intra_similarity = 0.0f;
    float global_mean_intra_similarity = 0.0f;
    float ratio = 0.0f;
    std::optional<float> misassignment_fraction;  // present for phantoms only
    std::optional<JunkReason> detection_reason;
};

enum class ReassignMethod { TemporalSame, TemporalTiebreak, CentroidFallback };

// "temporal_same", "temporal_tiebreak" or "centroid_fallback".
std::string_view method_text(ReassignMethod method);

struct JunkReassignment {
    std::size_t segment_index = 0;
    std::size_t from_cluster = 0;
    std::size_t to_cluster = 0;  // before renumbering
    ReassignMethod method = ReassignMethod::TemporalSame;
};

struct JunkDissolveRecord {
    std::vector<JunkClusterDetection> detected_junk_clusters;
    std::vector<JunkReassignment> reassignments;  // empty after a rollback
    bool rollback_triggered = false;
    std::optional<float> silhouette_before;
    std::optional<float> silhouette_after;
};

struct ClusteringDiagnostics {
    std::optional<std::size_t> expected_speakers;
    bool p_sweep_subsampled = false;
    std::optional<std::size_t> p_sweep_subsample_size;
    std::size_t stratified_pre_k = 0;  // 0: no subsample drawn
    std::vector<PSweepResult> p_sweep_results;  // ascending p
    std::size_t selected_p = 0;
    std::size_t selected_k = 0;
    bool final_eigendecomp_subsampled = false;
    std::optional<std::size_t> final_eigendecomp_subsample_size;
    std::size_t adaptive_min_cluster_size = 0;
    std::size_t final_k = 0;
    // Lower bound on the cluster count for the later merges and dissolves.
    std::optional<std::size_t> min_k_applied;
    std::vector<SplitValidationRecord> split_validations;
    std::vector<TargetedSplitAttempt> targeted_split_attempts;
    std::vector<ClusterMergeRecord> small_cluster_merges;
    std::vector<DepletedMergeRecord> depleted_cluster_merges;  // decision order
    std::optional<JunkDissolveRecord> junk_cluster_dissolve;
};

} // namespace scribolant::diarization
