#include "shell/serve.h"

#include "app/bindings.h"
#include "auth/auth_state.h"
#include "app/event_sink.h"
#include "app/router.h"
#include "common/diag.h"
#include "platform/signals.h"
#include "shell/assets.h"
#include "shell/http_bridge.h"

#include <cstdio>

namespace scribolant::shell {

int serve_main()
{
    platform::block_termination_signals();

    app::StateRegistry states;
    states.add(std::make_shared<auth::AuthState>());
    app::EventSink events;
    app::Router router(states, events, app::bound_command_table());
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
