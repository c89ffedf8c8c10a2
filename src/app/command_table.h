#pragma once
// The table of every command the page may call, with its kind and its
// parameters in order. Commands whose subsystem is not built yet answer
// unavailable_text(); subsystems replace those handlers, the table keeps its
// shape.

#include "app/router.h"

#include <string>
#include <string_view>
#include <vector>

namespace scribolant::app {

std::vector<CommandSpec> command_table();

std::string unavailable_text(std::string_view command);

// The web-view shell's version, reported by get_version_info.
std::string shell_version();

} // namespace scribolant::app
