#pragma once
// The setup hook: the start-up work that needs a running shell, run once on
// the main thread before the transport's event loop, and the microphone
// permission rule the window applies.

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace scribolant::gpu {
struct GpuState;
class GpuProbeReady;
}

namespace scribolant::app {

class Application;

// The origins of the application's own page.
struct OwnOrigins {
    // The window's page: scheme "scribolant", host "app".
    std::string page_scheme = "scribolant";
    std::string page_host = "app";
    // The browser transport's port on 127.0.0.1 / localhost; none: no page
    // is served over HTTP.
    std::optional<std::uint16_t> bridge_port;
};

// True only for a URI of the application's own page: exactly
// "<page_scheme>://<page_host>" followed by nothing or by "/", "?" or "#";
// or, with a bridge port, "http://127.0.0.1:<port>" or
// "http://localhost:<port>" followed likewise. Scheme and host compare
// case-sensitively; user-info ("user@"), any other host, port or scheme,
// spaces, control characters, backslashes and non-ASCII bytes are refused.
bool is_own_origin(std::string_view uri, const OwnOrigins& own = {});

enum class PermissionKind { Microphone, Camera, Geolocation, Other };

// The permission rule: grants the microphone to the own origins and prints
// "[WebView2] Microphone permission auto-granted"; everything else is left
// to the engine (false).
bool on_permission_requested(std::string_view uri, PermissionKind kind, const OwnOrigins& own = {});

// The transport's main window, as the hook reaches it.
struct MainWindow {
    // Installs on_permission_requested as the window's permission rule.
    std::function<Status<std::string>()> register_permission_handler;
    std::function<void()> show;
    std::function<void()> focus;
};

// The hook's work besides the window. Empty clean-ups belong to subsystems
// that are not built yet and are skipped.
struct SetupSteps {
    std::function<void()> legacy_diagnostics_cleanup;
    std::function<void()> session_logs_startup_pass;
    std::function<void()> cleanup_stale_ingest_dirs;
    std::function<void()> cleanup_stale_restore_files;
    // Empty: platform::config_dir().
    std::filesystem::path config_dir;
    // Runs once on a task of its own.
    std::function<void(gpu::GpuState&, gpu::GpuProbeReady&)> gpu_probe_task;
    // Runs on a task of its own until the application stops it.
    std::function<void(std::stop_token)> feedback_loop;

    // The platform's own pieces: staging sweep of config_dir(), the probe
    // task of the gpu module and the feedback loop below.
    static SetupSteps defaults();
};

// Runs the hook: permission rule, clean-ups, staging-file sweep, window
// shown and focused, GpuProbeReady registered, the two tasks started.
// Without a window ("[Main] Could not find main window for microphone
// permission setup") the rest still runs. Never fails.
void setup_app(Application& app, const std::optional<MainWindow>& window, const SetupSteps& steps = SetupSteps::defaults());

// Ticks every `period` until stopped, the first tick one period after the
// start; `tick` runs the flush.
void feedback_queue_loop(std::stop_token stop, std::chrono::seconds period = std::chrono::seconds(300),
                         const std::function<void()>& tick = {});

} // namespace scribolant::app
