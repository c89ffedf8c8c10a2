#pragma once
// Small steps every stage takes: a checkpoint saved only while the run still
// speaks for its meeting, and a write into the session's log entry.

#include "pipeline/manager/checkpoint_store.h"
#include "pipeline/manager/run_pipeline.h"
#include "pipeline_log/pipeline_log_state.h"

#include <functional>
#include <string>

namespace scribolant::pipeline {

// A run replaced by a newer begin (after a forced clear) saves nothing: the
// checkpoint belongs to the newer run.
inline void save_checkpoint(RunEnvironment& env, const RunState& run, PipelineStage stage, ProcessingPriority priority)
{
    if (run_is_current(env, run))
        checkpoint_save(run.request.session_id, std::move(stage), priority);
}

inline void update_run_log(RunEnvironment& env, const std::string& session_id,
                           const std::function<void(pipeline_log::PipelineLogEntry&)>& change)
{
    if (env.pipeline_log)
        pipeline_log::update_pipeline_log_entry(*env.pipeline_log, session_id, change);
}

} // namespace scribolant::pipeline
