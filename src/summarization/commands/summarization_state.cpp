/*
 * Creates the summarization state and handles its shared parts: the diagnostic lists, the engine
 * cache and the server slot. Lists and cache have their own mutexes, taken here, while the server
 * slot relies on the caller's lock. Reading the notes drains them; reading the events leaves them
 * in place.
 */
#include "summarization/commands/summarization_state.h"

#include "common/diag.h"
#include "engines_layout/engines_layout.h"

namespace scribolant::summarization {

std::shared_ptr<SummarizationState> summarization_state_init()
{
    if (engines_layout::resolve_engines_layout())
        diag::out("[SummarizationState] llama-server available but no model path yet — will create on first use");
    else
        diag::out("[SummarizationState] llama-server.exe not found, using CLI fallback");
    return std::make_shared<SummarizationState>();
}

std::vector<std::string> engine_notes_take(SummarizationState& state)
{
    std::lock_guard lock(state.notes->mutex);
    return std::exchange(state.notes->texts, {});
}

std::vector<std::string> engine_notes_clone(SummarizationState& state)
{
    std::lock_guard lock(state.events->mutex);
    return state.events->texts;
}

void clear_engine_cache(SummarizationState& state)
{
    std::map<std::string, std::shared_ptr<SummarizationEngine>> dropped;
    {
        std::lock_guard cache(state.engine_cache.mutex);
        dropped.swap(state.engine_cache.engines);
    }
}

bool retire_and_stop_server(SummarizationState& state)
{
    // Retiring comes first, so an engine still held by a running job is refused before the child
    // is stopped.
    state.server->retire();
    clear_engine_cache(state);
    if (!state.server->stop_confirmed())
        return false;
    state.server.reset();
    return true;
}

} // namespace scribolant::summarization
