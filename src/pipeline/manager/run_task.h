#pragma once
// The run task: the thread that one start or continue command leaves behind.
// It runs run_pipeline to its end and turns the outcome into the closing
// events and clean-up: a cancellation removes the checkpoint and sends
// pipeline:cancelled, a stage error sends pipeline:error and removes the
// checkpoint; both release the run's claim. A success needs nothing more.
//
// A run that throws is closed as an error of the stage the manager shows
// ("transcribing" before any), detail "Interne fout: " + what, so the
// pipeline never stays busy without an event. A task whose run has been
// replaced by a newer begin (after a forced clear) only prints its line:
// the checkpoint, the claim and the page's events belong to the newer run.

#include "pipeline/manager/run_pipeline.h"

#include <functional>
#include <stop_token>

namespace scribolant::pipeline {

enum class RunTaskKind {
    Background,  // start_background_pipeline
    Continue,    // continue_pipeline_summarization
};

// Starts a task on a thread of its own that the application joins at exit,
// after asking it to stop through the token it passes.
using RunLauncher = std::function<void(std::function<void(std::stop_token)>)>;

// The body of the task, on the calling thread; `app_stop` (the launcher's
// token) cancels the run too.
void run_task_body(RunTaskKind kind, RunEnvironment env, RunState run, std::stop_token app_stop = {});

// Hands the body to `launch` and returns at once.
void start_run_task(RunTaskKind kind, RunEnvironment env, RunState run, const RunLauncher& launch);

// Closes a finished run (no exception involved): the steps after
// run_pipeline returned.
void close_run(RunTaskKind kind, RunEnvironment& env, const RunState& run, const Status<PipelineError>& outcome);

} // namespace scribolant::pipeline
