#pragma once
// The meeting-run commands behind their names: start, continue, forced
// clear and the input WAV.

#include "app/router.h"

#include <map>
#include <string>
#include <vector>

namespace scribolant::app {

// Record checks of the run commands' arguments, so a malformed segment or
// block boundary is refused while decoding, before the gate.
void add_pipeline_checks(std::vector<CommandSpec>& table);
void add_pipeline_handlers(std::map<std::string, Handler>& handlers);

} // namespace scribolant::app
