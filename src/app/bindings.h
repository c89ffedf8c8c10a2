#pragma once
// Puts the bodies of the built subsystems behind their commands in the
// router's table. Commands of subsystems that are not built keep answering
// unavailable_text().

#include "app/router.h"

#include <vector>

namespace scribolant::app {

void bind_commands(std::vector<CommandSpec>& table);

// The table with every built command bound.
std::vector<CommandSpec> bound_command_table();

} // namespace scribolant::app
