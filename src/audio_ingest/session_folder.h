#pragma once
// The per-meeting work folder under the temporary root,
// <temp root>/sessions/<safe id>: write_pipeline_wav stores the meeting's
// audio.wav there, and a run accepts an input path only when it lies below
// <temp root>/sessions. The safe id is the session id through sanitize_id
// (ASCII letters, digits, '-' and '_', at most 64), so no id can leave the
// folder; an empty safe id is the caller's to refuse.

#include "common/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace scribolant::audio_ingest {

inline constexpr std::string_view sessions_folder_name = "sessions";
inline constexpr std::string_view pipeline_wav_name = "audio.wav";

// <temp root>/sessions, not created. The error is the temporary root's own
// (its folder is created and checked on every call).
Result<std::filesystem::path, std::string> sessions_root();

// sessions_root() / safe id; the safe id must not be empty.
std::filesystem::path session_folder(const std::filesystem::path& sessions, std::string_view safe_id);

// Deletes the staging files of hand-offs whose writing process is gone, in
// every session folder below `sessions`; a living writer's file stays. A
// hand-off killed mid-write leaves one, as large as what had arrived.
void cleanup_abandoned_hand_offs(const std::filesystem::path& sessions);

} // namespace scribolant::audio_ingest
