#pragma once
// The application window: one top-level window holding the web view that
// shows the page (takes the place of the WebView2 host).
//
// The page lives under its own scheme, "scribolant://app/", registered as
// secure and CORS-enabled so that IndexedDB, Web Crypto and getUserMedia are
// available and the origin, and with it the page's stored data, stays the
// same from one launch to the next. Commands arrive as POSTs on a second
// scheme, "ipc://localhost/<command>"; they are answered asynchronously, from
// any thread, through a one-shot reply. The web view keeps its website data
// (IndexedDB, localStorage) in a persistent folder, data_dir()/webview.
//
// Thread affinity: create(), run() and the destructor belong to the main
// thread; the callbacks in WindowOptions are called on the main thread;
// post(), evaluate() and quit() may be called from any thread.

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace scribolant::platform {

inline constexpr std::string_view page_scheme = "scribolant";
inline constexpr std::string_view page_origin = "scribolant://app";
inline constexpr std::string_view command_scheme = "ipc";
// What the page fetches: command_url_prefix + command name.
inline constexpr std::string_view command_url_prefix = "ipc://localhost/";

// One answer on either scheme.
struct SchemeResponse {
    int status = 200;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// One request on the command scheme, as the page sent it.
struct CommandRequest {
    std::string method;                          // "POST", "OPTIONS", ...
    std::string path;                            // "/<command>", percent-escapes kept
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
    std::string page_uri;                        // the sending view's current page
};

// Answers one command request. The first call answers; later calls are
// ignored. A reply dropped without being called answers 500, so the page's
// promise never hangs. Callable from any thread.
using CommandReply = std::function<void(SchemeResponse)>;

struct WindowOptions {
    std::string label = "main";
    std::string title = "Scribolant";
    int width = 1280;  // inner size, logical pixels
    int height = 800;
    // The window's icon as PNG bytes; empty or unreadable: the system's.
    std::string icon_png;
    // Empty: data_dir()/webview. Created 0700 when missing.
    std::filesystem::path website_data_dir;

    // Fake microphone and camera in place of the machine's (tests only:
    // there is no device under a virtual display).
    bool mock_capture_devices = false;
    // How much the page's own store (IndexedDB, localStorage) may hold, in
    // bytes. Unset: as much as the disk holds, so that the disk's free space,
    // not a fixed engine quota, is what ends a long recording. Tests set a
    // small figure to meet a full store quickly (`--automation` only).
    std::optional<std::uint64_t> origin_storage_quota;
    // Lets a WebDriver server (WebKitWebDriver) drive this window's own view:
    // the view is made as one controlled by automation, and a session that
    // asks for a view gets it. Off for users; only `--automation` turns it on.
    bool automation = false;
    // Named to the WebDriver server as the browser's name and version.
    std::string application_version;
    // Runs in the page's top frame before any of the page's own scripts.
    std::string startup_script;
    // Asked of the page when the window's close is requested (the title
    // bar's close, Alt+F4): a script whose value is true when the page keeps
    // the window open to ask its user (and has the window closed, through
    // quit(), once it may). Any other value, a script error, or an empty
    // script closes the window at once. See CloseRequests.
    std::string close_request_script;

    // A page file by its request path ("/", "/index.html", "/assets/x.js").
    std::function<SchemeResponse(const std::string& path)> serve_page;
    // A request on the command scheme.
    std::function<void(CommandRequest request, CommandReply reply)> on_command;
    // A page asks for the microphone: true grants it; false leaves the
    // request to the engine's default handling, which refuses it.
    std::function<bool(std::string_view origin)> allow_microphone;
    // The page's main document finished loading (diagnostics, tests).
    std::function<void()> on_page_loaded;
};

// A window's inner size in logical pixels.
struct WindowSize {
    int width = 0;
    int height = 0;
    bool operator==(const WindowSize&) const = default;
};

// The smallest window the page still lays out in (its narrow layout).
inline constexpr WindowSize minimum_window_size{800, 600};

// The size a window opens at on a screen whose work area is `area`: the size
// asked for, shrunk to fit the area; and the least it may be made, never more
// than the area. A zero area (no monitor known) leaves the size as asked.
struct FittedWindow {
    WindowSize size;
    WindowSize minimum;
};
FittedWindow fit_window(WindowSize wanted, WindowSize area);

// What the window does with a close request while the page decides about it.
// Only the page knows whether a recording runs or audio is still held in
// memory, so the window asks it and stays open meanwhile. A page that leaves
// a request unanswered for `unanswered_limit` is taken as hung: the next
// request closes the window, so a stuck page never keeps it open for good,
// while a quick second click on the close button does not skip the question.
// Closing for a reason the user cannot answer (a signal, quit()) does not
// come here. Not thread-safe: the window's main thread only.
enum class CloseStep {
    AskPage,  // keep the window and ask the page
    Keep,     // keep the window open
    Close,    // close the window now
};

class CloseRequests {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds unanswered_limit{10};

    // A close request at `now`.
    CloseStep request(Clock::time_point now);
    // The page's answer to the last AskPage: true when it keeps the window
    // to ask its user. No answer at all (a script error, the page gone)
    // counts as false.
    CloseStep answered(bool page_keeps_window);

private:
    std::optional<Clock::time_point> m_asked_at;
};

enum class DialogKind { Info, Warning, Error };

// A modal system dialog over the window (takes the place of MessageBox).
struct DialogText {
    std::string message;
    std::string title;  // empty: the window's title
    DialogKind kind = DialogKind::Info;
    std::optional<std::string> ok_label;      // the first button; unset: the system's
    std::optional<std::string> cancel_label;  // ask() only
};

// Opens an address with the system's handler for its scheme. Any thread.
// Checking which addresses may be opened is the caller's business.
Status<std::string> open_uri(const std::string& uri);

// A message of its own, for a start that ends before it opens its window
// (started from the desktop, it has no terminal to explain itself on).
// Main thread, no main loop running; blocks until the user closes the
// message or `stop` is requested. Fails without a display. The message's
// window carries the role startup_message_role.
inline constexpr std::string_view startup_message_role = "startup-message";
Status<std::string> show_message_without_window(const DialogText& text, std::stop_token stop);

class Window {
public:
    // Opens the window and starts loading the page. Fails when no display
    // can be opened or the website-data folder cannot be made; the error is
    // an English sentence.
    static Result<std::unique_ptr<Window>, std::string> create(WindowOptions options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    // Main thread. show() maps the window; focus() raises it and gives it
    // the input focus. The window is shown when it is created; both may be
    // called again at any time.
    void show();
    void focus();
    // Main thread. Replaces the microphone rule of WindowOptions.
    void set_allow_microphone(std::function<bool(std::string_view origin)> rule);

    // Runs the main loop until the window is closed or quit() is called.
    void run();
    void quit();

    // Runs fn on the main thread, soon. Nothing runs once the window is gone.
    void post(std::function<void()> fn);

    // Evaluates a script in the page (fire and forget).
    void evaluate(std::string script);

    // Block until the user closes the dialog; call from any thread but the
    // main thread (which must keep running to show it). ask() answers true
    // for the first button, false for the other or when the dialog is closed
    // any other way, its window's closing included. Both fail when the
    // window is already gone or the caller is the main thread.
    Result<bool, std::string> ask(const DialogText& text);
    Status<std::string> message(const DialogText& text);

    const std::string& label() const;

    struct Impl;

private:
    explicit Window(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

} // namespace scribolant::platform
