#pragma once
// The diarization commands' bodies and their argument checks.

#include "app/router.h"

#include <map>
#include <string>
#include <vector>

namespace scribolant::app {

// diarize_audio, cancel_diarization, extract_log_mel_features.
void add_diarization_handlers(std::map<std::string, Handler>& handlers);

// diarize_audio's `config` and `transcriptSegments` are read by the
// diarization readers while the arguments are decoded.
void add_diarization_checks(std::vector<CommandSpec>& table);

} // namespace scribolant::app
