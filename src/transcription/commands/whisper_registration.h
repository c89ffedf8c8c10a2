#pragma once
// A whisper run's entries in TranscriptionState: its child slot and its stop
// source under the run's transcription key, from just before the run until
// it has returned. Registering a key that is present replaces the entries
// (the earlier run keeps its own slot and source); unregistering removes only
// this run's own entries, so an overlapping run of the same key stays
// reachable when the other one ends first.

#include "common/child_stop.h"
#include "common/session_stops.h"

#include <memory>
#include <stop_token>
#include <string>

namespace scribolant::transcription {

struct TranscriptionState;
struct WhisperSlot;

class WhisperRunRegistration {
public:
    // `parent`: a token whose stop also stops this run (the pipeline's run
    // token); none for a command's own run.
    WhisperRunRegistration(TranscriptionState& state, std::string key, const std::stop_token& parent = {});
    ~WhisperRunRegistration();
    WhisperRunRegistration(const WhisperRunRegistration&) = delete;
    WhisperRunRegistration& operator=(const WhisperRunRegistration&) = delete;

    const std::shared_ptr<WhisperSlot>& slot() const { return m_slot; }
    std::stop_token token() const { return m_stop.token(); }

private:
    TranscriptionState& m_state;
    std::string m_key;
    std::shared_ptr<WhisperSlot> m_slot;
    ChildStopSource m_stop;
    SessionStopTable::Registration m_token;
};

} // namespace scribolant::transcription
