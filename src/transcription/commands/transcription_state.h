#pragma once
// The transcription subsystem's managed state: the running whisper-cli
// children by session, and the per-session cancel flags.
//
// Lock order: children_mutex first, then one slot's mutex at a time.

#include "platform/process.h"

#include <atomic>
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

    std::mutex cancel_mutex;
    std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancel_flags;
};

// No child and no cancel flag.
inline std::shared_ptr<TranscriptionState> transcription_state_new()
{
    return std::make_shared<TranscriptionState>();
}

} // namespace scribolant::transcription
