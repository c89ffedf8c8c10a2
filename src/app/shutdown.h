#pragma once
// Shutdown, on the transport's exit event only: a running WAV export, the
// ingest and restore work files, the running pipeline, then llama-server and
// the whisper-cli children, each of the last two within its time limit.
// Whatever is still alive afterwards dies with the process (every child
// carries a parent-death signal).

#include <chrono>
#include <functional>
#include <stop_token>

namespace scribolant::summarization {
struct SummarizationState;
}
namespace scribolant::transcription {
struct TranscriptionState;
}

namespace scribolant::app {

class Application;

enum class RunEvent { Ready, WindowEvent, ExitRequested, Exit };

struct ShutdownTimings {
    std::chrono::milliseconds pause_after_cancel{500};
    std::chrono::milliseconds llama_server_limit{3000};
    std::chrono::milliseconds whisper_limit{3000};
};

// A step that may block; it is asked to stop when its limit has passed and
// is then abandoned on its own thread, which must not outlive what it
// captured (capture shared handles).
using LimitedStep = std::function<void(std::stop_token)>;

struct ShutdownSteps {
    std::function<void()> abort_wav_export;
    std::function<void()> abort_ingests_and_remove_root;  // empty: nothing to do
    std::function<void()> cleanup_own_restore_files;      // empty: nothing to do
    // Cancels the running pipeline's token; true when there was one.
    std::function<bool()> cancel_pipeline;
    LimitedStep stop_llama_server;
    LimitedStep kill_whisper;
    std::function<void(std::chrono::milliseconds)> sleep;
    ShutdownTimings timings;
};

// The steps over the application's own states.
ShutdownSteps shutdown_steps_for(Application& app);

// Acts on RunEvent::Exit only; every other event returns at once. Blocks the
// caller for the steps, at most about pause + both limits beyond the
// clean-ups.
void on_run_event(RunEvent event, const ShutdownSteps& steps);

// Runs the step on a thread of its own; true when it ended within the limit.
// Otherwise the step is asked to stop and left running.
bool run_with_time_limit(const LimitedStep& step, std::chrono::milliseconds limit);

// Stops the server in the slot, if any; the instance stays in its slot.
void shutdown_stop_llama_server(summarization::SummarizationState& state, std::stop_token stop);

// Kills every whisper-cli child in the map, then empties the map.
void shutdown_kill_whisper(transcription::TranscriptionState& state, std::stop_token stop);

} // namespace scribolant::app
