#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace scribolant::platform {

namespace {

constexpr const char* app_folder = "scribolant";

// An environment folder counts only when it is set and absolute, as the XDG
// rules say; anything else falls back to the default below HOME.
std::string env_dir(const char* name)
{
    const char* value = std::getenv(name);
    if (!value || value[0] != '/')
        return {};
    return value;
}

fs::path home_dir()
{
    std::string home = env_dir("HOME");
    return home.empty() ? fs::path("/") : fs::path(home);
}

std::string describe_errno(int error) { return std::strerror(error); }

} // namespace

fs::path config_dir()
{
    std::string base = env_dir("XDG_CONFIG_HOME");
    return (base.empty() ? home_dir() / ".config" : fs::path(base)) / app_folder;
}

fs::path data_dir()
{
    std::string base = env_dir("XDG_DATA_HOME");
    return (base.empty() ? home_dir() / ".local" / "share" : fs::path(base)) / app_folder;
}

Result<fs::path, std::string> ensure_private_dir(const fs::path& dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Err("cannot create the private folder " + dir.string() + ": " + describe_errno(errno));

    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return Err("cannot inspect the private folder " + dir.string() + ": " + describe_errno(errno));
    if (S_ISLNK(st.st_mode))
        return Err("the private folder " + dir.string() + " is a symbolic link; refusing to use it");
    if (!S_ISDIR(st.st_mode))
        return Err("the private folder " + dir.string() + " is not a folder; refusing to use it");
    if (st.st_uid != ::geteuid())
        return Err("the private folder " + dir.string() + " belongs to another user (uid " +
                   std::to_string(st.st_uid) + "); refusing to use it");
    if ((st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Err("the private folder " + dir.string() + " is open to other users (mode " + mode +
                   ", must be 0700); refusing to use it");
    }
    return dir;
}

Result<fs::path, std::string> temp_dir()
{
    std::string runtime = env_dir("XDG_RUNTIME_DIR");
    if (!runtime.empty())
        return ensure_private_dir(fs::path(runtime) / app_folder);

    std::string tmp = env_dir("TMPDIR");
    fs::path base = tmp.empty() ? fs::path("/tmp") : fs::path(tmp);
    return ensure_private_dir(base / ("scribolant-" + std::to_string(::geteuid())));
}

Result<fs::path, std::string> ensure_dir(const fs::path& dir)
{
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return Err("cannot create the folder " + dir.string() + ": " + ec.message());
    if (!fs::is_directory(dir, ec))
        return Err("the path " + dir.string() + " is not a folder");
    ::chmod(dir.c_str(), 0700);
    return dir;
}

fs::path exe_path()
{
    std::error_code ec;
    fs::path path = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : path;
}

fs::path exe_dir()
{
    fs::path path = exe_path();
    return path.empty() ? fs::path() : path.parent_path();
}

} // namespace scribolant::platform
