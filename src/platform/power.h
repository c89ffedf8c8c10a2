#pragma once
// Keeping the machine awake while long work runs.
//
// The pipeline holds a process-wide, reference-counted sleep prevention
// (system and display) through SleepPreventionGuard; a model download runs a
// small keep-awake thread (system only) through KeepAwakeHandle. Neither is
// essential: when the system refuses, a warning goes to standard error and
// the work goes on.
//
// On this platform a hold is a systemd-logind inhibitor lock ("sleep:idle",
// or "sleep" for the system only) taken over the system D-Bus; without a
// reachable system bus every hold is refused with a logged warning.

#include "common/result.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace scribolant::platform {

enum class PowerScope { SystemAndDisplay, System };

// Releases itself when dropped.
class PowerHold {
public:
    virtual ~PowerHold() = default;
};

// Takes the place of PowerCreateRequest/PowerSetRequest and
// SetThreadExecutionState; tests pass a fake.
class PowerBackend {
public:
    virtual ~PowerBackend() = default;
    virtual Result<std::unique_ptr<PowerHold>, std::string> hold(PowerScope scope, std::string_view reason) = 0;
};

std::unique_ptr<PowerBackend> make_logind_power_backend();

// One record behind one mutex; the backend calls that create and drop the
// hold run under it.
class SleepPrevention {
public:
    // Releases once when dropped (or moved from and dropped).
    class Guard {
    public:
        Guard(Guard&& other) noexcept : m_owner(std::exchange(other.m_owner, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept;
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard();

    private:
        friend class SleepPrevention;
        explicit Guard(SleepPrevention* owner) : m_owner(owner) {}
        SleepPrevention* m_owner;
    };

    explicit SleepPrevention(std::unique_ptr<PowerBackend> backend);

    // No guard when the system refused; then no release follows.
    std::optional<Guard> acquire();
    void release();

    std::uint32_t refcount() const;
    bool active() const;

private:
    std::unique_ptr<PowerBackend> m_backend;
    mutable std::mutex m_mutex;
    std::unique_ptr<PowerHold> m_request;
    std::uint32_t m_refcount = 0;
};

using SleepPreventionGuard = SleepPrevention::Guard;

// The process-wide record over logind, made on first use.
SleepPrevention& process_sleep_prevention();
std::optional<SleepPreventionGuard> acquire_sleep_prevention();
void release_sleep_prevention();

inline constexpr std::string_view kKeepAwakeThreadName = "scribolant-keep-awake";

// Dropping it stops the keep-awake thread and waits for it, which releases
// its hold at once. Empty (no thread) when the thread could not start.
class KeepAwakeHandle {
public:
    KeepAwakeHandle() = default;
    explicit KeepAwakeHandle(std::jthread thread) : m_thread(std::move(thread)) {}
    KeepAwakeHandle(KeepAwakeHandle&&) = default;
    KeepAwakeHandle& operator=(KeepAwakeHandle&&) = default;
    ~KeepAwakeHandle() = default;  // jthread: request stop, then join
    bool has_thread() const { return m_thread.joinable(); }

private:
    std::jthread m_thread;
};

// Blocks until the thread reports whether its hold was granted. The backend
// must outlive the handle.
KeepAwakeHandle start_download_keep_awake(PowerBackend& backend);
KeepAwakeHandle start_download_keep_awake();

} // namespace scribolant::platform
