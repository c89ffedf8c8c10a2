/*
 * Runs the start-up work that needs a window and answers the window's permission requests.
 * setup_app takes its work as callables in a SetupSteps: the clean-ups run one after another on
 * the caller's thread before the window is shown, then the GPU probe and the feedback loop go to
 * tasks of the application. The probe shares its state and its ready signal with the application
 * through shared handles. Apart from this, on_permission_requested decides a request from its kind
 * and its URI, which is_own_origin checks without keeping state.
 */
#include "app/setup_hook.h"

#include "app/application.h"
#include "backup/backup_import.h"
#include "platform/folders.h"
#include "atomic_file/atomic_file.h"
#include "audio_ingest/ingest_folder.h"
#include "common/diag.h"
#include "feedback/feedback_flush.h"
#include "gpu/gpu_probe_run.h"
#include "gpu/gpu_state.h"
#include "session_logs/session_logs.h"
#include "platform/folders.h"

#include <condition_variable>
#include <mutex>

namespace scribolant::app {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "<digits>" as a port number; nothing for anything else.
std::optional<std::uint32_t> parse_port(std::string_view text)
{
    // Five digits bound the value at 99999, so the sum cannot overflow. Leading zeros pass:
    // "00080" reads as 80. A number above 65535 is returned too, but equals no 16-bit bridge port.
    if (text.empty() || text.size() > 5)
        return std::nullopt;
    std::uint32_t port = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        port = port * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return port;
}

} // namespace

bool is_own_origin(std::string_view uri, const OwnOrigins& own)
{
    // Printable ASCII only: nothing for two parsers to read differently
    // (a backslash is a path separator to a browser, not to us).
    for (char c : uri) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte >= 0x7f || c == '\\')
            return false;
    }
    const std::size_t colon = uri.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view scheme = uri.substr(0, colon);
    std::string_view rest = uri.substr(colon + 1);
    if (rest.substr(0, 2) != "//")
        return false;
    rest.remove_prefix(2);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // User-info lets "http://localhost:1@other.example/" name another host.
    if (authority.find('@') != std::string_view::npos)
        return false;

    if (scheme == own.page_scheme)
        return authority == own.page_host;
    if (scheme != "http" || !own.bridge_port)
        return false;
    const std::size_t port_colon = authority.find(':');
    const std::string_view host = authority.substr(0, port_colon);
    if (host != "127.0.0.1" && host != "localhost")
        return false;
    const std::optional<std::uint32_t> port =
        port_colon == std::string_view::npos ? std::optional<std::uint32_t>(80) : parse_port(authority.substr(port_colon + 1));
    return port && *port == *own.bridge_port;
}

bool on_permission_requested(std::string_view uri, PermissionKind kind, const OwnOrigins& own)
{
    if (!is_own_origin(uri, own) || kind != PermissionKind::Microphone)
        return false;
    diag::out("[WebView2] Microphone permission auto-granted");
    return true;
}

SetupSteps SetupSteps::defaults()
{
    // config_dir stays empty, which makes setup_app ask the platform for it.
    SetupSteps steps;
    steps.legacy_diagnostics_cleanup = [] { session_logs::legacy_diagnostics_cleanup(); };
    steps.session_logs_startup_pass = [] { session_logs::session_logs_startup_pass(); };
    steps.cleanup_stale_ingest_dirs = [] { audio_ingest::cleanup_stale_ingest_dirs(); };
    steps.cleanup_stale_restore_files = [] {
        if (auto root = platform::temp_dir())
            backup::cleanup_stale_restore_files(*root / "restore", std::chrono::system_clock::now());
    };
    steps.gpu_probe_task = [](gpu::GpuState& state, gpu::GpuProbeReady& ready) {
        gpu::startup_gpu_probe_task(state, ready);
    };
    steps.feedback_loop = [](std::stop_token stop) {
        feedback_queue_loop(stop, std::chrono::seconds(300), [] { feedback::flush_feedback_queue(feedback::system_clock()); });
    };
    return steps;
}

void setup_app(Application& app, const std::optional<MainWindow>& window, const SetupSteps& steps)
{
    if (!window) {
        diag::err("[Main] Could not find main window for microphone permission setup");
    } else if (window->register_permission_handler) {
        auto registered = window->register_permission_handler();
        if (registered)
            diag::out("[WebView2] Microphone permission handler registered");
        else
            diag::err("[Main] Failed to setup WebView2 microphone permission: " + registered.error());
    }

    for (const auto* cleanup : {&steps.legacy_diagnostics_cleanup, &steps.session_logs_startup_pass,
                                &steps.cleanup_stale_ingest_dirs, &steps.cleanup_stale_restore_files}) {
        if (*cleanup)
            (*cleanup)();
    }

    const std::filesystem::path config_dir = steps.config_dir.empty() ? platform::config_dir() : steps.config_dir;
    if (!config_dir.empty())
        atomic_file::cleanup_stale_staging_files(config_dir, std::chrono::seconds(3600));

    if (window) {
        if (window->show)
            window->show();
        if (window->focus)
            window->focus();
    }

    // Registered before the probe task starts, so the task can signal it.
    auto ready = std::make_shared<gpu::GpuProbeReady>();
    app.manage("GpuProbeReady", ready);

    if (steps.gpu_probe_task) {
        auto gpu_state = app.states().get<gpu::GpuState>("gpuState", "setup");
        if (gpu_state) {
            // The task holds its own shared handles, so both objects live until it ends. Without a
            // GpuState no task starts, and the registered GpuProbeReady gets no signal from here.
            app.start_task([task = steps.gpu_probe_task, state = *gpu_state, ready](std::stop_token) {
                task(*state, *ready);
            });
        }
    }
    if (steps.feedback_loop)
        app.start_task(steps.feedback_loop);
}

void feedback_queue_loop(std::stop_token stop, std::chrono::seconds period, const std::function<void()>& tick)
{
    // Guards no data; the condition variable's wait needs a lock to release.
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    // Ticks keep their schedule: a flush that overran the period is followed
    // at once by the ticks it missed, until the schedule has caught up.
    auto next = std::chrono::steady_clock::now() + period;
    while (!stop.stop_requested()) {
        // Nothing ever notifies: the wait ends at the tick or by the stop.
        wake.wait_until(lock, stop, next, [] { return false; });
        // The wait returns false for a due tick and for a stop alike, so the token tells them
        // apart. A stop during a tick takes effect once the tick returns.
        if (stop.stop_requested())
            return;
        // Advanced from the schedule, not from the clock: with a period of 300 s and a first tick
        // lasting from 300 to 1000, the ticks due at 600 and 900 follow at once and the next waits
        // for 1200.
        next += period;
        if (tick)
            tick();
    }
}

} // namespace scribolant::app
