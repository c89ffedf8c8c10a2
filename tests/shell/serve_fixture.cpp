// A browser-transport core for the page's browser tests, kept out of the
// product: the real page and built-ins, plus handlers that make what the
// real commands cannot make on demand.
//   reprobe_gpu          emits "fixture-tick" {"n": <count>} and answers the count
//   write_pipeline_wav   echoes its raw body's size, SHA-256 and headers
//   plugin:dialog|ask    answers true when the title is "ja"
//   plugin:opener|open_url  succeeds without opening anything
// Prints "Serving on ..." like `scribolant --serve`; ends on SIGTERM.

#include "app/command_table.h"
#include "app/event_sink.h"
#include "app/router.h"
#include "common/crypto.h"
#include "common/diag.h"
#include "platform/signals.h"
#include "shell/assets.h"
#include "shell/builtins.h"
#include "shell/http_bridge.h"
#include "raw_body.h"

#include <atomic>
#include <cstdio>

using namespace scribolant;

int main()
{
    platform::block_termination_signals();

    shell::ShellHost host = shell::headless_host();
    host.ask = [](const shell::DialogRequest& r) -> Result<bool, std::string> { return r.title == std::optional<std::string>("ja"); };
    host.message = [](const shell::DialogRequest&) -> Status<std::string> { return Ok{}; };
    host.open_url = [](const std::string&) -> Status<std::string> { return Ok{}; };

    std::vector<app::CommandSpec> table = app::command_table();
    for (app::CommandSpec& spec : shell::builtin_commands(host))
        table.push_back(std::move(spec));

    app::StateRegistry states;
    app::EventSink events;
    app::Router router(states, events, std::move(table));
    std::atomic<int> ticks{0};
    router.set_handler("reprobe_gpu", [&ticks](app::Invocation& inv) -> Result<app::Answer, std::string> {
        int n = ++ticks;
        inv.events.emit("fixture-tick", json::Value::object({{"n", n}}));
        return app::Answer(json::Value(n));
    });
    router.set_handler("write_pipeline_wav", [](app::Invocation& inv) -> Result<app::Answer, std::string> {
        if (!inv.call.has_bytes())
            return Err(std::string("Verwacht raw binary body, geen JSON"));
        const std::string body = test::raw_body_of(inv.call);
        auto header = [&](const char* name) {
            auto it = inv.call.headers.find(name);
            return it == inv.call.headers.end() ? json::Value(nullptr) : json::Value(it->second);
        };
        return app::Answer(json::Value::object({{"size", body.size()},
                                                {"bodySha256", crypto::to_hex(crypto::sha256(body))},
                                                {"sessionId", header("session-id")},
                                                {"sha256", header("sha256")}}));
    });

    shell::HttpBridge bridge(router, events, [](const std::string& path) { return shell::serve_asset(path); });
    if (!bridge.start()) {
        diag::err("[Fixture] Cannot listen on 127.0.0.1");
        return 1;
    }
    std::printf("Serving on %s\n", bridge.url().c_str());
    std::fflush(stdout);
    platform::wait_for_termination();
    bridge.stop();
    router.drain();
    return 0;
}
