#pragma once
// The command name in the path of a command request, shared by the window and
// the browser transport so that both read a name alike.

#include <optional>
#include <string>
#include <string_view>

namespace scribolant::shell {

// The command name in a command path ("/check_auth_session",
// "/plugin%3Alog%7Clog"), percent-escapes decoded once; nothing when the path
// is empty, has a further "/", a query or fragment, a broken escape or a NUL.
std::optional<std::string> command_name(std::string_view path);

} // namespace scribolant::shell
