#pragma once
// The summary run lock: one holder at a time among the summary runs and the
// transcriptions that want the GPU. A SummaryRunGuard is the owned hold.
//
// Two kinds of hold:
// - A plain hold (acquire_run_lock_or_cancel, a GPU transcription): dropping
//   it gives the lock back.
// - A summarizing task's hold (acquire_summary_task_guard; the guard is then
//   also called SummarizationTaskGuard and the lock its permit). The task's
//   normal end is stop_server_after_task, which stops the server, gives the
//   permit back and leaves the guard empty. A guard dropped while it still
//   holds the permit means the task never got there, and the guard takes
//   over without ever blocking: on a task-pool thread it hands the stop to a
//   background task (task_end_guard) and returns; elsewhere it only retires
//   the server handle (when the server slot's lock is free at that moment),
//   prints "[SummarizationState] Taak beëindigd zonder runtime; server
//   geretireerd" and gives the permit back.
//
//   auto guard = acquire_summary_task_guard(state, stop);
//   if (!guard) return cancelled;   // the token fired first; nothing held
//   ... the run ...
//   stop_server_after_task(*guard);
//
// Thread-safe; a waiter blocks its own thread until it gets the lock or its
// token fires.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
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

struct StopReport;

class SummaryRunGuard {
public:
    SummaryRunGuard(SummaryRunGuard&& other) noexcept
        : m_state(std::move(other.m_state)), m_lock(std::exchange(other.m_lock, nullptr))
    {
    }
    // Ends the old hold as a drop would.
    SummaryRunGuard& operator=(SummaryRunGuard&& other) noexcept;
    SummaryRunGuard(const SummaryRunGuard&) = delete;
    SummaryRunGuard& operator=(const SummaryRunGuard&) = delete;
    // A plain hold gives the lock back; a task's hold still holding the
    // permit runs the end logic described above.
    ~SummaryRunGuard();

    // Gives the lock up now without any end logic (the task disarms its
    // guard); a released guard does nothing more.
    void release();
    bool holds() const { return m_lock != nullptr; }

private:
    friend std::optional<SummaryRunGuard> acquire_run_lock_or_cancel(SummarizationState& state, std::stop_token stop);
    friend std::optional<SummaryRunGuard> acquire_summary_task_guard(std::shared_ptr<SummarizationState> state,
                                                                     std::stop_token stop);
    friend StopReport stop_server_after_task(SummaryRunGuard& guard);
    SummaryRunGuard(std::shared_ptr<SummarizationState> state, SummaryRunLock* lock)
        : m_state(std::move(state)), m_lock(lock)
    {
    }
    void end() noexcept;

    // The server slot and the engine cache; only a task's hold has it.
    std::shared_ptr<SummarizationState> m_state;
    SummaryRunLock* m_lock = nullptr;  // the permit
};

using SummarizationTaskGuard = SummaryRunGuard;

// Waits for the lock or the token, whichever comes first; a token that has
// already fired gives nothing even when the lock is free. The token is only
// watched. A plain hold.
std::optional<SummaryRunGuard> acquire_run_lock_or_cancel(SummarizationState& state, std::stop_token stop);

// The same wait, for a summarizing task: the hold is a task guard.
std::optional<SummaryRunGuard> acquire_summary_task_guard(std::shared_ptr<SummarizationState> state,
                                                          std::stop_token stop);

// How the server was left after a job.
struct StopReport {
    // The context safety net's summary, when there was a server.
    std::optional<std::string> ctx_fallback;
    std::string status;  // "stopped", "stop_unconfirmed" or "none"
    bool operator==(const StopReport&) const = default;
};

// Stop-after-job: under the server slot's lock, "none" (and no line)
// without a server; else takes the server's safety-net summary, retires the
// handle, clears the engine cache, stops the server with up to three
// attempts, prints "[SummarizationState] Server na de taak: gestopt" (or
// "stop niet bevestigd") and answers "stopped" or "stop_unconfirmed". A
// confirmed stop empties the slot; an unconfirmed one leaves the retired
// handle there, so the next run's preparation tries the stop again before it
// makes a new one. Blocks while the slot is busy.
StopReport report_server_after_job(SummarizationState& state);

// The normal end of a summarizing task: report_server_after_job, then the
// permit goes back and the guard is left empty. Status "none" for a guard
// that holds nothing or is a plain hold.
StopReport stop_server_after_task(SummaryRunGuard& guard);

// The background end of a task whose guard was dropped: the stop after the
// job, "[SummarizationState] Taak zonder afronding beëindigd; server: " +
// outcome, then the permit goes back.
void task_end_guard(std::shared_ptr<SummarizationState> state, SummaryRunGuard permit);

// What a GPU transcription holds while it runs: the lock, how the language
// model's server was dealt with ("stopped", "none" or "stop_unconfirmed")
// and how long the lock took, in whole milliseconds.
struct GpuRelease {
    SummaryRunGuard guard;
    std::string outcome;
    std::uint64_t wait_ms = 0;
};

// Takes the run lock (or gives nothing once the token fires) and stops a
// running language-model server, so the GPU is free until the guard goes:
// the handle is retired and the engine cache emptied first; a confirmed stop
// empties the slot ("stopped"), an unconfirmed one leaves it
// ("stop_unconfirmed"); "none" without a server. A plain hold.
std::optional<GpuRelease> release_llm_for_gpu_transcription(SummarizationState& state, std::stop_token stop);

} // namespace scribolant::summarization
