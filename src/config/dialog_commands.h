#pragma once
// The page's way to the native file dialogs: choose an export folder, choose
// an existing file, and save bytes the page produced under a name the user
// picks. Each answers the chosen path (invalid UTF-8 in it replaced by
// U+FFFD) or nothing when the user cancels. The dialogs block the calling
// thread until they close; no lock is held meanwhile.

#include "auth/auth_state.h"
#include "common/result.h"
#include "platform/dialogs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::config {

inline constexpr std::string_view select_folder_title = "Selecteer exportmap";
inline constexpr std::string_view open_file_title = "Bestand selecteren";
inline constexpr std::string_view save_file_title = "Opslaan als";

// Opens in `start_path` when that exists (taken as given, untrimmed).
Result<std::optional<std::string>, std::string> select_folder(const std::optional<std::string>& start_path,
                                                              platform::DialogProvider& dialogs);

// One filter; the file is neither opened nor read.
Result<std::optional<std::string>, std::string> open_file_dialog(std::string_view filter_name,
                                                                 const std::vector<std::string>& filter_extensions,
                                                                 platform::DialogProvider& dialogs);

// Gated. `directory` is created (with its parents) before the dialog shows
// and is where it opens. The chosen file is replaced whole through a
// staging file, so a failed save leaves an existing file as it was; a file
// marked read-only is refused. Failures read "Bestand opslaan mislukt: "
// and the system's message.
Result<std::optional<std::string>, std::string> save_file_dialog(std::string_view suggested_name,
                                                                 const std::vector<std::uint8_t>& data,
                                                                 std::string_view filter_name,
                                                                 const std::vector<std::string>& filter_extensions,
                                                                 const std::optional<std::string>& directory,
                                                                 auth::AuthState& state,
                                                                 platform::DialogProvider& dialogs);

} // namespace scribolant::config
