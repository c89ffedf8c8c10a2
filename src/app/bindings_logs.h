#pragma once
// The bodies of the session-log commands (deletions, pipeline and error
// logs), added to the router's table by bind_commands().

#include "app/router.h"

#include <map>
#include <string>

namespace scribolant::app {

void add_session_log_handlers(std::map<std::string, Handler>& handlers);

} // namespace scribolant::app
