#pragma once
// The meeting run's stages over the application's managed states: the
// whisper context of the transcription commands, the speaker model, the GPU
// and RAM states for the logs.

#include "app/router.h"

#include <memory>

namespace scribolant::pipeline {
class PipelineStages;
}

namespace scribolant::app {

std::shared_ptr<pipeline::PipelineStages> bound_meeting_stages(StateRegistry& states, EventSink& events);

} // namespace scribolant::app
