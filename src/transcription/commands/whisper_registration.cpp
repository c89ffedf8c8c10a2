/*
 * Keeps a whisper run's child slot and stop source in the shared state for as long as the object
 * lives, so the run can be found by key.
 */
#include "transcription/commands/whisper_registration.h"

#include "transcription/commands/transcription_state.h"

namespace scribolant::transcription {

WhisperRunRegistration::WhisperRunRegistration(TranscriptionState& state, std::string key,
                                               const std::stop_token& parent)
    : m_state(state), m_key(std::move(key)), m_slot(std::make_shared<WhisperSlot>()), m_stop(parent)
{
    std::lock_guard lock(m_state.children_mutex);
    m_state.children[m_key] = m_slot;
    m_token = m_state.tokens.add(m_key, m_stop.source());
}

WhisperRunRegistration::~WhisperRunRegistration()
{
    std::lock_guard lock(m_state.children_mutex);
    auto found = m_state.children.find(m_key);
    if (found != m_state.children.end() && found->second == m_slot)
        m_state.children.erase(found);
    // Released while children_mutex is still held, which follows the lock order of
    // TranscriptionState.
    m_token.release();
}

} // namespace scribolant::transcription
