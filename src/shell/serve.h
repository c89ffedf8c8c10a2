#pragma once
// The desktop application's transports over one start-up: start-up, the
// setup hook, the transport's loop until the user or a signal ends it, then
// shutdown.

namespace scribolant::shell {

// `scribolant --serve`: the page and its commands over the browser transport
// until SIGINT or SIGTERM.
int serve_main();

// The page in the application window until the user closes it or SIGINT or
// SIGTERM arrives; exit code 1 when no window can be opened.
int window_main();

// The mode without arguments, what `make run` starts.
int run_default_mode();

} // namespace scribolant::shell
