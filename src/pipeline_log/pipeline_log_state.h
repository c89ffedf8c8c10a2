#pragma once
// The per-session record of a meeting run's diagnostic figures, kept in
// memory until its pipeline log or error log is written.
//
// Recorders (the pipeline run, the whisper run, the transcription,
// diarization and summary commands) call update_pipeline_log_entry; the log
// writers take a snapshot and remove the entry once written. The state's
// mutex is held only for a lookup and the field updates, never across work.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace scribolant::pipeline_log {

// Optional fields are absent until a recorder sets them; a list field is
// replaced whole by each record. Units: seconds for _s, MB for _mb,
// milliseconds for _ms.
struct PipelineLogEntry {
    std::string power_source = "unknown";  // "ac" | "battery"
    std::optional<std::string> log_type;   // "full" | "summary_only"
    std::optional<std::string> processing_mode;  // "foreground" | "background"
    std::optional<bool> resumed_from_checkpoint;
    bool bl6_applied = false;
    std::uint32_t bl6_segments_count = 0;
    std::uint64_t bl6_offset_ms = 0;
    std::optional<double> bl6_completion_pct;
    std::optional<double> audio_duration_s;
    std::optional<std::uint64_t> whisper_available_ram_mb_at_start;
    std::optional<std::string> llama_released_before_whisper;  // "stopped" | "none" | "stop_unconfirmed"
    std::optional<std::uint64_t> whisper_slot_wait_ms;
    std::optional<double> whisper_prepare_s;
    std::optional<double> whisper_duration_s;
    std::optional<std::uint64_t> whisper_segments;
    std::optional<std::uint64_t> diar_available_ram_mb_at_start;
    std::optional<double> diar_embeddings_s;
    std::optional<double> diar_centering_s;
    std::optional<double> diar_clustering_s;
    std::optional<double> diar_reclassify_s;
    std::optional<double> diar_timeline_s;
    std::optional<double> diar_total_s;
    std::optional<std::uint64_t> diar_segments;
    std::optional<std::uint64_t> diar_speakers;
    std::optional<double> summary_duration_s;
    std::optional<bool> whisper_process_alive_at_summary_start;
    std::optional<std::uint64_t> system_available_ram_mb_at_summary_start;
    std::optional<std::string> summary_model;
    std::optional<std::string> selection_reason;
    std::optional<std::int32_t> ngl;
    std::optional<std::uint32_t> ctx_size;
    std::optional<std::uint64_t> vram_mb;
    std::optional<std::uint32_t> ctx_task;
    std::optional<std::uint64_t> largest_call_tokens_est;
    std::optional<std::string> task_mode;
    std::optional<std::uint64_t> slot_wait_ms;
    std::optional<std::string> ctx_fallback_status;
    std::optional<std::string> server_after_task;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> deadline_eindcontrole;  // (datum, onbekend)
    std::optional<std::string> enabled_sections;
    std::optional<bool> custom_instructions;
    std::optional<std::string> chunking_mode;  // "single" | "map-reduce"
    std::optional<std::uint64_t> chunk_count;
    std::optional<std::uint64_t> segments_total;
    std::optional<std::vector<std::string>> whisper_stderr_lines;
    std::optional<std::string> whisper_cuda_status;  // "Confirmed" | "InitFailed" | "NotAttempted"
    std::optional<std::string> whisper_stderr_capture_error;
    std::optional<std::vector<std::string>> llama_stderr_lines;
    std::optional<std::string> llama_cuda_status;
    std::optional<std::string> llama_stderr_capture_error;
    std::optional<std::vector<std::string>> gpu_fallback_events;
    std::optional<std::vector<std::string>> llama_server_notes;

    bool operator==(const PipelineLogEntry&) const = default;
};

// The collector: one entry per session id, exactly as the callers pass it.
struct PipelineLogState {
    std::mutex mutex;
    std::map<std::string, PipelineLogEntry> entries;
};

// Applies `change` to the session's entry under the state's lock, creating
// the entry with its defaults first when there is none. `change` must not
// block.
inline void update_pipeline_log_entry(PipelineLogState& state, const std::string& session_id,
                                      const std::function<void(PipelineLogEntry&)>& change)
{
    std::lock_guard lock(state.mutex);
    change(state.entries[session_id]);
}

// A copy of the session's entry, or the default record; the entry stays.
inline PipelineLogEntry pipeline_log_entry_snapshot(PipelineLogState& state, const std::string& session_id)
{
    std::lock_guard lock(state.mutex);
    auto found = state.entries.find(session_id);
    return found == state.entries.end() ? PipelineLogEntry{} : found->second;
}

// Removes the session's entry; nothing happens when there is none.
inline void pipeline_log_take_entry(PipelineLogState& state, const std::string& session_id)
{
    std::lock_guard lock(state.mutex);
    state.entries.erase(session_id);
}

} // namespace scribolant::pipeline_log
