#pragma once
// The model downloads of this process: every started download that has not
// ended is registered with its cancellation token, and one transfer slot
// lets a single download at a time touch the network and the model files;
// the others wait for it in arrival order, and their wait ends at once when
// they are cancelled. Created empty at start-up.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace scribolant::model_download {

struct ModelDownloadState {
    std::mutex mutex;  // guards `active`, held only for one list operation
    std::vector<std::pair<std::uint64_t, std::stop_source>> active;
    std::uint64_t next_id = 0;  // guarded by `mutex`

    // The transfer slot: a first-come, first-served queue of waiting ids.
    std::mutex slot_mutex;
    std::condition_variable slot_changed;
    bool slot_held = false;
    std::deque<std::uint64_t> slot_queue;
};

// A download's entry in `active`; removes every entry with its id when it is
// dropped.
class DownloadRegistration {
public:
    explicit DownloadRegistration(ModelDownloadState& state);
    ~DownloadRegistration();
    DownloadRegistration(const DownloadRegistration&) = delete;
    DownloadRegistration& operator=(const DownloadRegistration&) = delete;

    std::uint64_t id() const { return m_id; }
    std::stop_token token() const { return m_source.get_token(); }
    std::stop_source source() const { return m_source; }

private:
    ModelDownloadState& m_state;
    std::uint64_t m_id = 0;
    std::stop_source m_source;
};

// Sets the token of every registered download, running or waiting.
void cancel_all_downloads(ModelDownloadState& state);

// Holds the transfer slot until dropped.
class TransferSlot {
public:
    // Waits for the slot in arrival order; none when `cancel` is set first
    // (the waiter then leaves the queue).
    static std::optional<TransferSlot> acquire(ModelDownloadState& state, std::uint64_t id, std::stop_token cancel);
    ~TransferSlot();
    TransferSlot(TransferSlot&& other) noexcept : m_state(std::exchange(other.m_state, nullptr)) {}
    TransferSlot(const TransferSlot&) = delete;
    TransferSlot& operator=(const TransferSlot&) = delete;
    TransferSlot& operator=(TransferSlot&&) = delete;

private:
    explicit TransferSlot(ModelDownloadState* state) : m_state(state) {}
    ModelDownloadState* m_state;
};

} // namespace scribolant::model_download
