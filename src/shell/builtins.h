#pragma once
// The shell's own facilities that the page calls besides the router's
// commands: "plugin:dialog|ask", "plugin:dialog|message", "plugin:log|log",
// "plugin:opener|open_url" and "plugin:window|close". They travel like commands, so a transport
// puts them beside the router's table (append builtin_commands() to it).
//
// Dialogs and the opener need a desktop; the host the transport passes in
// provides them. Without a window (`--serve`) headless_host() answers them
// with a clear refusal instead of pretending the user saw something.

#include "app/router.h"
#include "common/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::shell {

struct DialogRequest {
    std::string message;
    std::optional<std::string> title;
    std::optional<std::string> kind;          // "info", "warning", "error"
    std::optional<std::string> ok_label;      // the first button
    std::optional<std::string> cancel_label;  // ask only
};

struct ShellHost {
    // Blocks until the user answers; true for the first button.
    std::function<Result<bool, std::string>(const DialogRequest&)> ask;
    // Blocks until the dialog closes.
    std::function<Status<std::string>(const DialogRequest&)> message;
    // Opens an address that passed opener_url_allowed().
    std::function<Status<std::string>(const std::string& url)> open_url;
    // Closes the application's window without asking the page again: the
    // page calls it once its user has answered the page's own question
    // about the window's close request.
    std::function<Status<std::string>()> close_window;
};

// The host without a window: every dialog and the opener refuse with
// no_window_text().
ShellHost headless_host();
std::string_view no_window_text();

// The opener's scope: https addresses under the maker's site, and the
// system's sound settings.
bool opener_url_allowed(std::string_view url);
std::string_view opener_refusal_text();

// Named like the router's commands; log lines go to diag, one line each,
// as "[Page] <level>: <message>" with the caller's location when given.
std::vector<app::CommandSpec> builtin_commands(ShellHost host);

} // namespace scribolant::shell
