#include "summarization/commands/server_commands.h"

#include "common/diag.h"

namespace scribolant::summarization {

void cancel_summary(SummarizationState& state, const std::string& session_id)
{
    diag::out("[Command] cancel_summary: " + session_id);
    if (state.tokens.request_stop(session_id))
        diag::out("[Command]   Cancellation sent");
    else
        diag::out("[Command]   No active job");
}

void stop_llm_server(SummarizationState& state, std::stop_token stop)
{
    diag::out("[Command] stop_llm_server");
    std::lock_guard slot(state.server_mutex);
    if (!state.server) {
        diag::out("[Command]   No server running");
        return;
    }
    // The handle's own stop (the real server's: process slot emptied and
    // verified cleared, pid file removed); the handle is not retired.
    state.server->stop(stop);
    diag::out("[Command]   Server stopped");
}

} // namespace scribolant::summarization
