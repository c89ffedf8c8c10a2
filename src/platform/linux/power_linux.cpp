/*
 * Holds off system sleep with logind inhibitor locks, where an open descriptor is the lock and
 * closing it ends the lock. Pipeline work shares one counted request for the process: the first
 * guard opens it and the last release closes it. A download takes a separate hold on a thread of
 * its own, which keeps it until the handle's thread is asked to stop. A refused lock is logged and
 * the work goes on without it.
 */
#include "platform/power.h"

#include "common/diag.h"

#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <future>
#include <pthread.h>
#include <stop_token>
#include <system_error>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace scribolant::platform {

namespace {

constexpr const char* kPipelineReason = "Scribolant pipeline processing";
constexpr const char* kDownloadReason = "Scribolant model download";

// The inhibitor lasts as long as logind's descriptor stays open.
class InhibitorHold final : public PowerHold {
public:
    // Takes ownership of the descriptor, which must be open: the destructor closes it without a
    // check.
    explicit InhibitorHold(int fd) : m_fd(fd) {}
    ~InhibitorHold() override { ::close(m_fd); }

private:
    int m_fd;
};

class LogindPowerBackend final : public PowerBackend {
public:
    Result<std::unique_ptr<PowerHold>, std::string> hold(PowerScope scope, std::string_view reason) override
    {
        sd_bus* bus = nullptr;
        int r = sd_bus_open_system(&bus);
        if (r < 0)
            return Err("system bus not reachable: " + std::string(std::strerror(-r)));
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const std::string why(reason);
        // Blocks sleep, and for the display scope idle handling too. The reply carries the lock as
        // a descriptor.
        r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                               "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss",
                               scope == PowerScope::SystemAndDisplay ? "sleep:idle" : "sleep", "Scribolant",
                               why.c_str(), "block");
        std::string failure;
        int fd = -1;
        if (r < 0) {
            // Must come before sd_bus_error_free below, which releases error.message.
            failure = "Inhibit failed: " + std::string(error.message ? error.message : std::strerror(-r));
        } else {
            int bus_fd = -1;
            // The copy gets number 3 or higher, so it cannot land on a standard stream, and is
            // close-on-exec, so a started program does not keep the lock alive.
            r = sd_bus_message_read(reply, "h", &bus_fd);
            // The message owns its descriptor; keep a copy of our own.
            if (r < 0 || (fd = ::fcntl(bus_fd, F_DUPFD_CLOEXEC, 3)) < 0)
                failure = "Inhibit returned no lock";
        }
        // Reached on success and failure alike. The duplicated descriptor outlives both the reply
        // and the connection.
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
        if (fd < 0)
            return Err(failure);
        return std::unique_ptr<PowerHold>(std::make_unique<InhibitorHold>(fd));
    }
};

} // namespace

std::unique_ptr<PowerBackend> make_logind_power_backend() { return std::make_unique<LogindPowerBackend>(); }

// Gives up the claim held so far, then takes over the other's. Without the self-check, assigning a
// guard to itself would release its own claim.
SleepPrevention::Guard& SleepPrevention::Guard::operator=(Guard&& other) noexcept
{
    if (this != &other) {
        if (m_owner)
            m_owner->release();
        // The source is left without an owner, so one claim is released once.
        m_owner = std::exchange(other.m_owner, nullptr);
    }
    return *this;
}

SleepPrevention::Guard::~Guard()
{
    if (m_owner)
        m_owner->release();
}

SleepPrevention::SleepPrevention(std::unique_ptr<PowerBackend> backend) : m_backend(std::move(backend)) {}

// Only the first claim reaches logind; later ones raise the count. The mutex stays held during the
// bus call, so two first callers cannot both open a request. After a refusal nothing is stored,
// and the next call asks again.
std::optional<SleepPrevention::Guard> SleepPrevention::acquire()
{
    std::lock_guard lock(m_mutex);
    if (m_request) {
        ++m_refcount;
        diag::err("[Power] Sleep prevention already active, refcount=" + std::to_string(m_refcount));
        return Guard(this);
    }
    auto hold = m_backend->hold(PowerScope::SystemAndDisplay, kPipelineReason);
    if (!hold) {
        diag::err("[Power] WARNING: sleep inhibitor refused: " + hold.error());
        return std::nullopt;
    }
    m_request = std::move(hold).value();
    m_refcount = 1;
    diag::err("[Power] Sleep prevention activated (process-scoped power request)");
    return Guard(this);
}

// Three claims go 3, 2, 1, and the third release closes the request and sets 0. A release with
// nothing held changes nothing.
void SleepPrevention::release()
{
    std::lock_guard lock(m_mutex);
    if (m_refcount >= 2) {
        --m_refcount;
        diag::err("[Power] Sleep prevention refcount decremented to " + std::to_string(m_refcount));
        return;
    }
    if (m_request) {
        m_request.reset();
        m_refcount = 0;
        diag::err("[Power] Sleep prevention released (power request closed)");
    }
}

std::uint32_t SleepPrevention::refcount() const
{
    std::lock_guard lock(m_mutex);
    return m_refcount;
}

bool SleepPrevention::active() const
{
    std::lock_guard lock(m_mutex);
    return m_request != nullptr;
}

SleepPrevention& process_sleep_prevention()
{
    // Left alive on purpose: a guard destroyed during process exit can still call release().
    static SleepPrevention* prevention = new SleepPrevention(make_logind_power_backend());  // never destroyed
    return *prevention;
}

std::optional<SleepPreventionGuard> acquire_sleep_prevention() { return process_sleep_prevention().acquire(); }

void release_sleep_prevention() { process_sleep_prevention().release(); }

// Returns once the backend has answered, so a granted hold is in place before the download goes
// on. The backend is used by reference on the new thread and must outlive it.
KeepAwakeHandle start_download_keep_awake(PowerBackend& backend)
{
    std::promise<bool> ready;
    std::future<bool> granted = ready.get_future();
    std::jthread thread;
    try {
        thread = std::jthread([&backend, ready = std::move(ready)](std::stop_token stop) mutable {
            // Linux keeps 15 bytes of a thread name.
            std::string os_name(kKeepAwakeThreadName.substr(0, 15));
            ::pthread_setname_np(::pthread_self(), os_name.c_str());
            auto hold = backend.hold(PowerScope::System, kDownloadReason);
            ready.set_value(static_cast<bool>(hold));
            std::mutex mutex;
            std::condition_variable_any cv;
            std::unique_lock lock(mutex);
            // The predicate is never true, so only a stop request ends the wait; a jthread makes
            // that request itself when destroyed.
            cv.wait(lock, stop, [] { return false; });
            // Leaving the scope drops the hold, on this thread.
        });
    } catch (const std::system_error&) {
        diag::err("[Power] WARNING: keep-awake thread could not start (download continues)");
        return KeepAwakeHandle();
    }
    // Blocks until the thread has called set_value. A refusal still returns a running handle.
    if (!granted.get())
        diag::err("[Power] WARNING: keep-awake inhibitor refused (download continues)");
    return KeepAwakeHandle(std::move(thread));
}

KeepAwakeHandle start_download_keep_awake()
{
    static PowerBackend* backend = make_logind_power_backend().release();  // never destroyed
    return start_download_keep_awake(*backend);
}

} // namespace scribolant::platform
