#pragma once
// The GPU-to-CPU fallback latch: once a GPU run has failed, the child
// processes run on the CPU for the rest of the process.

#include <atomic>

namespace scribolant::runtime_fallback {

struct RuntimeFallbackState {
    std::atomic<bool> cpu_fallback{false};  // off at start-up
};

} // namespace scribolant::runtime_fallback
