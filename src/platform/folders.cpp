#include "platform/folders.h"

#include <cerrno>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The account's home as the password database records it; empty when it
// has none that is absolute.
std::string home_from_password_database()
{
    std::vector<char> buffer(16384);
    struct passwd entry {};
    struct passwd* found = nullptr;
    while (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_dir || found->pw_dir[0] != '/')
        return {};
    return found->pw_dir;
}

// Without a usable home every folder below would land relative to the
// working folder or the file-system root; home_folder() tells start-up, which
// stops. The other functions then answer a folder that cannot be created.
fs::path home_dir()
{
    auto home = home_folder();
    return home ? *home : fs::path("/nonexistent-home");
}

std::string describe_errno(int error) { return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")"; }

} // namespace

Result<fs::path, std::string> home_folder()
{
    std::string home = env_dir("HOME");
    if (home.empty())
        home = home_from_password_database();
    if (home.empty())
        return Err(std::string("no home folder is known: HOME is not an absolute path and the password "
                               "database has no home for this account; set HOME to your home folder"));
    return fs::path(home);
}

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

namespace {

fs::path cache_base()
{
    std::string cache = env_dir("XDG_CACHE_HOME");
    return cache.empty() ? home_dir() / ".cache" : fs::path(cache);
}

enum class Privacy { OwnerOnly, Any };

// Creates `dir` (0700) when missing and checks that it is a real folder of
// this user's, and with Privacy::OwnerOnly that nobody else may enter it.
// `what` names it in the errors ("private folder", "folder").
Result<fs::path, std::string> ensure_own_dir(const fs::path& dir, Privacy privacy, const std::string& what)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return Err("cannot create the " + what + " " + dir.string() + ": " + describe_errno(errno));

    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0)
        return Err("cannot inspect the " + what + " " + dir.string() + ": " + describe_errno(errno));
    if (S_ISLNK(st.st_mode))
        return Err("the " + what + " " + dir.string() + " is a symbolic link; refusing to use it");
    if (!S_ISDIR(st.st_mode))
        return Err("the " + what + " " + dir.string() + " is not a folder; refusing to use it");
    if (st.st_uid != ::geteuid())
        return Err("the " + what + " " + dir.string() + " belongs to another user (uid " +
                   std::to_string(st.st_uid) + "); refusing to use it");
    if (privacy == Privacy::OwnerOnly && (st.st_mode & 077) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Err("the " + what + " " + dir.string() + " is open to other users (mode " + mode +
                   ", must be 0700); refusing to use it");
    }
    return dir;
}

} // namespace

Result<fs::path, std::string> ensure_private_dir(const fs::path& dir)
{
    return ensure_own_dir(dir, Privacy::OwnerOnly, "private folder");
}

Result<fs::path, std::string> temp_dir()
{
    const fs::path cache = cache_base();
    std::error_code ec;
    fs::create_directories(cache, ec);
    if (ec)
        return Err("cannot create the cache folder " + cache.string() + ": " + ec.message());

    // Our folder in the cache need not be private (only the root below it
    // is), but it must be a real folder of ours: a link there would move the
    // root wherever it points.
    const fs::path ours = TRY(ensure_own_dir(cache / app_folder, Privacy::Any, "folder"));
    return ensure_private_dir(ours / "tmp");
}

namespace {

// The part of `dir` below `root`, when `dir` is `root` or lies below it
// (compared by name, after removing "." and ".." lexically).
std::optional<fs::path> below(const fs::path& dir, const fs::path& root)
{
    const fs::path d = dir.lexically_normal();
    const fs::path r = root.lexically_normal();
    auto di = d.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++di) {
        if (ri->empty() && std::next(ri) == r.end())
            break;  // a trailing separator
        if (di == d.end() || *di != *ri)
            return std::nullopt;
    }
    fs::path rest;
    for (; di != d.end(); ++di)
        if (!di->empty())
            rest /= *di;
    return rest;
}

} // namespace

Result<fs::path, std::string> ensure_dir(const fs::path& dir)
{
    // Below our own folders every level is made here and must be a real
    // folder: a link planted there (logs/, a session folder, ...) would send
    // what we write wherever it points. The roots themselves are the user's
    // to place.
    for (const fs::path& root : {config_dir(), data_dir(), cache_base() / app_folder}) {
        auto rest = below(dir, root);
        if (!rest)
            continue;
        std::error_code ec;
        fs::create_directories(root, ec);
        if (ec)
            return Err("cannot create the folder " + root.string() + ": " + describe_errno(ec.value()));
        fs::path at = root;
        for (const fs::path& part : *rest) {
            at /= part;
            TRY(ensure_own_dir(at, Privacy::Any, "folder"));
        }
        ::chmod(dir.c_str(), 0700);
        return dir;
    }
    // A folder the user chose keeps the modes the user gives folders.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec)
        return Err("cannot create the folder " + dir.string() + ": " + describe_errno(ec.value()));
    if (!fs::is_directory(dir, ec))
        return Err("the path " + dir.string() + " is not a folder");
    return dir;
}

std::optional<fs::path> documents_dir()
{
    auto known = home_folder();
    if (!known)
        return std::nullopt;
    const std::string home = known->string();
    std::string config = env_dir("XDG_CONFIG_HOME");
    const fs::path dirs_file = (config.empty() ? fs::path(home) / ".config" : fs::path(config)) / "user-dirs.dirs";
    std::ifstream in(dirs_file);
    std::string line;
    std::optional<fs::path> found;
    // Lines of the form XDG_DOCUMENTS_DIR="$HOME/Documenten" or an absolute
    // path in quotes; anything else is passed over, the last valid one wins.
    while (std::getline(in, line)) {
        constexpr std::string_view key = "XDG_DOCUMENTS_DIR=\"";
        if (line.rfind(key, 0) != 0)
            continue;
        const std::size_t end = line.find('"', key.size());
        if (end == std::string::npos)
            continue;
        std::string value = line.substr(key.size(), end - key.size());
        if (value.rfind("$HOME", 0) == 0 && (value.size() == 5 || value[5] == '/'))
            value = home + value.substr(5);
        if (value.empty() || value[0] != '/' || value.find('$') != std::string::npos)
            continue;
        found = fs::path(value);
    }
    return found ? *found : fs::path(home) / "Documents";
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
