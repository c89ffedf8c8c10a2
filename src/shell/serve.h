#pragma once
// `scribolant --serve`: the core without a window, its page and commands
// served over the browser transport until SIGINT or SIGTERM.

namespace scribolant::shell {

int serve_main();

} // namespace scribolant::shell
