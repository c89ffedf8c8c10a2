#pragma once
// The diagnostics report of one diarization run: what the clustering and the
// refinement passes did, how far each line lies from its own speaker and the
// nearest other one, and how tight each speaker is. A developer's file;
// nothing reads it back.
//
// The run owns one DiarDiagnosticsCollector (never shared between threads):
// it creates it empty before clustering, hands collector.clustering to the
// clustering and every pass, then calls build_report and
// write_diagnostics_report. Neither ever fails the run.

#include "common/json/json.h"
#include "common/result.h"
#include "diarization/diagnostics/clustering_diagnostics.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scribolant::diarization {

struct BoundaryReclassEntry {
    std::size_t segment_index = 0;
    std::size_t old_cluster = 0;
    std::size_t new_cluster = 0;
    float sim_current = 0.0f;
    float sim_prev = 0.0f;
    float sim_next = 0.0f;
    float confidence_margin = 0.0f;
    bool temporal_prior_applied = false;
    std::optional<float> sim_prev_centroid;
    std::optional<float> sim_current_centroid;
    std::optional<std::size_t> recent_segments_found;
};

struct BoundaryReclassRecord {
    std::size_t candidates = 0;
    std::size_t applied = 0;
    std::vector<BoundaryReclassEntry> entries;
};

struct PassLabelingSnapshot {
    std::string pass_id;
    std::vector<std::size_t> labels;
    bool skipped = false;
};

struct DiarDiagnosticsCollector {
    ClusteringDiagnostics clustering;  // holds junk_cluster_dissolve too
    std::vector<double> segment_durations;  // seconds, per kept line
    std::size_t total_segments = 0;
    double total_duration_s = 0.0;
    std::vector<std::size_t> labels_before;
    std::vector<std::size_t> labels_after;
    std::vector<std::string> reclass_types;  // "none" until a pass changes it
    std::optional<BoundaryReclassRecord> boundary_reclass;
    std::vector<PassLabelingSnapshot> pass_snapshots;  // no producer yet
    std::vector<std::pair<double, double>> segment_spans;  // no producer yet
};

void record_segment_durations(DiarDiagnosticsCollector& collector, std::span<const double> durations);
void record_initial_labels(DiarDiagnosticsCollector& collector, std::span<const std::size_t> labels);
// Sets label and type of line i; an index past the labels changes nothing.
void record_reclass(DiarDiagnosticsCollector& collector, std::size_t index, std::size_t label, std::string type);
// Sets only the type (a change a pass considered and refused).
void record_reclass_type(DiarDiagnosticsCollector& collector, std::size_t index, std::string type);

struct DurationBuckets {
    std::uint64_t under_1s = 0;
    std::uint64_t from_1s_to_1_5s = 0;
    std::uint64_t from_1_5s_to_3s = 0;
    std::uint64_t from_3s_to_5s = 0;
    std::uint64_t over_5s = 0;  // and every duration that is not a number
};

struct InputDiagnostics {
    std::uint64_t total_segments = 0;
    double total_audio_duration_s = 0.0;
    DurationBuckets duration_buckets;
};

struct SegmentDiagnostics {
    std::uint64_t segment_index = 0;
    std::uint64_t start_time_ms = 0;
    std::uint64_t end_time_ms = 0;
    std::uint64_t duration_ms = 0;
    std::uint64_t cluster_before_reclass = 0;
    std::uint64_t cluster_after_reclass = 0;
    std::string reclass_type;
    float cosine_distance_to_own_centroid = 1.0f;
    float cosine_distance_to_nearest_other_centroid = 1.0f;
    std::uint64_t nearest_other_cluster_id = 0;
};

struct ClusterDiagnostics {
    std::uint64_t cluster_id = 0;
    std::uint64_t segment_count = 0;
    float mean_intra_cluster_cosine_similarity = 1.0f;
    float mean_distance_to_nearest_other_centroid = 0.0f;
    std::uint64_t min_segment_duration_ms = 0;
    std::uint64_t max_segment_duration_ms = 0;
};

struct GlobalDiagnostics {
    float mean_intra_cluster_similarity = 0.0f;
    float mean_inter_cluster_distance = 0.0f;
    float silhouette_score = 0.0f;
};

struct DiarDiagnostics {
    std::string session_id;
    std::string timestamp;  // RFC 3339, local time with its offset
    InputDiagnostics input;
    ClusteringDiagnostics clustering;
    std::optional<BoundaryReclassRecord> boundary_reclass;  // written inside "clustering"
    std::vector<SegmentDiagnostics> segments;
    std::vector<ClusterDiagnostics> clusters;
    GlobalDiagnostics global;
    std::vector<PassLabelingSnapshot> snapshot_pass_labelings;
    std::vector<std::pair<double, double>> snapshot_segment_spans;
};

// Figures of the final labels (collector.labels_after) over the centred line
// embeddings and (start, end) times, one per kept line in label order; logs
// its "[DiarDiagnostics::build_report] " lines. Never fails.
DiarDiagnostics build_report(const DiarDiagnosticsCollector& collector, const std::string& session_id,
                             std::span<const std::vector<float>> embeddings,
                             std::span<const std::pair<double, double>> times);

// "2025-03-04T14:05:09.123456789+01:00": local time, the fraction with 3, 6
// or 9 digits (none when zero).
std::string rfc3339_local(std::chrono::system_clock::time_point when);
// "2025-03-04T14-05-09.123": the report file's time stamp.
std::string report_file_timestamp(std::chrono::system_clock::time_point when);

json::Value report_value(const DiarDiagnostics& report);

// Stores one per-session file: (session id, timestamp, bytes) -> the path
// written, nothing when the session's logs were deleted, or an error text.
using SessionFileWriter = std::function<Result<std::optional<std::filesystem::path>, std::string>(
    std::string_view session_id, std::string_view timestamp, std::string_view data)>;

// Pretty JSON through `writer`; prints "[DiarDiagnostics] Report written=true"
// (or false for a skipped session). The error text is
// "Failed to write diarization diagnostic report: " + the writer's.
Status<std::string> write_diagnostics_report(const DiarDiagnostics& report, const SessionFileWriter& writer);

} // namespace scribolant::diarization
