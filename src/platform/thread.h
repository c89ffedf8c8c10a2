#pragma once
// Running work on a thread whose stack size is chosen by the caller.

#include "common/result.h"

#include <cstddef>
#include <functional>
#include <string>

namespace scribolant::platform {

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it
// to end. Fails, without running `work`, when the thread cannot be created.
// An exception thrown by `work` is rethrown in the caller.
Status<std::string> run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work);

} // namespace scribolant::platform
