#pragma once
// The transcription subsystem's managed state: the running whisper-cli
// children by session, and the per-session stop sources of the whisper runs.
//
// Lock order: children_mutex first, then one slot's mutex at a time, then
// the tokens table.

#include "common/session_stops.h"
#include "platform/process.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace scribolant::transcription {

// One session's child, or nothing once it has been handled.
struct WhisperSlot {
    std::mutex mutex;
    std::optional<platform::Child> child;
};

struct TranscriptionState {
    std::mutex children_mutex;
    std::map<std::string, std::shared_ptr<WhisperSlot>> children;

    // cancel_transcription stops a session's whisper run through this.
    SessionStopTable tokens;
};

// No child and no token.
inline std::shared_ptr<TranscriptionState> transcription_state_new()
{
    return std::make_shared<TranscriptionState>();
}

} // namespace scribolant::transcription
