#pragma once
// A short-lived child whose standard output is all we want from it: started,
// read until its output closes or `max_output` bytes came, never waited on
// past `end`. Afterwards the child's whole process group is killed and a
// detached thread collects it, so a child (or a grandchild holding its
// output) that does not end never blocks the caller.

#include "common/result.h"
#include "platform/process.h"

#include <chrono>
#include <string>

namespace scribolant::gpu::detail {

struct ChildOutput {
    std::string bytes;
    bool read_failed = false;  // bytes holds what came before the error
};

enum class ChildOutputError { SpawnFailed, Timeout };

// `launch.stdout_mode` is set to a pipe here. Throws std::system_error when
// a thread cannot be started (the child is killed first).
Result<ChildOutput, ChildOutputError> capture_child_output(platform::LaunchOptions launch,
                                                           std::chrono::steady_clock::time_point end,
                                                           std::size_t max_output);

} // namespace scribolant::gpu::detail
