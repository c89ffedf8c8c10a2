// A small program around the window transport for the display tests: a
// router with a few fixture commands and either the real page (to take a
// screenshot of its splash) or a fixture page that exercises the bridge and
// the page's IndexedDB, then reports through a command.
//
//   window_fixture --splash <png>   screenshot of the page once it painted
//   window_fixture --write <value>  bridge checks, stores value in IndexedDB
//   window_fixture --read           reads the value back
//   window_fixture --dialog         a question dialog over the window; the
//                                   window closes while it waits
//   window_fixture --close          the page calls window.close(); prints
//                                   "CLOSED yes" when that ended the window
//   window_fixture --crypto <json>  opens the storage envelopes of the given
//                                   fixture (a key and sealed texts) with the
//                                   window engine's Web Crypto
// Prints one line "REPORT <json>" (or "SCREENSHOT <status>") and exits.

#include "app/event_sink.h"
#include "app/router.h"
#include "common/json/json.h"
#include "platform/process.h"
#include "platform/window.h"
#include "shell/assets.h"
#include "shell/window_transport.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

using namespace scribolant;

namespace {

// The page served for the write and read runs. The two marked words are replaced before it is
// served, and the value lands unescaped inside a quoted script string, so it has to be plain text
// without quotes, backslashes or line breaks. Errors are caught into report.error, so the closing
// fixture_report call still goes out and ends the program. The report is encoded twice: the
// command takes one text argument, and JSON text without raw line breaks keeps REPORT on a single
// output line. The event handler is installed before fixture_emit is called, or the event could
// pass unheard.
constexpr const char* fixture_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>fixture</title></head>
<body><p>fixture</p><script>
const MODE = "@MODE@", VALUE = "@VALUE@";
async function call(name, body, headers) {
  const response = await fetch('ipc://localhost/' + encodeURIComponent(name),
    {method: 'POST', headers: headers || {'Content-Type': 'application/json'}, body});
  const type = response.headers.get('Content-Type') || '';
  const text = type.startsWith('application/octet-stream')
    ? Array.from(new Uint8Array(await response.arrayBuffer())).join(',') : await response.text();
  return {status: response.status, type, text};
}
function idb(mode, value) {
  return new Promise((resolve, reject) => {
    const open = indexedDB.open('fixture-db', 1);
    open.onupgradeneeded = () => open.result.createObjectStore('kv');
    open.onerror = () => reject(String(open.error));
    open.onsuccess = () => {
      const tx = open.result.transaction('kv', mode === 'write' ? 'readwrite' : 'readonly');
      let got = null;
      if (mode === 'write') tx.objectStore('kv').put(value, 'k');
      else { const get = tx.objectStore('kv').get('k'); get.onsuccess = () => { got = get.result ?? null; }; }
      tx.oncomplete = () => { open.result.close(); resolve(got); };
      tx.onerror = () => reject(String(tx.error));
    };
  });
}
// A permission the engine never answers shows as "pending", not as a hang.
function capture(constraints) {
  return Promise.race([
    navigator.mediaDevices.getUserMedia(constraints).then(() => 'granted', (error) => error.name),
    new Promise((resolve) => setTimeout(() => resolve('pending'), 5000))]);
}
(async () => {
  const report = {};
  try {
    report.shellFlag = window.__SCRIBOLANT_SHELL__ === true;
    report.secure = window.isSecureContext;
    report.subtle = !!(window.crypto && crypto.subtle);
    report.size = [window.innerWidth, window.innerHeight];
    if (MODE === 'write') {
      await idb('write', VALUE);
      localStorage.setItem('fixture', VALUE);
      report.async = await call('fixture_async', '{}');
      report.raw = await call('fixture_raw', new Uint8Array([0, 255, 1, 2]),
        {'Content-Type': 'application/octet-stream', 'session-id': 's-1'});
      const big = new Uint8Array(24 * 1024 * 1024 + 3);
      for (let i = 0; i < big.length; i++) big[i] = (i * 7) & 255;
      report.big = await call('fixture_size', big, {'Content-Type': 'application/octet-stream'});
      report.unknown = await call('no_such_command', '{}');
      report.badJson = await call('fixture_async', '{');
      report.rejected = await call('fixture_reject', '{}');
      report.microphone = await capture({audio: true});
      report.worker = await new Promise((resolve) => {
        const worker = new Worker('/fixture-worker.js', {type: 'module'});
        worker.onmessage = (event) => resolve(event.data);
        worker.onerror = () => resolve('worker failed');
        worker.postMessage(21);
      });
      report.event = await new Promise((resolve) => {
        window.__scribolant_event = (name, payload) => resolve({name, payload});
        call('fixture_emit', '{}');
      });
    } else {
      // Refused by the window: the page stays and goes on to report.
      location.href = 'https://example.invalid/elsewhere';
      report.stored = await idb('read');
      report.setting = localStorage.getItem('fixture');
      report.microphone = await capture({audio: true});
      report.camera = await capture({video: true});
    }
  } catch (error) {
    report.error = String(error);
  }
  report.location = location.href;
  await call('fixture_report', JSON.stringify({report: JSON.stringify(report)}));
})();
</script></body></html>
)";

// Imports the fixture's key as the page does (raw, AES-GCM, not
// extractable) and opens each envelope: 12-byte IV, ciphertext and tag.
constexpr const char* crypto_page = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>crypto</title></head>
<body><p>crypto</p><script>
const FIXTURE = @FIXTURE@;
const bytes = (b64) => Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
const b64 = (buffer) => btoa(String.fromCharCode(...new Uint8Array(buffer)));
async function open(key, envelope) {
  return crypto.subtle.decrypt({name: 'AES-GCM', iv: envelope.subarray(0, 12), tagLength: 128}, key, envelope.subarray(12));
}
(async () => {
  const report = {};
  try {
    const key = await crypto.subtle.importKey('raw', bytes(FIXTURE.key), {name: 'AES-GCM'}, false, ['encrypt', 'decrypt']);
    report.extractable = key.extractable;
    report.opened = [];
    for (const item of FIXTURE.envelopes) report.opened.push(b64(await open(key, bytes(item.envelope))));
    const changed = bytes(FIXTURE.envelopes[1].envelope);
    changed[changed.length - 1] ^= 1;
    report.changed = await open(key, changed).then(() => 'opened', (error) => error.name);
  } catch (error) {
    report.error = String(error);
  }
  await fetch('ipc://localhost/fixture_report', {method: 'POST', headers: {'Content-Type': 'application/json'},
    body: JSON.stringify({report: JSON.stringify(report)})});
})();
</script></body></html>
)";

// Returns the whole file byte for byte. A file that cannot be opened gives the same empty string
// as an empty file, and the --crypto branch of main treats both as an error.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Works on its own copy of the text and resumes the search behind each inserted piece, so a
// replacement that contains the search word is not expanded again: "x" to "xx" in "axb" matches at
// 1, gives "axxb" and goes on from 3. The search word must not be empty, since an empty one
// matches at every position and the loop would not end.
std::string replace_all(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Makes a handler that ignores its call and gives the same value each time. The value is captured
// by copy, so the handler can outlive the expression it was built from.
app::Handler answer(json::Value value)
{
    return [value](app::Invocation&) -> Result<app::Answer, std::string> { return app::Answer(value); };
}

// Asks the X server for a picture of the whole screen while the window is up.
std::string take_screenshot(const std::string& png)
{
    platform::LaunchOptions options;
    options.program = "/usr/bin/import";
    options.args = {"-window", "root", png};
    // The tool needs DISPLAY and XAUTHORITY to reach the same X server as the window. A variable
    // that is not set is left out, because a std::string cannot be built from a null pointer.
    for (const char* name : {"DISPLAY", "XAUTHORITY", "PATH", "HOME"})
        if (const char* value = std::getenv(name))
            options.environment[name] = value;
    auto child = platform::spawn(options);
    if (!child)
        return "spawn-failed";
    // The wait is bounded so that a stuck tool becomes the status "timeout" and the calling
    // command can still report and stop the window.
    auto status = child.value().wait_for(std::chrono::seconds(30));
    if (!status)
        return "timeout";
    return status->success() ? "ok" : "failed";
}

// Runs an X tool of the virtual display and returns its standard output.
std::string x_tool(const std::string& program, std::vector<std::string> args)
{
    platform::LaunchOptions options;
    options.program = program;
    options.args = std::move(args);
    for (const char* name : {"DISPLAY", "XAUTHORITY"})
        if (const char* value = std::getenv(name))
            options.environment[name] = value;
    // Only standard output is piped. The callers parse that text and take an empty string as
    // "nothing found", which is also what a failed start returns.
    options.stdout_mode = platform::Stdio::Pipe;
    auto child = platform::spawn(options);
    if (!child)
        return "";
    std::string out;
    char buffer[4096];
    // Reads to the end of the output before waiting for the exit. The other way round, a tool that
    // fills the pipe would block on its write while this side waits for it to finish. A read error
    // ends the loop like the end of the output, and what was read so far is kept.
    for (;;) {
        auto n = child.value().stdout_pipe->read_some(buffer, sizeof buffer);
        if (!n || n.value() == 0)
            break;
        out.append(buffer, n.value());
    }
    (void)child.value().wait_for(std::chrono::seconds(10));
    return out;
}

// The number of distinct colours in a picture (0 when it cannot be read).
int screenshot_colours(const std::string& png) { return std::atoi(x_tool("/usr/bin/identify", {"-format", "%k", png}).c_str()); }

// The X server's list of windows with their titles.
std::string window_tree() { return x_tool("/usr/bin/xwininfo", {"-root", "-tree"}); }

// Set by the first page load of a --dialog run, so that a later load does not send the two dialog
// commands again.
std::atomic<bool> dialog_page_loaded{false};

} // namespace

// Fills a command table, builds the router from it, sets the window hooks for the chosen mode and
// then runs the window until it closes or a command requests a stop. Wrong use returns 2 before a
// window opens; otherwise the exit code is the one run_window gives. A mode that matches none of
// the named branches is served as a read run.
int main(int argc, char** argv)
{
    if (argc < 2)
        return 2;
    std::string mode = argv[1];
    std::string argument = argc > 2 ? argv[2] : "";
    // These three modes cannot work without their argument: a picture path, a value to store or a
    // fixture path. The other modes ignore it.
    if ((mode == "--splash" || mode == "--write" || mode == "--crypto") && argument.empty())
        return 2;

    // The commands below hold references to these locals. They are declared before the router so
    // that they are destroyed after it and its handlers.
    std::stop_source stop;
    // Shared by three holders: fixture_ask puts its question through it, the window hooks receive
    // it, and main keeps it to try a dialog again after the window has gone.
    auto slot = std::make_shared<shell::WindowSlot>();
    // Guards microphone_asked, which the microphone rule appends to and fixture_report reads.
    std::mutex asked_mutex;
    std::vector<std::string> microphone_asked;
    // The fourth field of an entry is true for fixture_raw and fixture_size, the two commands that
    // read the payload as raw bytes.
    std::vector<app::CommandSpec> table;
    table.push_back({"fixture_async", app::CommandKind::Async, {}, false,
                     answer(json::Value::object({{"async", true}}))});
    // Always fails, which lets the page check how an error reaches it: as status 400 with the
    // message as a JSON string, including its character outside ASCII.
    table.push_back({"fixture_reject", app::CommandKind::Sync, {}, false,
                     [](app::Invocation&) -> Result<app::Answer, std::string> {
                         return Err(std::string("Niet geauthenticeerd — ontgrendel de app eerst"));
                     }});
    table.push_back({"fixture_raw", app::CommandKind::Sync, {}, true,
                     [](app::Invocation& inv) -> Result<app::Answer, std::string> {
                         // The bytes come back reversed, behind the header.
                         std::string body = std::get<std::string>(inv.call.payload);
                         // Returning a plain string instead of a JSON value makes this a binary
                         // answer. With the header "s-1" and the bytes 0, 255, 1, 2 the page gets
                         // 115, 45, 49, 2, 1, 255, 0. A missing header shows as "-", so it cannot
                         // be mistaken for an empty one.
                         std::string reply = inv.call.headers.count("session-id") ? inv.call.headers.at("session-id") : "-";
                         reply.append(body.rbegin(), body.rend());
                         return app::Answer(reply);
                     }});
    table.push_back({"fixture_size", app::CommandKind::Sync, {}, true,
                     [](app::Invocation& inv) -> Result<app::Answer, std::string> {
                         // A large body arrives whole and unchanged.
                         const std::string& body = std::get<std::string>(inv.call.payload);
                         bool same = true;
                         // The page fills byte i with (i * 7) & 255, so byte 37 is 259 & 255 = 3.
                         // The cast matters from 128 up: byte 19 is 133, which a signed char would
                         // hold as -123 and never match. The loop stops at the first difference.
                         for (std::size_t i = 0; i < body.size() && same; ++i)
                             same = static_cast<unsigned char>(body[i]) == ((i * 7) & 255);
                         // Size and verdict travel in one JSON string. The page sends 24 * 1024 *
                         // 1024 + 3 bytes, so an intact body answers "25165827 same".
                         return app::Answer(json::Value(std::to_string(body.size()) + (same ? " same" : " changed")));
                     }});
    table.push_back({"fixture_emit", app::CommandKind::Sync, {}, false,
                     [](app::Invocation& inv) -> Result<app::Answer, std::string> {
                         // The text holds a quote, a closing script tag and a line separator,
                         // characters that can break an event if it is placed in script text
                         // without escaping. The page must get them back unchanged.
                         inv.events.emit("pipeline:stage-changed",
                                         json::Value::object({{"session_id", "s-1"}, {"text", "é \"</script>\u2028"}}));
                         return app::Answer(json::Value());
                     }});
    table.push_back({"fixture_report", app::CommandKind::Sync, {{"report", app::ArgKind::Text}}, false,
                     [&](app::Invocation& inv) -> Result<app::Answer, std::string> {
                         {
                             // The lock covers just the printing of the origins and is released
                             // before the stop is requested. These lines come out before REPORT,
                             // and an origin appears once for each time the rule was asked.
                             std::lock_guard lock(asked_mutex);
                             for (const auto& origin : microphone_asked)
                                 std::printf("MICROPHONE %s\n", origin.c_str());
                         }
                         std::printf("REPORT %s\n", inv.args.text("report").c_str());
                         // Standard output to a pipe is held in a buffer, so the line is pushed
                         // out now in case the program is killed before it ends normally.
                         std::fflush(stdout);
                         // The window watches the token of this stop source, so this ends the run
                         // once the page has reported.
                         stop.request_stop();
                         return app::Answer(json::Value());
                     }});
    table.push_back({"fixture_painted", app::CommandKind::Sync, {}, false,
                     [&stop, &argument](app::Invocation&) -> Result<app::Answer, std::string> {
                         // On a loaded machine the X server may show the
                         // frame well after the page painted it: look again
                         // for up to a minute before reporting a flat screen.
                         std::string status;
                         // A steady clock keeps the limit at a minute even if the system time is
                         // changed meanwhile.
                         const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                         for (;;) {
                             status = take_screenshot(argument);
                             // A failed screenshot ends the loop at once, while a picture of 8
                             // colours or fewer is taken again after a pause. Each try writes to
                             // the same path, so the last picture remains. At the time limit the
                             // status is still "ok" for a flat picture, which is why the test
                             // counts the colours itself.
                             if (status != "ok" || screenshot_colours(argument) > 8 ||
                                 std::chrono::steady_clock::now() >= give_up)
                                 break;
                             std::this_thread::sleep_for(std::chrono::milliseconds(250));
                         }
                         std::printf("SCREENSHOT %s\n", status.c_str());
                         std::fflush(stdout);
                         stop.request_stop();
                         return app::Answer(json::Value());
                     }});

    table.push_back({"fixture_ask", app::CommandKind::Sync, {}, false,
                     [slot](app::Invocation&) -> Result<app::Answer, std::string> {
                         shell::DialogRequest request{"Woordenlijst verwijderen?", "Fixture vraag", "warning",
                                                      "Verwijderen", "Annuleren_"};
                         // Waits here until the question is answered or the window goes.
                         // fixture_look has to run during that wait, since it searches for this
                         // dialog and then stops the window.
                         auto answer = shell::window_host(slot).ask(request);
                         std::printf("ASK %s\n", answer ? (answer.value() ? "yes" : "no") : answer.error().c_str());
                         std::fflush(stdout);
                         return app::Answer(json::Value());
                     }});
    table.push_back({"fixture_look", app::CommandKind::Sync, {}, false,
                     [&stop](app::Invocation&) -> Result<app::Answer, std::string> {
                         // Looks a quarter second apart, for up to a minute:
                         // a loaded machine may show the dialog late.
                         bool seen = false;
                         const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
                         for (;;) {
                             // The tool prints window titles in double quotes, so the quotes are
                             // part of the search and a longer title does not match. The title
                             // must stay the same as the one in the request of fixture_ask.
                             seen = window_tree().find("\"Fixture vraag\"") != std::string::npos;
                             if (seen || std::chrono::steady_clock::now() >= give_up)
                                 break;
                             std::this_thread::sleep_for(std::chrono::milliseconds(250));
                         }
                         std::printf("DIALOG %s\n", seen ? "seen" : "missing");
                         std::fflush(stdout);
                         // Stops the window whether or not the dialog was seen. In the good case
                         // the question is still open at this point, and closing the window has to
                         // answer it.
                         stop.request_stop();
                         return app::Answer(json::Value());
                     }});

    app::StateRegistry states;
    app::EventSink events;
    // The table is moved into the router, so every command has to be added before this line.
    app::Router router(states, events, std::move(table));

    shell::WindowHooks hooks;
    // Connects the commands to the window: a request_stop in a handler reaches run_window through
    // this token.
    hooks.stop = stop.get_token();
    // The microphone rule arrives as the setup hook would bring it: once
    // the loop starts, with the window shown and focused.
    hooks.on_ready = [&](platform::Window& window) {
        window.show();
        window.focus();
        window.set_allow_microphone([&](std::string_view origin) {
            std::lock_guard lock(asked_mutex);
            // The origin is recorded whatever the answer will be, so the report shows that the
            // rule was asked even when it refuses. The view is copied into a string because it
            // need not stay valid after the call.
            microphone_asked.emplace_back(origin);
            return mode == "--write";  // the read run refuses
        });
        std::printf("READY %s\n", window.label().c_str());
        std::fflush(stdout);
    };
    // Mock devices let a permitted microphone request succeed on a test machine that has no
    // microphone.
    hooks.mock_capture_devices = true;
    // This has to be the same slot that fixture_ask captured, or its question would not find this
    // window.
    hooks.slot = slot;
    if (mode == "--dialog") {
        // Runs before the window exists and reads the error without checking for one, so it relies
        // on the slot refusing the dialog.
        std::printf("EARLY %s\n", slot->message({"x", "", platform::DialogKind::Info, {}, {}}).error().c_str());
        hooks.assets = [](const std::string&) {
            return std::optional<shell::AssetResponse>(
                shell::AssetResponse{"<!doctype html><title>dialog</title><p>dialog</p>", "text/html", {}});
        };
        hooks.on_page_loaded = [](platform::Window& window) {
            // The exchange sets the flag and returns its former value in one step: the first load
            // gets false and goes on, later loads get true and leave.
            if (dialog_page_loaded.exchange(true))
                return;
            // The loop does not await the first request, so fixture_look is sent while fixture_ask
            // is still waiting for its answer.
            window.evaluate("for (const name of ['fixture_ask', 'fixture_look'])"
                            " fetch('ipc://localhost/' + name, {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'});");
        };
    } else if (mode == "--close") {
        // Should the page's request be ignored, the page reports after a
        // while, which stops the window from here instead.
        hooks.assets = [](const std::string&) {
            // The fallback waits 20 seconds and then calls fixture_report, whose stop request
            // makes main print "CLOSED no". The inner quotes make the reported text a valid JSON
            // string, so the REPORT line can still be parsed.
            return std::optional<shell::AssetResponse>(shell::AssetResponse{
                "<!doctype html><title>close</title><p>close</p><script>"
                "window.close();"
                "setTimeout(() => fetch('ipc://localhost/fixture_report', {method: 'POST',"
                " headers: {'Content-Type': 'application/json'}, body: JSON.stringify({report: '\"still open\"'})}), 20000);"
                "</script>",
                "text/html", {}});
        };
    } else if (mode == "--splash") {
        hooks.assets = [](const std::string& path) { return shell::serve_asset(path); };
        bool asked = false;
        // The flag is captured by copy, and mutable lets the hook change its own copy between
        // loads; the variable outside stays false. Without the flag, a second load would start a
        // second screenshot loop on the same picture path.
        hooks.on_page_loaded = [asked](platform::Window& window) mutable {
            if (asked)
                return;
            asked = true;
            // Two frames later the page has been painted at least once.
            window.evaluate("requestAnimationFrame(() => requestAnimationFrame(() => fetch('ipc://localhost/fixture_painted',"
                            " {method: 'POST', headers: {'Content-Type': 'application/json'}, body: '{}'})));");
        };
    } else if (mode == "--crypto") {
        std::string fixture = read_file(argument);
        // An unreadable or empty fixture ends the program here, before a window opens, because the
        // page would otherwise contain a script that does not parse.
        if (fixture.empty())
            return 2;
        // The fixture's JSON is pasted in without quotes and read by the page as a script object,
        // so it needs no parsing there. It must not contain a closing script tag, which would end
        // the script early.
        std::string page = replace_all(crypto_page, "@FIXTURE@", fixture);
        hooks.assets = [page](const std::string&) {
            return std::optional<shell::AssetResponse>(shell::AssetResponse{page, "text/html; charset=utf-8", {}});
        };
    } else {
        // The mode is filled in first, so a value that happens to contain the mode's marker is
        // stored as it was given. In a read run the value is empty and the page does not use it.
        std::string page = replace_all(replace_all(fixture_page, "@MODE@", mode == "--write" ? "write" : "read"),
                                       "@VALUE@", argument);
        // The hook keeps its own copy of the page, since the local string ends with this block.
        // The worker doubles what it is sent, so the page's 21 comes back as 42; other paths get
        // the page itself.
        hooks.assets = [page](const std::string& path) {
            // The page's audio worker is a module worker of its own origin.
            if (path == "/fixture-worker.js")
                return std::optional<shell::AssetResponse>(shell::AssetResponse{
                    "onmessage = (event) => postMessage(event.data * 2);", "text/javascript", {}});
            return std::optional<shell::AssetResponse>(shell::AssetResponse{page, "text/html; charset=utf-8", {}});
        };
    }

    int code = shell::run_window(router, events, std::move(hooks));
    // A handler can still be finishing when the window has gone, as fixture_ask is when its
    // question closes with it. Handlers refer to locals of main, so the router is drained before
    // the last lines are printed and those locals end.
    router.drain();
    // In this mode fixture_report is the one command the page calls, and it requests the stop. No
    // request therefore means the window ended without the fallback.
    if (mode == "--close")
        std::printf("CLOSED %s\n", stop.stop_requested() ? "no" : "yes");
    // The window has closed but main still holds the slot, so the call is valid and is expected to
    // be refused like the early one.
    if (mode == "--dialog")
        std::printf("LATE %s\n", slot->ask({"x", "", platform::DialogKind::Info, {}, {}}).error().c_str());
    return code;
}
