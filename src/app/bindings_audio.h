#pragma once
// The bodies of the import and WAV export commands, added to the router's
// table by bind_commands().

#include "app/router.h"

#include <map>
#include <string>

namespace scribolant::app {

void add_audio_handlers(std::map<std::string, Handler>& handlers);

} // namespace scribolant::app
