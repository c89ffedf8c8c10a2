#pragma once
// Whether the machine runs on its own battery, from the power-supply class of
// sysfs (in place of GetSystemPowerStatus).

#include <filesystem>

namespace scribolant::platform {

// True only when a system battery is present and the mains supply is known
// to be off: some mains or USB adapter is listed and none is online, or no
// adapter is listed and a system battery reports "Discharging". False on
// mains, without a system battery (device batteries such as a mouse's do not
// count), when the adapter state cannot be told, and when nothing can be
// read. `root` is "/" in production; tests pass a fake tree.
bool on_battery(const std::filesystem::path& root = "/");

} // namespace scribolant::platform
