/*
 * Tears down one session in a fixed order: look at the run slot, stop the run's token and the
 * stage tokens, kill the whisper child, free the slot, drop the checkpoint. The stops come before
 * the slot is freed, so the old run has been told to stop before a new one can claim the pipeline.
 * Steps that fail are logged or ignored, and the later ones still run.
 */
#include "pipeline/manager/force_clear.h"

#include "common/diag.h"
#include "diarization/commands/diarization_state.h"
#include "pipeline/manager/checkpoint_store.h"
#include "summarization/commands/summarization_state.h"
#include "transcription/commands/transcription_state.h"

#include <chrono>

namespace scribolant::pipeline {

namespace {

constexpr std::chrono::seconds whisper_exit_wait{3};

void remove_checkpoint_of(std::string_view session_id)
{
    if (auto removed = checkpoint_remove(session_id); !removed)
        diag::err("[Pipeline] Failed to clear checkpoint for deleted session: " + removed.error());
}

void kill_whisper_child(transcription::TranscriptionState& state, std::string_view session_id)
{
    // Table lock first, slot lock second; both last until the function returns.
    std::lock_guard table(state.children_mutex);
    auto it = state.children.find(std::string(session_id));
    if (it == state.children.end())
        return;
    // This copy keeps the slot, and the mutex locked below, alive once the table entry is erased.
    std::shared_ptr<transcription::WhisperSlot> slot = it->second;
    state.children.erase(it);
    if (!slot)
        return;
    std::lock_guard held(slot->mutex);
    if (!slot->child)
        return;
    diag::out("[Pipeline] Killing whisper child for force-cleared session " + std::string(session_id));
    (void)slot->child->kill_tree();
    (void)slot->child->wait_for(whisper_exit_wait);
}

} // namespace

void force_clear_pipeline(RunEnvironment& env, std::string_view session_id)
{
    {
        // An empty slot does not return here: tokens, child or checkpoint can still be left for
        // the session.
        auto active = env.manager->active_session.lock();
        if (active->has_value() && **active != session_id) {
            // Another meeting runs on untouched.
            remove_checkpoint_of(session_id);
            return;
        }
    }
    // Stopped outside the lock: the stop runs the callbacks of the run's
    // stages, which may take locks of their own.
    std::stop_source token(std::nostopstate);
    {
        // With nothing stored, the token keeps no stop state and stop_possible() below is false.
        auto stored = env.manager->cancel_token.lock();
        if (stored->has_value())
            token = **stored;
    }
    if (token.stop_possible()) {
        token.request_stop();
        diag::out("[Pipeline] Cancel token triggered for deleted session " + std::string(session_id));
    }
    if (env.transcription)
        env.transcription->tokens.request_stop(session_id);
    if (env.diarization)
        env.diarization->tokens.request_stop(session_id);
    if (env.summarization)
        env.summarization->tokens.request_stop(session_id);
    if (env.transcription)
        kill_whisper_child(*env.transcription, session_id);
    pipeline_manager_mark_idle(*env.manager, session_id);
    remove_checkpoint_of(session_id);
    diag::out("[Pipeline] Force-cleared pipeline state for session " + std::string(session_id));
}

} // namespace scribolant::pipeline
