#pragma once
// The summary run lock: one holder at a time among the summary runs and the
// transcriptions that want the GPU. A SummaryRunGuard is the owned hold; it
// releases the lock when dropped.
//
//   auto guard = acquire_run_lock_or_cancel(state, stop);
//   if (!guard) return cancelled;   // the token fired first; nothing held
//
// Thread-safe; a waiter blocks its own thread until it gets the lock or its
// token fires.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace scribolant::summarization {

struct SummarizationState;

// Taken only through acquire_run_lock_or_cancel and given back by the guard.
class SummaryRunLock {
public:
    bool held() const;
    // Blocks until the lock is free (true, now held) or the token fires
    // (false, nothing held).
    bool lock_or_cancel(std::stop_token stop);
    void unlock();

private:
    mutable std::mutex m_mutex;
    std::condition_variable_any m_released;
    bool m_held = false;
};

class SummaryRunGuard {
public:
    SummaryRunGuard(SummaryRunGuard&& other) noexcept : m_lock(std::exchange(other.m_lock, nullptr)) {}
    SummaryRunGuard& operator=(SummaryRunGuard&& other) noexcept;
    SummaryRunGuard(const SummaryRunGuard&) = delete;
    SummaryRunGuard& operator=(const SummaryRunGuard&) = delete;
    ~SummaryRunGuard() { release(); }

    // Gives the lock up now; a released guard does nothing more.
    void release();
    bool holds() const { return m_lock != nullptr; }

private:
    friend std::optional<SummaryRunGuard> acquire_run_lock_or_cancel(SummarizationState& state, std::stop_token stop);
    explicit SummaryRunGuard(SummaryRunLock* lock) : m_lock(lock) {}
    SummaryRunLock* m_lock = nullptr;
};

// Waits for the lock or the token, whichever comes first; a token that has
// already fired gives nothing even when the lock is free. The token is only
// watched.
std::optional<SummaryRunGuard> acquire_run_lock_or_cancel(SummarizationState& state, std::stop_token stop);

// What a GPU transcription holds while it runs: the lock, how the language
// model's server was dealt with ("stopped", "none" or "stop_unconfirmed")
// and how long the lock took, in whole milliseconds.
struct GpuRelease {
    SummaryRunGuard guard;
    std::string outcome;
    std::uint64_t wait_ms = 0;
};

// Takes the run lock (or gives nothing once the token fires) and stops a
// running language-model server, so the GPU is free until the guard goes.
std::optional<GpuRelease> release_llm_for_gpu_transcription(SummarizationState& state, std::stop_token stop);

} // namespace scribolant::summarization
