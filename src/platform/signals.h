#pragma once
// Ending a process that serves until it is told to stop.

namespace scribolant::platform {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it
// starts afterwards, so that wait_for_termination() receives them. Call
// before any thread is started.
void block_termination_signals();

// Waits until SIGINT or SIGTERM arrives; returns the signal number.
int wait_for_termination();

} // namespace scribolant::platform
