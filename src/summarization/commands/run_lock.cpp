#include "summarization/commands/run_lock.h"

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
        release();
        m_lock = std::exchange(other.m_lock, nullptr);
    }
    return *this;
}

void SummaryRunGuard::release()
{
    SummaryRunLock* lock = std::exchange(m_lock, nullptr);
    if (!lock)
        return;
    lock->unlock();
}

bool SummaryRunLock::lock_or_cancel(std::stop_token stop)
{
    std::unique_lock lock(m_mutex);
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
    m_released.notify_all();
}

std::optional<SummaryRunGuard> acquire_run_lock_or_cancel(SummarizationState& state, std::stop_token stop)
{
    if (!state.run_lock.lock_or_cancel(stop))
        return std::nullopt;
    return SummaryRunGuard(&state.run_lock);
}

std::optional<GpuRelease> release_llm_for_gpu_transcription(SummarizationState& state, std::stop_token stop)
{
    const auto started = std::chrono::steady_clock::now();
    auto guard = acquire_run_lock_or_cancel(state, stop);
    if (!guard)
        return std::nullopt;
    GpuRelease release{std::move(*guard), "none", 0};
    release.wait_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
    std::lock_guard server_lock(state.server_mutex);
    if (state.server) {
        state.server->stop(stop);
        state.server.reset();
        release.outcome = "stopped";
        diag::out("[SummarizationState] llama-server gestopt vóór transcriptie op de videokaart");
    }
    return release;
}

} // namespace scribolant::summarization
