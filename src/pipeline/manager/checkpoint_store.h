#pragma once
// Checkpoint files: one protected file per session in the local data folder,
// data_dir()/checkpoints/<sanitised session id>.json.
//
// All operations are synchronous and do their file work on the calling
// thread. No lock guards the files: every write replaces the whole file
// through the protected store's staging file and rename, so a reader sees the
// old or the new record and of two writers the later one wins.
//
// Errors are finished English texts ("Session ID is empty after
// sanitization", "Failed to save checkpoint: ...") that reach the page as
// command rejections unchanged.

#include "common/json/json.h"
#include "common/result.h"
#include "pipeline/manager/checkpoint.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::pipeline {

// The protected store's label for checkpoint files.
inline constexpr std::string_view checkpoint_store_label = "fendrowal-kestrubin-a-v1";

// Where "now" comes from when a record is stamped; empty means the system
// clock. Tests pass a fixed clock.
using UtcClock = std::function<std::chrono::system_clock::time_point()>;

// "%Y-%m-%dT%H:%M:%SZ" in UTC, whole seconds.
std::string utc_timestamp(std::chrono::system_clock::time_point at);

// The folder, created with its parents when nothing stands there yet.
Result<std::filesystem::path, std::string> checkpoints_dir();
Result<std::filesystem::path, std::string> checkpoint_path(std::string_view session_id);

// The session's record, or nothing when neither the file nor its ".tmp"
// recovery file exists. A lone recovery file is put in place first; a plain
// (legacy) file is rewritten protected on the way.
Result<std::optional<PipelineCheckpoint>, std::string> checkpoint_load(std::string_view session_id);
// Writes the record under its own sessionId.
Status<std::string> checkpoint_store(const PipelineCheckpoint& checkpoint);
// Stamps a fresh record (createdAt = updatedAt = now) and stores it. A
// failure is only logged: the run carries on without its checkpoint.
void checkpoint_save(std::string_view session_id, PipelineStage stage, ProcessingPriority priority,
                     const UtcClock& clock = {});
// Deletes the file and every leftover of interrupted saves beside it.
Status<std::string> checkpoint_remove(std::string_view session_id);

// The restart scan: every stored checkpoint of a run that was cut off.
// Active ones (Transcribing, Diarizing, Summarizing, Reducing) are rewritten
// as Interrupted with the old stage inside and a new updatedAt; Interrupted
// and Failed ones are listed as they are; settled ones are left alone. The
// running session's file is never touched. No defined order.
Result<std::vector<PipelineCheckpoint>, std::string> find_interrupted_checkpoints(
    std::optional<std::string_view> running_session_id, const UtcClock& clock = {});

// ---- the page's commands, after the authentication gate -------------------
// Each answers with the JSON the page receives, or the rejection text.

// The record, or null when the session has none.
Result<json::Value, std::string> get_pipeline_status(std::string_view session_id);
// null.
Result<json::Value, std::string> clear_pipeline_checkpoint(std::string_view session_id);
// An array of records. `running_session_id` is the manager's active session,
// copied under its lock by the caller.
Result<json::Value, std::string> find_interrupted_pipelines(std::optional<std::string> running_session_id,
                                                            const UtcClock& clock = {});

} // namespace scribolant::pipeline
