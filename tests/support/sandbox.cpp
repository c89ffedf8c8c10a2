/*
 * Keeps one root folder per test process and points the environment into it. sandbox_enter sets
 * the root, and the per-case folders and make_temp_dir build below it, so it has to run first.
 * sandbox_leave then removes everything in one go.
 */
#include "support/sandbox.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace scribolant::testing {

namespace {

fs::path g_root;

std::string random_suffix()
{
    std::random_device rd;
    std::ostringstream out;
    out << std::hex << rd() << rd();
    return out.str();
}

} // namespace

namespace {

// HOME, the XDG folders and TMPDIR inside `root`, created empty.
void point_environment_at(const fs::path& root)
{
    for (const char* folder : {"home", "config", "data", "tmp", "cache"})
        fs::create_directories(root / folder);
    setenv("HOME", (root / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("TMPDIR", (root / "tmp").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
}

} // namespace

void sandbox_enter()
{
    // Read before TMPDIR is redirected, since afterwards this would name the sandbox's own tmp
    // folder.
    fs::path base = fs::temp_directory_path();
    g_root = base / ("scribolant-test-" + random_suffix());
    point_environment_at(g_root);
    unsetenv("XDG_RUNTIME_DIR");
    // No test reaches the user's own keyring; the keyring tests start one.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

void sandbox_enter_case()
{
    static int cases = 0;
    // The cases get cases/1, cases/2 and so on; the root itself does not move, and earlier folders
    // stay until sandbox_leave.
    point_environment_at(g_root / "cases" / std::to_string(++cases));
}

void sandbox_leave()
{
    // The variable's presence alone keeps the folder, whatever its value.
    if (g_root.empty() || std::getenv("SCRIBOLANT_KEEP_SANDBOX"))
        return;
    // With an error code, a failed removal does not throw and the test result stands.
    std::error_code ec;
    fs::remove_all(g_root, ec);
}

const fs::path& sandbox_root() { return g_root; }

fs::path make_temp_dir(const std::string& prefix)
{
    static int counter = 0;
    // The counter is shared by all prefixes: "exe" and then "model" give exe-1-… and model-2-….
    fs::path dir = g_root / "work" / (prefix + "-" + std::to_string(++counter) + "-" + random_suffix());
    fs::create_directories(dir);
    return dir;
}

fs::path source_dir()
{
    // The environment wins over the path compiled in.
    if (const char* s = std::getenv("SCRIBOLANT_SOURCE_DIR"))
        return s;
    return fs::path(SCRIBOLANT_SOURCE_DIR_FALLBACK);
}

fs::path build_dir()
{
    if (const char* s = std::getenv("SCRIBOLANT_BUILD_DIR"))
        return s;
    return fs::path(SCRIBOLANT_BUILD_DIR_FALLBACK);
}

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& path, const std::string& bytes)
{
    // A bare file name has no parent folder to create.
    if (path.has_parent_path())
        fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

} // namespace scribolant::testing
