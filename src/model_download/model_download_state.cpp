#include "model_download/model_download_state.h"

#include <algorithm>

namespace scribolant::model_download {

DownloadRegistration::DownloadRegistration(ModelDownloadState& state) : m_state(state)
{
    std::lock_guard lock(state.mutex);
    m_id = state.next_id++;
    state.active.emplace_back(m_id, m_source);
}

DownloadRegistration::~DownloadRegistration()
{
    std::lock_guard lock(m_state.mutex);
    std::erase_if(m_state.active, [this](const auto& entry) { return entry.first == m_id; });
}

void cancel_all_downloads(ModelDownloadState& state)
{
    std::vector<std::stop_source> sources;
    {
        std::lock_guard lock(state.mutex);
        for (auto& entry : state.active)
            sources.push_back(entry.second);
    }
    // Stop callbacks (the slot wait, a transfer's abort) run outside the lock.
    for (auto& source : sources)
        source.request_stop();
}

std::optional<TransferSlot> TransferSlot::acquire(ModelDownloadState& state, std::uint64_t id, std::stop_token cancel)
{
    // Registered before the lock is taken: a token already set runs the
    // callback here, at once.
    std::stop_callback wake(cancel, [&state] {
        std::lock_guard inner(state.slot_mutex);
        state.slot_changed.notify_all();
    });
    std::unique_lock lock(state.slot_mutex);
    state.slot_queue.push_back(id);
    state.slot_changed.wait(lock, [&] {
        return cancel.stop_requested() || (!state.slot_held && state.slot_queue.front() == id);
    });
    if (!state.slot_held && state.slot_queue.front() == id && !cancel.stop_requested()) {
        state.slot_queue.pop_front();
        state.slot_held = true;
        return TransferSlot(&state);
    }
    state.slot_queue.erase(std::find(state.slot_queue.begin(), state.slot_queue.end(), id));
    // The next in line may be free to go now.
    state.slot_changed.notify_all();
    return std::nullopt;
}

TransferSlot::~TransferSlot()
{
    if (!m_state)
        return;
    {
        std::lock_guard lock(m_state->slot_mutex);
        m_state->slot_held = false;
    }
    m_state->slot_changed.notify_all();
}

} // namespace scribolant::model_download
