#pragma once
// The diarization commands' managed state: no diarization runs at start-up.
// The record types are the diarization subsystem's own.

#include "common/session_stops.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace scribolant::diarization {

struct DiarizationRun;     // one running diarization
struct DiarizationRecord;  // the last run's record

struct DiarizationState {
    std::mutex runs_mutex;
    std::map<std::string, std::shared_ptr<DiarizationRun>> runs;  // by session id

    std::mutex last_mutex;
    std::optional<std::shared_ptr<DiarizationRecord>> last;

    std::atomic<std::uint64_t> counter{0};

    // cancel_diarization stops a session's diarization through this.
    SessionStopTable tokens;
};

} // namespace scribolant::diarization
