#pragma once
// Every test process runs with HOME, XDG_CONFIG_HOME, XDG_DATA_HOME,
// XDG_CACHE_HOME (the temporary root lives below it) and TMPDIR
// pointing into a fresh folder of its own, and XDG_RUNTIME_DIR unset, so no
// test reads or writes the developer's files; each test case gets fresh
// ones again when it starts, so what one case stores there never meets the
// next. test_main.cpp sets it up before the first test and removes it after
// the last.

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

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

// Environment variables set for one scope (a stand-in's switches for the
// launches of one test), removed at its end.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> values)
    {
        for (const auto& [name, value] : values) {
            ::setenv(name.c_str(), value.c_str(), 1);
            m_names.push_back(name);
        }
    }
    ~ScopedEnv()
    {
        for (const auto& name : m_names)
            ::unsetenv(name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::string> m_names;
};

} // namespace scribolant::testing
