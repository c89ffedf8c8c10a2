#pragma once
// Where the application keeps its files on this platform.
//
//   config_dir()  roaming data: config.json, the account store, session files,
//                 word lists, notices. $XDG_CONFIG_HOME/scribolant, default
//                 ~/.config/scribolant.
//   data_dir()    local data: checkpoints, models, session logs, pid files,
//                 feedback queue. $XDG_DATA_HOME/scribolant, default
//                 ~/.local/share/scribolant.
//   temp_dir()    the private temporary root on disk:
//                 ${XDG_CACHE_HOME:-~/.cache}/scribolant/tmp (meeting WAVs and
//                 backup archives of gigabytes would fill a RAM-backed
//                 $XDG_RUNTIME_DIR; TMPDIR does not choose it either). Created
//                 0700; a root that is a symbolic link, not a folder, owned by
//                 someone else or open to group or others is refused, and so is
//                 a cache folder of ours that is a link or someone else's.
//   exe_dir()     the folder of the running executable (/proc/self/exe).
//
// The home folder is HOME when that is an absolute path, else the account's
// home in the password database; without either, start-up stops
// (home_folder()).
//
// The functions read the environment on every call (tests point it at
// temporary folders); none creates config_dir() or data_dir(): callers that
// write there call ensure_dir() first.

#include "common/result.h"

#include <filesystem>
#include <optional>
#include <string>

namespace scribolant::platform {

// The home folder, or an English sentence saying that none is known.
Result<std::filesystem::path, std::string> home_folder();

std::filesystem::path config_dir();
std::filesystem::path data_dir();

// The temporary root, created and checked. The error is a full English
// sentence naming the path and what is wrong with it.
Result<std::filesystem::path, std::string> temp_dir();

// Checks an existing or new private folder: created 0700 when missing; must
// be a real folder (not a link), owned by the current user, mode 0700 or
// narrower.
Result<std::filesystem::path, std::string> ensure_private_dir(const std::filesystem::path& dir);

// Creates the folder (and parents) when missing. Below config_dir(),
// data_dir() or our cache folder the folder gets mode 0700 and every level
// must be a real folder of this user's: a symbolic link there is refused,
// never followed, with an English sentence naming it. Elsewhere (a folder the
// user chose) only the result must be a folder, and modes are left alone.
Result<std::filesystem::path, std::string> ensure_dir(const std::filesystem::path& dir);

// The user's documents folder: XDG_DOCUMENTS_DIR as user-dirs.dirs (in
// the config home) sets it, else ~/Documents; nothing when no home folder is
// known. Creates nothing.
std::optional<std::filesystem::path> documents_dir();

// The executable's path and folder; empty when they cannot be determined.
std::filesystem::path exe_path();
std::filesystem::path exe_dir();

} // namespace scribolant::platform
