#pragma once
// The language-model runtime's managed state. Shutdown uses only the server
// slot; the runtime fills the rest of the state as it is built.

#include "common/session_stops.h"
#include "summarization/commands/run_lock.h"

#include <memory>
#include <mutex>
#include <stop_token>

namespace scribolant::summarization {

// A running llama-server child as the runtime keeps it.
class LlamaServerInstance {
public:
    virtual ~LlamaServerInstance() = default;
    // Kills the child, waits for its end and removes llama-server.pid. May
    // block; an implementation should give up soon after a stop request.
    virtual void stop(std::stop_token stop) = 0;
};

struct SummarizationState {
    // Held across a stop or a start of the server, so a waiter may wait long.
    std::mutex server_mutex;
    std::shared_ptr<LlamaServerInstance> server;  // none at start-up

    // The running summaries: cancel_summary stops a session's job through
    // this.
    SessionStopTable tokens;

    // One summary run, or one GPU transcription, at a time.
    SummaryRunLock run_lock;
};

// The state start-up registers: no server yet. The runtime starts the server
// on first use, once a model has been chosen.
inline std::shared_ptr<SummarizationState> summarization_state_init()
{
    return std::make_shared<SummarizationState>();
}

} // namespace scribolant::summarization
