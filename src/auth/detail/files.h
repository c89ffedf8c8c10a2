#pragma once
// Small file helpers shared by the auth sources.

#include <filesystem>
#include <string>

namespace scribolant::auth::detail {

// Whether the path's attributes can be read: any failure counts as absent.
bool attributes_readable(const std::filesystem::path& path);

// Removes the file, ignoring every error.
void remove_quietly(const std::filesystem::path& path);

// Overwrites the bytes of a buffer that held a secret.
void wipe(std::string& secret);

} // namespace scribolant::auth::detail
