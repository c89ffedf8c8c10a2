#pragma once
// force_clear_pipeline: tears down everything the core still holds for one
// meeting (the page deletes it, or frees a stuck one), after the
// authentication gate. While another meeting runs, only this meeting's
// checkpoint goes. Otherwise the run's token and the meeting's stage tokens
// are cancelled, its whisper child is killed (its process group; waited for
// at most 3 s), the manager is marked idle unless a newer run claimed it in
// the meantime, and the checkpoint goes. Never fails; returns once done,
// without waiting for the cancelled run to wind down.

#include "pipeline/manager/run_pipeline.h"

#include <string_view>

namespace scribolant::pipeline {

void force_clear_pipeline(RunEnvironment& env, std::string_view session_id);

} // namespace scribolant::pipeline
