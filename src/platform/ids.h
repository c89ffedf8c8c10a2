#pragma once
// Making outside values safe before they touch the file system.

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.h"

namespace scribolant::platform {

// Keeps ASCII letters, digits, '-' and '_', at most 64 of them; every other
// character is dropped. An empty result is the caller's to refuse.
std::string sanitize_id(std::string_view id);

// The canonical absolute path (it must exist; links resolved), for comparing
// paths, e.g. whether a file lies inside a folder. On this platform canonical
// paths carry no verbatim prefix, but one is removed all the same when a
// path text starts with "\\?\".
Result<std::filesystem::path, std::error_code> canonicalize_without_verbatim_prefix(
    const std::filesystem::path& path);

// The text with a leading "\\?\" removed, when it has one.
std::string strip_verbatim_prefix(std::string_view text);

} // namespace scribolant::platform
