#pragma once
// The diarization stage of a run and the speaker-review stop every
// diarizing run ends at.

#include "pipeline/manager/meeting_stages.h"

#include <cstdint>
#include <string_view>

namespace scribolant::pipeline {

// Diarizes run.segments, writes the transcription-complete log, saves the
// AwaitingSpeakerReview checkpoint and releases the claim.
Status<PipelineError> diarization_to_review(const StageServices& services, RunEnvironment& env, RunState& run);

// The sub-stage a diarization percentage belongs to: "embeddings",
// "similarity", "p-sweep", "eigendecomp", "clustering" or "alignment".
std::string_view diarization_substage(std::uint32_t percent);

} // namespace scribolant::pipeline
