#pragma once
// The per-session pipeline logs kept while a meeting runs; empty at start-up.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace scribolant::pipeline_log {

struct SessionPipelineLog;  // the session-log subsystem's record

struct PipelineLogState {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<SessionPipelineLog>> sessions;  // by session id
};

} // namespace scribolant::pipeline_log
