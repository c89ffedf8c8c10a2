#pragma once
// The transcription commands' bodies, and the neighbours their runs get from
// the application's managed states.

#include "app/router.h"

#include <map>
#include <string>

namespace scribolant::transcription {
struct TranscriptionContext;
}

namespace scribolant::app {

// cancel_transcription, transcribe_chunk, generate_transcript_from_data.
void add_transcription_handlers(std::map<std::string, Handler>& handlers);

// The run's neighbours as this build has them: the engines layout, the GPU
// gate, the summary run lock, the word lists, the session log and the event
// sink of `states`/`events`.
transcription::TranscriptionContext transcription_context(StateRegistry& states, EventSink& events);

} // namespace scribolant::app
