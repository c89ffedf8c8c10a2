#pragma once
// Every test process runs with HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME (the temporary root lives below it) and TMPDIR
// pointing into a fresh folder of its own, and XDG_RUNTIME_DIR unset, so no
// test reads or writes the developer's files. test_main.cpp sets it up before
// the first test and removes it after the last.

#include <filesystem>
#include <string>

namespace scribolant::testing {

// The sandbox folder of this test process.
const std::filesystem::path& sandbox_root();

// A new empty folder inside the sandbox.
std::filesystem::path make_temp_dir(const std::string& prefix = "t");

// The repository's source folder (for committed fixtures).
std::filesystem::path source_dir();

// The build folder (for the built executable and stand-ins).
std::filesystem::path build_dir();

// Whole file as bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& bytes);

} // namespace scribolant::testing
