#include "shell/serve.h"

#include "app/bindings.h"
#include "auth/auth_state.h"
#include "app/event_sink.h"
#include "app/router.h"
#include "common/diag.h"
#include "platform/signals.h"
#include "shell/assets.h"
#include "shell/builtins.h"
#include "shell/http_bridge.h"

#include <cstdio>

namespace scribolant::shell {

int serve_main()
{
    platform::block_termination_signals();

    app::StateRegistry states;
    states.add(std::make_shared<auth::AuthState>());
    app::EventSink events;
    std::vector<app::CommandSpec> table = app::bound_command_table();
    for (app::CommandSpec& builtin : builtin_commands(headless_host()))
        table.push_back(std::move(builtin));
    app::Router router(states, events, std::move(table));
    HttpBridge bridge(router, events, [](const std::string& path) { return serve_asset(path); });
    if (!bridge.start()) {
        diag::err("[Startup] Cannot listen on 127.0.0.1");
        return 1;
    }
    // The one line a test harness reads; the token travels only here.
    std::printf("Serving on %s\n", bridge.url().c_str());
    std::fflush(stdout);

    platform::wait_for_termination();
    bridge.stop();
    router.drain();
    diag::out("[Shutdown] Browser transport stopped");
    return 0;
}

} // namespace scribolant::shell
