#pragma once
// The system's sound settings. The page asks for them by the Windows address
// "ms-settings:sound"; on Linux the desktop's own sound panel stands in:
// `gnome-control-center sound`, else `pavucontrol`. The program is started
// directly (no shell) with a fixed argument list, so nothing the page sends
// reaches its command line.

#include "common/result.h"
#include "platform/process.h"

#include <string>

namespace scribolant::platform {

// The address that opens the sound settings.
inline constexpr std::string_view sound_settings_address = "ms-settings:sound";

// Starts the first stand-in found in `search_path` (a PATH text: folders
// separated by ":"; an empty entry counts as none) with `environment`. A
// program that is found but cannot be started is skipped for the next one.
// Fails with an English sentence naming both programs when none starts.
Result<Child, std::string> launch_sound_settings(const std::string& search_path, const Environment& environment);

// Where the panels are looked for: the environment's PATH, or the system's
// default folders when it has none (a window started by a launcher or a test
// driver may come without one).
std::string sound_settings_search_path(const Environment& environment);

// launch_sound_settings with the application's PATH and environment; the
// started panel is waited for (and reaped) on a thread of its own.
Status<std::string> open_sound_settings();

} // namespace scribolant::platform
