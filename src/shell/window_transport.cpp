/*
 * Turns requests from the page into router calls, turns the replies into scheme responses, and
 * runs the window around that exchange. Commands leave the main loop through a small thread pool;
 * there handle_command checks sender and method, then dispatches a call, stores one piece of a
 * larger body, or registers a body that is still arriving. Events travel the other way, as scripts
 * evaluated in the window. Two guarded pointers lead other threads to the window: run_window's
 * target for events and stop requests, and WindowSlot's for dialogs. Both are filled once the
 * window exists and must be emptied before it is destroyed.
 */
#include "shell/window_transport.h"

#include "shell/body_pieces.h"
#include "shell/command_path.h"

#include "app/event_sink.h"
#include "app/router.h"
#include "common/diag.h"
#include "common/decimal.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "common/version.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace scribolant::shell {

namespace {

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string json_text(const json::Value& value) { return json::write(value, json::Style::Compact); }

// Every answer on the command scheme may be read by the page's origin and
// no other.
void add_cors(platform::SchemeResponse& response)
{
    response.headers.emplace_back("Access-Control-Allow-Origin", std::string(platform::page_origin));
    response.headers.emplace_back("Vary", "Origin");
}

// The text is written as a JSON string, quotes included, so the page can parse a refusal made here
// like a rejection from a command.
platform::SchemeResponse refusal(int status, std::string_view text)
{
    platform::SchemeResponse response{status, "application/json", {}, json_text(json::Value(std::string(text)))};
    add_cors(response);
    return response;
}

// The reply's kind alone picks status and content type, and the body is passed on unchanged. An
// unknown command and a failed one therefore both arrive as 400; only the body tells them apart.
platform::SchemeResponse from_reply(const app::Reply& reply)
{
    platform::SchemeResponse response;
    switch (reply.kind) {
    case app::Reply::Kind::Json:
        response = {200, "application/json", {}, reply.body};
        break;
    case app::Reply::Kind::Bytes:
        response = {200, "application/octet-stream", {}, reply.body};
        break;
    case app::Reply::Kind::Error:
        response = {400, "application/json", {}, reply.body};
        break;
    }
    add_cors(response);
    return response;
}

// A header value the page may name in a preflight: tokens and commas only,
// so nothing the page sends can add a header line of its own.
bool plain_header_list(std::string_view text)
{
    for (char c : text) {
        // A colon, CR or LF ends the check with false: "content-type, x-part" passes, "x-a: 1"
        // does not. An empty list passes.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                  c == '_' || c == ',' || c == ' ';
        if (!ok)
            return false;
    }
    return true;
}

platform::SchemeResponse preflight(const platform::CommandRequest& request)
{
    platform::SchemeResponse response{204, "", {}, ""};
    add_cors(response);
    response.headers.emplace_back("Access-Control-Allow-Methods", "POST");
    auto asked = request.headers.find("access-control-request-headers");
    // A list that fails the check is left out rather than refused: the answer is still 204, but
    // without Allow-Headers the browser blocks a request that needs those headers.
    if (asked != request.headers.end() && plain_header_list(asked->second))
        response.headers.emplace_back("Access-Control-Allow-Headers", asked->second);
    // In seconds: the browser may reuse this answer for ten minutes before it asks again.
    response.headers.emplace_back("Access-Control-Max-Age", "600");
    return response;
}

// A few threads that dispatch commands, so that a synchronous command never
// blocks the window's main loop.
class Dispatchers {
public:
    // The threads start inside the constructor's body, when the mutex, the condition and the queue
    // they use already exist.
    explicit Dispatchers(std::size_t count)
    {
        for (std::size_t i = 0; i < count; ++i)
            m_threads.emplace_back([this](std::stop_token stop) { work(stop); });
    }
    // All threads are told to stop before the first is joined, so they wind down together. The
    // joining itself happens when m_threads is destroyed, after this body.
    ~Dispatchers()
    {
        for (auto& thread : m_threads)
            thread.request_stop();
        m_wake.notify_all();
    }

    void add(std::function<void()> job)
    {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        }
        // Notified after the lock is released, so the woken thread does not run straight into a
        // held mutex.
        m_wake.notify_one();
    }

private:
    void work(std::stop_token stop)
    {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(m_mutex);
                // Returns when there is a job or a stop is requested. After a stop it still yields
                // true while jobs are queued, so the threads empty the queue before they leave: a
                // job once added is run, even during shutdown.
                m_wake.wait(lock, stop, [this] { return !m_jobs.empty(); });
                if (m_jobs.empty())
                    return;  // stopped
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // Runs without the lock, so a slow command holds up its own thread but neither add()
            // nor the other threads.
            job();
        }
    }

    // Guards m_jobs.
    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    std::deque<std::function<void()>> m_jobs;
    std::vector<std::jthread> m_threads;  // last: joined before the queue goes
};

// The one registry of pieced bodies of the window's page.
BodyPieces& window_pieces()
{
    // Built on first use, which the language makes thread-safe; the dispatcher threads share it,
    // so pieces and their command meet here by id whichever thread handles them.
    static BodyPieces pieces;
    return pieces;
}

// A command that takes its bytes whole holds a pieced body in memory; no
// such command takes more than this.
constexpr std::uint64_t kHeldPiecedLimit = 64ull * 1024 * 1024;

// A missing header gives nullopt, which the callers answer with 400 just as they do a value that
// yields no number.
std::optional<std::uint64_t> header_number(const platform::CommandRequest& request, std::string_view name)
{
    auto found = request.headers.find(std::string(name));
    if (found == request.headers.end())
        return std::nullopt;
    return parse_digits_u64(found->second);
}

// The answer to a pieced command whose body could not be taken.
std::string not_taken_text(const std::string& why)
{
    // The busy case is recognised by its exact text, so busy_text must reach this point unaltered;
    // other reasons are appended to the general sentence.
    if (why == busy_text)
        return "Er worden al te veel gegevens tegelijk ontvangen. Probeer het zo opnieuw.";
    return "De gegevens zijn niet volledig ontvangen: " + why;
}

// One piece of a pieced body: 204 once its command took it.
void take_piece(platform::CommandRequest request, const std::string& id, platform::CommandReply reply)
{
    // Tested before the offset is read, so a request that gives up a body needs no valid offset,
    // and any bytes it carries are ignored.
    if (request.headers.contains(std::string(body_abandoned_header))) {
        window_pieces().abandon(id);
        platform::SchemeResponse taken{204, "", {}, ""};
        add_cors(taken);
        reply(taken);
        return;
    }
    std::map<std::string, std::string> trailers;
    // Trailers travel as prefixed headers and are stored without the prefix: the prefix followed
    // by "sum" becomes "sum". A header that is the bare prefix would leave an empty name and is
    // skipped.
    for (const auto& [name, value] : request.headers)
        if (starts_with(name, trailer_header_prefix) && name.size() > trailer_header_prefix.size())
            trailers.emplace(name.substr(trailer_header_prefix.size()), value);
    std::optional<std::uint64_t> offset = header_number(request, piece_offset_header);
    if (!offset) {
        reply(refusal(400, "Invalid body piece"));
        return;
    }
    // The reply is sent only from this callback: 204 when the piece was taken, 409 with the reason
    // when it was not.
    window_pieces().add_piece(
        id, *offset, std::move(request.body),
        [reply](std::optional<std::string> error) {
            if (!error) {
                platform::SchemeResponse taken{204, "", {}, ""};
                add_cors(taken);
                reply(taken);
            } else {
                reply(refusal(409, *error));
            }
        },
        std::move(trailers));
}

} // namespace


bool command_sender_allowed(const platform::CommandRequest& request)
{
    std::string_view page = request.page_uri;
    std::string_view origin = platform::page_origin;
    bool own_page = page == origin || (starts_with(page, origin) && page.size() > origin.size() && page[origin.size()] == '/');
    if (!own_page)
        return false;
    // A request without an Origin header is judged by its page address alone; one that has the
    // header must match exactly.
    auto header = request.headers.find("origin");
    return header == request.headers.end() || header->second == origin;
}

namespace {

// The headers a pieced body's command names to come after the body.
std::vector<std::string> trailer_names(const std::map<std::string, std::string>& headers)
{
    std::vector<std::string> names;
    auto found = headers.find(std::string(body_trailer_header));
    if (found == headers.end())
        return names;
    std::string_view list = found->second;
    // Takes one name per round. "X-Sum, ,x-len" gives "x-sum", then a blank entry that is dropped,
    // then "x-len". For the last name find() returns npos, which is clamped to the list's length,
    // and the clamp on remove_prefix then empties the list and ends the loop.
    while (!list.empty()) {
        const std::size_t comma = std::min(list.find(','), list.size());
        std::string name(utf8::trim(list.substr(0, comma)));
        // Lower case, because request headers are looked up by lower-case names throughout this
        // transport.
        for (char& c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (!name.empty())
            names.push_back(std::move(name));
        list.remove_prefix(std::min(list.size(), comma + 1));
    }
    return names;
}

// A command whose raw body comes in pieces: a streamed command reads them as
// they come; any other gets them whole once the last is in.
void dispatch_pieced(app::Router& router, app::Call call, platform::CommandRequest request, std::string id,
                     platform::CommandReply reply)
{
    std::optional<std::uint64_t> length = header_number(request, body_length_header);
    if (!length) {
        // Closed although no command will run, so that pieces sent under this id are refused.
        window_pieces().close(id);
        reply(refusal(400, "Invalid body length"));
        return;
    }
    call.headers = std::move(request.headers);
    const app::CommandSpec* spec = router.find(call.name);
    // Shared by the paths below that finish a registered body. It is copied into callbacks that
    // may run after this function has returned, so it holds its own reply and id.
    auto answer = [reply, id](app::Reply result) {
        window_pieces().close(id);  // pieces still coming are refused
        reply(from_reply(result));
    };
    // Kept apart because the call is moved into dispatch, while the not-found answer still needs
    // the name.
    std::string name = call.name;
    if (spec && spec->streamed_body) {
        // Registered before dispatch, so the command starts with a stream it can read while later
        // pieces are still arriving.
        auto stream = window_pieces().stream(id, *length, trailer_names(call.headers));
        if (!stream) {
            reply(from_reply(app::Reply::error(not_taken_text(stream.error()))));
            return;
        }
        call.body_stream = std::move(stream).value();
        call.payload = std::string();
        if (!router.dispatch(std::move(call), answer))
            answer(app::Reply::error(app::Router::not_found_text(name)));
        return;
    }
    // Judged on the announced length, before anything is collected: exactly 64 MiB (67108864
    // bytes) is accepted, one byte more is refused. Streamed commands have returned above and are
    // not bound by this limit.
    if (!spec || *length > kHeldPiecedLimit) {
        answer(spec ? app::Reply::error("Deze gegevens zijn te groot om in één keer te verwerken.")
                    : app::Reply::error(app::Router::not_found_text(name)));
        return;
    }
    // The callback may run after this function has ended, so it owns the call through a shared
    // pointer, and copying the callback does not copy the call.
    auto held = std::make_shared<app::Call>(std::move(call));
    // Holds the router by reference: the router must outlive every body still being collected.
    window_pieces().collect(id, *length, [&router, held, answer](Result<std::string, std::string> body) {
        if (!body) {
            answer(app::Reply::error(not_taken_text(body.error())));
            return;
        }
        held->payload = std::move(body).value();
        std::string called = held->name;
        if (!router.dispatch(std::move(*held), answer))
            answer(app::Reply::error(app::Router::not_found_text(called)));
    });
}

} // namespace

void handle_command(app::Router& router, platform::CommandRequest request, platform::CommandReply reply)
{
    // Comes before everything else, the preflight included, so a foreign page gets neither CORS
    // headers for its headers list nor a look at the commands.
    if (!command_sender_allowed(request)) {
        reply(refusal(403, "Forbidden"));
        return;
    }
    if (request.method == "OPTIONS") {
        reply(preflight(request));
        return;
    }
    if (request.method != "POST") {
        reply(refusal(405, "Method Not Allowed"));
        return;
    }
    // A piece belongs to its command by id, so it is handled before the path is read as a command
    // name.
    if (auto piece_of = request.headers.find(std::string(piece_of_header)); piece_of != request.headers.end()) {
        // Copied because take_piece receives the id by reference while the request it came from is
        // moved away.
        std::string id = piece_of->second;
        take_piece(std::move(request), id, std::move(reply));
        return;
    }
    std::optional<std::string> name = command_name(request.path);
    if (!name) {
        reply(refusal(400, "Invalid command name"));
        return;
    }

    app::Call call;
    call.name = *name;
    auto type = request.headers.find("content-type");
    // A prefix test, so parameters after the type are accepted. A request without a content type
    // is treated as JSON, and a body id counts only for raw bodies.
    const bool raw = type != request.headers.end() && starts_with(type->second, "application/octet-stream");
    auto body_id = request.headers.find(std::string(body_id_header));
    if (raw && body_id != request.headers.end()) {
        dispatch_pieced(router, std::move(call), std::move(request), body_id->second, std::move(reply));
        return;
    }
    if (raw) {
        call.payload = std::move(request.body);
    } else {
        // A body that does not parse is answered here with 400, before any command runs.
        auto node = router.parse_payload(*name, request.body);
        if (!node) {
            reply(from_reply(app::Reply::error(node.error().text())));
            return;
        }
        call.payload = std::move(node).value();
    }
    call.headers = std::move(request.headers);

    // The callback holds a copy of reply, so the original remains usable below when dispatch
    // returns false because no command has that name.
    bool handled = router.dispatch(std::move(call), [reply](app::Reply answer) { reply(from_reply(answer)); });
    if (!handled)
        reply(from_reply(app::Reply::error(app::Router::not_found_text(*name))));
}

platform::SchemeResponse page_response(const std::optional<AssetResponse>& asset)
{
    if (!asset)
        return {404, "text/plain; charset=utf-8", {}, "Not found"};
    return {200, asset->content_type, asset->headers, std::string(asset->bytes())};
}

// For the name "saved" and the payload {"id":1} this gives window.__scribolant_event &&
// window.__scribolant_event("saved", {"id":1}); and the test in front makes it do nothing while
// the page has not yet defined the function.
std::string event_script(std::string_view name, const json::Value& payload)
{
    // Both parts are JSON texts, which are script expressions as they stand.
    return "window.__scribolant_event && window.__scribolant_event(" + json_text(json::Value(std::string(name))) + ", " +
           json_text(payload) + ");";
}

// Runs fn on the open window without holding the mutex, since a dialog can stay open for long. The
// count of active calls keeps the window alive instead: detach() waits until it is zero. fn's
// return type must be able to hold an error string, for the case without a window.
template <typename Fn>
auto WindowSlot::with_window(Fn fn) -> decltype(fn(std::declval<platform::Window&>()))
{
    platform::Window* window = nullptr;
    {
        std::lock_guard lock(m_mutex);
        if (!m_window)
            return Err(std::string("There is no window open"));
        window = m_window;
        // Raised under the same lock that read the pointer. Otherwise detach() could see zero
        // between the two steps and let the window go while fn is about to use it.
        ++m_active;
    }
    auto result = fn(*window);
    {
        std::lock_guard lock(m_mutex);
        --m_active;
    }
    m_idle.notify_all();
    return result;
}

Result<bool, std::string> WindowSlot::ask(const platform::DialogText& text)
{
    return with_window([&](platform::Window& window) { return window.ask(text); });
}

Status<std::string> WindowSlot::message(const platform::DialogText& text)
{
    return with_window([&](platform::Window& window) { return window.message(text); });
}

Status<std::string> WindowSlot::close()
{
    return with_window([](platform::Window& window) -> Status<std::string> {
        window.quit();
        return Ok{};
    });
}

// The slot borrows the pointer; run_window keeps ownership and must call detach() before the
// window is destroyed.
void WindowSlot::attach(platform::Window* window)
{
    std::lock_guard lock(m_mutex);
    m_window = window;
}

void WindowSlot::detach()
{
    std::unique_lock lock(m_mutex);
    // Cleared before the wait, so new calls are turned away and the count can only fall. The wait
    // releases the mutex, which the running calls need to lower it.
    m_window = nullptr;
    // A dialog in progress ends promptly once its window has closed.
    m_idle.wait(lock, [this] { return m_active == 0; });
}

namespace {

platform::DialogText dialog_text(const DialogRequest& request)
{
    platform::DialogText text;
    text.message = request.message;
    text.title = request.title.value_or("");
    // Any kind other than "warning" or "error" is shown as information.
    text.kind = request.kind == "warning" ? platform::DialogKind::Warning
                : request.kind == "error" ? platform::DialogKind::Error
                                          : platform::DialogKind::Info;
    text.ok_label = request.ok_label;
    text.cancel_label = request.cancel_label;
    return text;
}

} // namespace

// The callbacks share ownership of the slot, so they stay usable before the window opens and after
// it closes. An error from the slot is replaced by no_window_text(), so its own wording does not
// reach the caller.
ShellHost window_host(std::shared_ptr<WindowSlot> slot)
{
    ShellHost host;
    host.ask = [slot](const DialogRequest& request) -> Result<bool, std::string> {
        auto answer = slot->ask(dialog_text(request));
        if (!answer)
            return Err(std::string(no_window_text()));
        return answer.value();
    };
    host.message = [slot](const DialogRequest& request) -> Status<std::string> {
        if (!slot->message(dialog_text(request)))
            return Err(std::string(no_window_text()));
        return Ok{};
    };
    // Needs no slot: an address can be opened without a window.
    host.open_url = [](const std::string& url) -> Status<std::string> { return platform::open_uri(url); };
    host.close_window = [slot]() -> Status<std::string> {
        if (!slot->close())
            return Err(std::string(no_window_text()));
        diag::out("[Shell] The page closes the window");
        return Ok{};
    };
    return host;
}

int run_window(app::Router& router, app::EventSink& events, WindowHooks hooks)
{
    // Declared first and so destroyed last: the window's on_command callback refers to it, and the
    // window is gone by then. Its destructor finishes the queued commands before this function
    // returns.
    Dispatchers dispatchers(4);

    // The window as event listeners see it; cleared before the window goes,
    // since a listener may still be running on another thread.
    struct Target {
        std::mutex mutex;
        platform::Window* window = nullptr;
    };
    // Shared with the page-loaded, event and stop callbacks, so a late call finds a live mutex and
    // an empty pointer.
    auto target = std::make_shared<Target>();

    platform::WindowOptions options;
    options.website_data_dir = hooks.website_data_dir;
    options.mock_capture_devices = hooks.mock_capture_devices;
    options.automation = hooks.automation;
    options.origin_storage_quota = hooks.origin_storage_quota;
    options.application_version = app_version;
    options.startup_script = std::string(shell_flag_script);
    options.close_request_script = std::string(close_request_script);
    // The page's own icon is the window's.
    if (hooks.assets) {
        std::optional<AssetResponse> icon = hooks.assets("/icon.png");
        // Another content type leaves the icon unset; the window opens all the same.
        if (icon && icon->content_type.rfind("image/png", 0) == 0)
            options.icon_png = std::string(icon->bytes());
    }
    options.serve_page = [assets = hooks.assets](const std::string& path) {
        return page_response(assets ? assets(path) : std::nullopt);
    };
    // Only queues the work and returns, which keeps the main loop free. The lambda is mutable so
    // that request and reply can be moved on.
    options.on_command = [&router, &dispatchers](platform::CommandRequest request, platform::CommandReply reply) {
        dispatchers.add([&router, request = std::move(request), reply = std::move(reply)]() mutable {
            handle_command(router, std::move(request), std::move(reply));
        });
    };
    options.allow_microphone = hooks.allow_microphone;
    options.on_page_loaded = [target, loaded = hooks.on_page_loaded] {
        if (!loaded)
            return;
        platform::Window* window = nullptr;
        {
            std::lock_guard lock(target->mutex);
            // Copied out so that the hook runs without the lock: an event raised inside it would
            // reach the listener below, which takes the same mutex and would deadlock.
            window = target->window;
        }
        if (window)
            loaded(*window);  // main thread, where the window also lives
    };

    auto created = platform::Window::create(std::move(options));
    if (!created) {
        diag::err("[Shell] Cannot open the window: " + created.error());
        // Nothing has been subscribed or attached yet, so there is nothing to undo.
        return 1;
    }
    std::unique_ptr<platform::Window> window = std::move(created).value();
    {
        std::lock_guard lock(target->mutex);
        // Must precede the subscription and the stop callback, which do nothing while the pointer
        // is null.
        target->window = window.get();
    }
    int subscription = events.subscribe([target](const std::string& name, const json::Value& payload) {
        // Held during evaluate(), so the window cannot be destroyed under a running listener.
        std::lock_guard lock(target->mutex);
        if (target->window)
            target->window->evaluate(event_script(name, payload));
    });
    // If a stop was requested earlier, the callback runs at once on this thread, inside this
    // constructor.
    std::stop_callback on_stop(hooks.stop, [target] {
        std::lock_guard lock(target->mutex);
        if (target->window)
            target->window->quit();
    });

    if (hooks.slot)
        hooks.slot->attach(window.get());

    // Posted, so it runs once the main loop turns. The captured references hold because run()
    // executes within this function.
    if (hooks.on_ready)
        window->post([&window, &hooks] { hooks.on_ready(*window); });

    diag::out("[Shell] Window \"" + window->label() + "\" open");
    window->run();

    // Waits for dialog calls in progress, while the window still exists for them to finish on.
    if (hooks.slot)
        hooks.slot->detach();

    events.unsubscribe(subscription);
    {
        // Taking the lock waits for a listener or stop callback that is using the window; later
        // ones find null. Only then may the window be destroyed on return.
        std::lock_guard lock(target->mutex);
        target->window = nullptr;
    }
    return 0;
}

} // namespace scribolant::shell
