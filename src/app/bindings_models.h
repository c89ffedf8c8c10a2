#pragma once
// The bodies of the model commands (status and integrity, download,
// cancellation, partial-file and obsolete-file clean-up), added to the
// router's table by bind_commands().

#include "app/router.h"

#include <map>
#include <string>

namespace scribolant::app {

void add_model_handlers(std::map<std::string, Handler>& handlers);

} // namespace scribolant::app
