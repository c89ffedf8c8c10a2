#pragma once
// The window transport: the page in the application window, its commands
// through the router and the core's events into the page.
//
// What the page can rely on (its bridge module, ui/src/lib/bridge.ts, holds
// the same contract):
//   * before any page script runs, `window.__SCRIBOLANT_SHELL__ = true`;
//   * a command is POST ipc://localhost/<command name, URI-encoded> with
//     Content-Type application/json and the arguments as body, or
//     application/octet-stream with the bytes as body and the command's
//     parameters as request headers;
//   * success is 200 with the JSON answer (application/json) or the bytes of
//     a raw answer (application/octet-stream); a rejection is 400 with the
//     rejection as JSON, an unknown name included;
//   * every event is delivered by evaluating
//     `window.__scribolant_event(<name as JSON string>, <payload JSON>)`;
//     events before the page defined the function are not seen;
//   * the window's close request (its title bar's close, Alt+F4) calls
//     `window.__scribolant_close_request()`: true keeps the window open
//     while the page asks its user, and the page then closes it with the
//     built-in "plugin:window|close" when it may; anything else, or no
//     such function, closes the window at once (platform::CloseRequests).
// Commands are taken only from the page's own origin, scribolant://app.
// The shell's built-ins ("plugin:log|log", ...) are router commands like any
// other (shell/builtins.h).

#include "common/json/json.h"
#include "platform/window.h"
#include "shell/builtins.h"
#include "shell/http_bridge.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

namespace scribolant::app {
class Router;
class EventSink;
}

namespace scribolant::shell {

// The open window for code that is built before it opens: the shell's
// built-ins (native dialogs, the opener) take a slot and reach the window
// through it while run_window() shows it. Before and after, the dialogs
// refuse with an English sentence. Any thread but the main thread.
class WindowSlot {
public:
    Result<bool, std::string> ask(const platform::DialogText& text);
    Status<std::string> message(const platform::DialogText& text);
    // Closes the window as quit() does; the main loop then ends.
    Status<std::string> close();

private:
    friend int run_window(app::Router&, app::EventSink&, struct WindowHooks);
    template <typename Fn>
    auto with_window(Fn fn) -> decltype(fn(std::declval<platform::Window&>()));
    void attach(platform::Window* window);
    void detach();  // waits for calls in progress

    std::mutex m_mutex;
    std::condition_variable m_idle;
    platform::Window* m_window = nullptr;
    int m_active = 0;
};

struct WindowHooks {
    AssetSource assets;  // the page's files; usually serve_asset
    // The microphone permission rule: true grants the request of this page
    // URI; false leaves it to the engine, which refuses it.
    std::function<bool(std::string_view origin)> allow_microphone;
    // A stop request closes the window (signals, shutdown).
    std::stop_token stop;
    // Called once on the main thread as the main loop starts, with the
    // window created and its page loading: the setup hook (show, focus,
    // the microphone rule through set_allow_microphone).
    std::function<void(platform::Window&)> on_ready;
    // Called on the main thread each time the page has loaded.
    std::function<void(platform::Window&)> on_page_loaded;
    // Empty: data_dir()/webview.
    std::filesystem::path website_data_dir;
    // Tests only: fake capture devices (see platform::WindowOptions).
    bool mock_capture_devices = false;
    // `--automation`: a WebDriver server may drive the window's own view.
    bool automation = false;
    // `--automation-storage-quota`: the page's store holds about this many
    // bytes (see platform::WindowOptions).
    std::optional<std::uint64_t> origin_storage_quota;
    // Optional: attached to the window while it is open.
    std::shared_ptr<WindowSlot> slot;
};

// The shell's built-ins as the window provides them: the native dialogs over
// the window that the slot holds (no_window_text() while there is none) and
// the system's handler for addresses. Pass the same slot in WindowHooks.
ShellHost window_host(std::shared_ptr<WindowSlot> slot);

// Opens the window labelled "main" and runs it on the calling thread, which
// must be the process's main thread, until it is closed or hooks.stop is
// requested. Returns 0, or 1 when the window cannot be opened (the reason is
// printed under "[Shell]"). Waits for running commands' dispatch before it
// returns; asynchronous commands still running belong to the router
// (Router::drain).
int run_window(app::Router& router, app::EventSink& events, WindowHooks hooks);

// ---- the parts, exposed for tests ------------------------------------------

// True when the request comes from the page's own origin.
bool command_sender_allowed(const platform::CommandRequest& request);

// Answers one command request: refusals (403 foreign sender, 405 not POST,
// 400 undecodable name or body), the CORS preflight, and the router's
// answer (unknown names: 400 with Router::not_found_text). The reply may
// come later from another thread. Blocks while a synchronous command runs:
// call it off the main thread.
void handle_command(app::Router& router, platform::CommandRequest request, platform::CommandReply reply);

// A page file as the page scheme's answer; 404 when there is none.
platform::SchemeResponse page_response(const std::optional<AssetResponse>& asset);

// The script that hands one event to the page.
std::string event_script(std::string_view name, const json::Value& payload);

// Sets the flag by which the page knows it runs in the window.
inline constexpr std::string_view shell_flag_script = "window.__SCRIBOLANT_SHELL__ = true;";

// Asks the page about the window's close request (see above).
inline constexpr std::string_view close_request_script =
    "typeof window.__scribolant_close_request === 'function' && window.__scribolant_close_request() === true;";

} // namespace scribolant::shell
