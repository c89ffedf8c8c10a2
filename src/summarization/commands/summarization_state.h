#pragma once
// The language-model runtime's managed state: the server slot, the run lock,
// the running summaries, and the lists and latch that outlive each server
// handle (every handle made for a run shares them).

#include "common/session_stops.h"
#include "summarization/commands/run_lock.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace scribolant::summarization {

// A running llama-server child as the runtime keeps it.
class LlamaServerInstance {
public:
    virtual ~LlamaServerInstance() = default;
    // Kills the child, waits for its end and removes llama-server.pid. May
    // block; an implementation should give up soon after a stop request.
    virtual void stop(std::stop_token stop) = 0;
    // From now on every request through this instance is refused, so an
    // engine still holding it stops using it. Never blocks.
    virtual void retire() {}
    // Stops the child with up to three bounded attempts; true when its end
    // was seen.
    virtual bool stop_confirmed()
    {
        stop({});
        return true;
    }
    // The context safety net's summary of this server, for the job's
    // diagnostics; none for an instance that has no such net.
    virtual std::optional<std::string> fallback_summary() const { return std::nullopt; }
};

class SummarizationEngine;  // the minutes engine (summarization/qwen3)

// The engines a summary command made, by key, for reuse by the next one.
struct EngineCache {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SummarizationEngine>> engines;
};

// A list of diagnostic texts shared between a handle and the state; the
// mutex guards one append, copy or take, never a wait.
struct TextList {
    std::mutex mutex;
    std::vector<std::string> texts;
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

    // Cleared whenever the server is stopped after a task: its engines hold
    // the retired handle.
    EngineCache engine_cache;

    // Set once a GPU launch failed: every later launch runs on the CPU.
    std::shared_ptr<std::atomic<bool>> cpu_fallback = std::make_shared<std::atomic<bool>>(false);
    // WP-CF decisions of every start; the handles cap it at 16.
    std::shared_ptr<TextList> events = std::make_shared<TextList>();
    // Launch summaries and run notes of the handles made for runs.
    std::shared_ptr<TextList> notes = std::make_shared<TextList>();
};

// The state start-up registers: no server yet. Prints whether a server can
// be resolved from the engines layout; a run without one uses the one-shot
// command-line path.
std::shared_ptr<SummarizationState> summarization_state_init();

// The note list's texts, leaving it empty.
std::vector<std::string> engine_notes_take(SummarizationState& state);
// A copy of the event list's texts.
std::vector<std::string> engine_notes_clone(SummarizationState& state);

// Empties the engine cache. The engines are dropped after its lock is
// released (an engine's end may take locks of its own).
void clear_engine_cache(SummarizationState& state);

// Call with server_mutex held and a server in the slot: retires the handle,
// empties the engine cache and stops the server with confirmation. A
// confirmed stop empties the slot (true); an unconfirmed one leaves the
// retired handle there (false).
bool retire_and_stop_server(SummarizationState& state);

} // namespace scribolant::summarization
