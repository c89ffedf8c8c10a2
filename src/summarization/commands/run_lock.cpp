/*
 * Passes one run lock between summary tasks and GPU transcriptions, with guards that decide what
 * ending a hold involves. The run lock is taken first and the server slot's mutex after it, and
 * the permit goes back only once the stop has been attempted or handed on. A guard with a state
 * pointer is a task's hold; without one, dropping it merely unlocks.
 */
#include "summarization/commands/run_lock.h"

#include "common/blocking_pool.h"
#include "common/diag.h"
#include "summarization/commands/summarization_state.h"

namespace scribolant::summarization {

bool SummaryRunLock::held() const
{
    std::lock_guard lock(m_mutex);
    return m_held;
}

SummaryRunGuard& SummaryRunGuard::operator=(SummaryRunGuard&& other) noexcept
{
    if (this != &other) {
        // The old hold must end before its members are overwritten, or its permit would never be
        // given back.
        end();
        m_state = std::move(other.m_state);
        m_lock = std::exchange(other.m_lock, nullptr);
    }
    return *this;
}

SummaryRunGuard::~SummaryRunGuard() { end(); }

void SummaryRunGuard::release()
{
    m_state.reset();
    SummaryRunLock* lock = std::exchange(m_lock, nullptr);
    if (!lock)
        return;
    lock->unlock();
}

void SummaryRunGuard::end() noexcept
{
    // This local keeps the state, and the run lock inside it, alive until the permit has been
    // released at the end.
    std::shared_ptr<SummarizationState> state = std::move(m_state);
    if (!state || !m_lock) {
        release();
        return;
    }
    // The permit, as a plain hold of its own.
    auto permit = std::make_shared<SummaryRunGuard>(SummaryRunGuard(nullptr, std::exchange(m_lock, nullptr)));
    // The guard is move-only, so a shared_ptr lets the task and this function both reach it: if
    // spawn throws, the permit is still here for the path below. Having no state, it just unlocks
    // if it is dropped.
    if (on_task_pool_thread()) {
        try {
            // Not waited for: the task ends on its own and gives the permit
            // back then.
            (void)blocking_pool().spawn([state, permit] { task_end_guard(state, std::move(*permit)); });
            return;
        } catch (...) {
            // No task could be started: end as off the pools.
        }
    }
    try {
        // Never waits, since this can run in a destructor; a busy slot means the handle is not
        // retired.
        std::unique_lock slot(state->server_mutex, std::try_to_lock);
        if (slot.owns_lock() && state->server)
            state->server->retire();
    } catch (...) {
        // try_lock may throw on a broken mutex: the handle stays as it is.
    }
    diag::out("[SummarizationState] Taak beëindigd zonder runtime; server geretireerd");
    permit->release();
}

bool SummaryRunLock::lock_or_cancel(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
    // The wait returns the predicate's value, which is true for a free lock even when the token
    // has fired, so the token is tested again.
    if (!m_released.wait(lock, stop, [&] { return !m_held; }) || stop.stop_requested())
        return false;
    m_held = true;
    return true;
}

void SummaryRunLock::unlock()
{
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
    }
    // Notified after the mutex is freed, so a woken waiter does not block on it at once. Every
    // waiter wakes and the first to set m_held wins.
    m_released.notify_all();
}

std::optional<SummaryRunGuard> acquire_run_lock_or_cancel(SummarizationState& state, std::stop_token stop)
{
    if (!state.run_lock.lock_or_cancel(stop))
        return std::nullopt;
    return SummaryRunGuard(nullptr, &state.run_lock);
}

std::optional<SummaryRunGuard> acquire_summary_task_guard(std::shared_ptr<SummarizationState> state,
                                                          std::stop_token stop)
{
    if (!state->run_lock.lock_or_cancel(stop))
        return std::nullopt;
    // Read before the move, because the order in which the arguments below are evaluated is
    // unspecified.
    SummaryRunLock* lock = &state->run_lock;
    return SummaryRunGuard(std::move(state), lock);
}

StopReport report_server_after_job(SummarizationState& state)
{
    std::lock_guard slot(state.server_mutex);
    if (!state.server)
        return StopReport{std::nullopt, "none"};
    // The summary is taken first, because a confirmed stop empties the slot.
    StopReport report{state.server->fallback_summary(), "stopped"};
    const bool stopped = retire_and_stop_server(state);
    diag::out(std::string("[SummarizationState] Server na de taak: ") + (stopped ? "gestopt" : "stop niet bevestigd"));
    if (!stopped)
        report.status = "stop_unconfirmed";
    return report;
}

StopReport stop_server_after_task(SummaryRunGuard& guard)
{
    StopReport report{std::nullopt, "none"};
    if (guard.m_state && guard.m_lock)
        report = report_server_after_job(*guard.m_state);
    // Comes after the stop, so the next holder does not start while this server is still being
    // stopped.
    guard.release();
    return report;
}

void task_end_guard(std::shared_ptr<SummarizationState> state, SummaryRunGuard permit)
{
    const StopReport report = report_server_after_job(*state);
    diag::out("[SummarizationState] Taak zonder afronding beëindigd; server: " + report.status);
    permit.release();
}

std::optional<GpuRelease> release_llm_for_gpu_transcription(SummarizationState& state, std::stop_token stop)
{
    const auto started = std::chrono::steady_clock::now();
    auto guard = acquire_run_lock_or_cancel(state, stop);
    if (!guard)
        return std::nullopt;
    GpuRelease release{std::move(*guard), "none", 0};
    // Measures the wait for the run lock only; time spent on the server slot or the stop is not
    // included.
    release.wait_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    std::lock_guard server_lock(state.server_mutex);
    if (state.server) {
        if (retire_and_stop_server(state)) {
            release.outcome = "stopped";
            diag::out("[SummarizationState] llama-server gestopt vóór transcriptie op de videokaart");
        } else {
            release.outcome = "stop_unconfirmed";
            diag::out("[SummarizationState] llama-server-stop niet bevestigd vóór transcriptie op de videokaart");
        }
    }
    return release;
}

} // namespace scribolant::summarization
