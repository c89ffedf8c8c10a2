#pragma once
// The bodies of the backup export and import commands, added to the
// router's table by bind_commands().

#include "app/router.h"

#include <map>
#include <string>

namespace scribolant::app {

void add_backup_handlers(std::map<std::string, Handler>& handlers);

} // namespace scribolant::app
