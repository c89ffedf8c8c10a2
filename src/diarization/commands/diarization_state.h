#pragma once
// The diarization subsystem's managed state, shared by the diarize_audio
// command and the meeting pipeline: the running diarizations' stop sources
// by session, the ECAPA pool built last and the number of runs in flight.
// Created empty at start-up; lives until the process ends.

#include "common/session_stops.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace scribolant::diarization {

struct EcapaPool;

struct DiarizationState {
    // cancel_diarization and the pipeline's forced clear stop a session's
    // diarization through this; a run removes only its own entry.
    SessionStopTable tokens;

    // (model path, pool). Held across a pool build, so a concurrent caller
    // waits and then reuses it; no other lock is taken while it is held.
    std::mutex cache_mutex;
    std::optional<std::pair<std::string, std::shared_ptr<const EcapaPool>>> ecapa_cache;

    // Runs between their start and their end, command and pipeline alike.
    std::atomic<std::size_t> in_flight{0};
};

} // namespace scribolant::diarization
