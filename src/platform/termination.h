#pragma once
// Ending the application on SIGINT or SIGTERM through its own shutdown.
//
// A handler catches both signals, so no thread ends the process by their
// default action; this holds also for threads that libraries (the web
// engine, the graphics stack) start with signal masks of their own, where a
// blocked mask and sigwait() do not reach.

namespace scribolant::platform {

// Installs the handler. Call once, before waiting.
void catch_termination_signals();

// Blocks until a caught SIGINT or SIGTERM; returns its number. A signal that
// arrived before the call is not lost.
int wait_for_caught_termination();

} // namespace scribolant::platform
