#include "summarization/commands/server_commands.h"

#include "common/diag.h"
#include "summarization/llama_server/llama_server.h"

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
    if (auto handle = std::dynamic_pointer_cast<LlamaServerHandle>(state.server))
        llama_server_stop(*handle, stop);  // slot emptied, verified cleared, pid file removed; not retired
    else
        state.server->stop(stop);
    diag::out("[Command]   Server stopped");
}

} // namespace scribolant::summarization
