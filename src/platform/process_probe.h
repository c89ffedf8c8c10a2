#pragma once
// Questions start-up asks about other processes and the language-model port.

#include <chrono>
#include <cstdint>

namespace scribolant::platform {

// True when a process with this id exists, whoever owns it (also a process
// that has ended but not been reaped). Takes the place of OpenProcess with
// PROCESS_QUERY_LIMITED_INFORMATION: like it, no name or owner is checked.
// Ids that cannot name a single process (0, or above the largest pid) are
// never running.
bool is_process_running(std::uint32_t pid);

// True when something accepts a TCP connection on 127.0.0.1:<port> within
// the timeout. The connection is closed at once; nothing is sent.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

// In place of SetErrorMode(SEM_FAILCRITICALERRORS): this platform shows no
// critical-error dialogs, so there is nothing to switch off.
inline void suppress_critical_error_dialogs() {}

} // namespace scribolant::platform
