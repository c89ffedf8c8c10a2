#pragma once
// The minutes commands' bodies and their argument checks: generate_summary,
// check_notulen_memory, cancel_summary, stop_llm_server.

#include "app/router.h"

#include <map>
#include <string>
#include <vector>

namespace scribolant::app {

void add_summary_handlers(std::map<std::string, Handler>& handlers);

// `transcript` and `config` are read by their owners' readers while the
// arguments are decoded, so a bad one is refused before the body runs.
void add_summary_checks(std::vector<CommandSpec>& table);

} // namespace scribolant::app
