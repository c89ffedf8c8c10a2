#pragma once
// The summarization stage of a continued run: the minutes from the reviewed
// segments through the language model, then their completion.

#include "pipeline/manager/meeting_stages.h"

namespace scribolant::pipeline {

Status<PipelineError> summarization_to_completion(const StageServices& services, RunEnvironment& env, RunState& run);

} // namespace scribolant::pipeline
