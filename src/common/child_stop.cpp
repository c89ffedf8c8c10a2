/*
 * Chains a child's stop to its parent's and provides a sleep that a stop request cuts short.
 */
#include "common/child_stop.h"

#include <condition_variable>
#include <mutex>

namespace scribolant {

ChildStopSource::ChildStopSource(const std::stop_token& parent)
    : m_chain(std::make_unique<std::stop_callback<Forward>>(parent, Forward{m_source}))
{
}

bool pause_or_stopped(std::chrono::milliseconds pause, std::stop_token stop)
{
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    // The predicate is constantly false, so wait_for() returns false on timeout and stop alike;
    // only the token tells them apart.
    return !never.wait_for(lock, stop, pause, [] { return false; }) && !stop.stop_requested();
}

} // namespace scribolant
