/*
 * Reads facts about the system from /proc, /sys, os-release and a few system calls. Functions that
 * take a root prepend it to the files they read, so another directory tree can stand in for the
 * real one. Small text helpers load and parse those files, and a missing or malformed value
 * becomes nullopt or leads to a second source. Nothing is cached: each call reads again.
 */
#include "platform/system_info.h"

#include "common/diag.h"
#include "common/utf8.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <utility>

namespace fs = std::filesystem;

namespace scribolant::platform {

namespace {

constexpr std::uint64_t kGiB = 1ull << 30;
constexpr std::uint64_t kKiBPerGiB = 1ull << 20;
// Seconds from 1601-01-01 to 1970-01-01, for change times in the unit the
// integrity cache has always stored.
constexpr std::int64_t kEpochDelta1601 = 11644473600;

std::optional<std::string> read_text(const fs::path& path)
{
    std::ifstream in(path);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string_view s) { return std::string(utf8::trim(s)); }

std::optional<std::uint64_t> parse_u64(std::string_view text, int base = 10)
{
    // Kernel files end in a newline, which has to go before the check below that the whole text
    // was used.
    std::string s = trimmed(text);
    if (base == 16 && s.rfind("0x", 0) == 0)
        s.erase(0, 2);
    if (s.empty())
        return std::nullopt;
    std::size_t used = 0;
    try {
        unsigned long long v = std::stoull(s, &used, base);
        // stoull stops at the first character it cannot use, so "12ab" would pass as 12 without
        // this check.
        if (used != s.size())
            return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

// Rounds up without computing a + b - 1, which could overflow: 7 by 2 gives 3 plus 1.
std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

// Value of KEY="value" or KEY=value in an os-release file.
std::string os_release_value(const std::string& text, std::string_view key)
{
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        // The match is anchored at the line start and includes the equals sign, so NAME does not
        // pick up PRETTY_NAME and VERSION does not pick up VERSION_ID.
        if (line.rfind(std::string(key) + "=", 0) != 0)
            continue;
        std::string value = line.substr(key.size() + 1);
        // Quotes are removed only as a matching pair; the size test keeps a lone quote from
        // counting as both ends.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return {};
}

// "key : value" lines of /proc/cpuinfo, one map per processor block.
std::vector<std::vector<std::pair<std::string, std::string>>> cpuinfo_blocks(const fs::path& root)
{
    std::vector<std::vector<std::pair<std::string, std::string>>> blocks(1);
    auto text = read_text(root / "proc/cpuinfo");
    if (!text)
        return {};
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) {
            // A blank line ends a block only if the block has entries, so repeated blank lines add
            // nothing. A blank line at the end of the file leaves one empty block, which the
            // callers' loops pass over.
            if (trimmed(line).empty() && !blocks.back().empty())
                blocks.emplace_back();
            continue;
        }
        // The split is at the first colon, so a value may contain more of them.
        blocks.back().emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    }
    return blocks;
}

// The kB value of one /proc/meminfo line ("MemTotal:       16601562 kB").
std::optional<std::uint64_t> meminfo_kib(const fs::path& root, std::string_view key)
{
    auto text = read_text(root / "proc/meminfo");
    if (!text)
        return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // Callers pass the key with its colon, which keeps a longer name with the same beginning
        // from matching.
        if (line.rfind(key, 0) != 0)
            continue;
        std::string value = trimmed(line.substr(key.size()));
        if (value.size() > 2 && value.compare(value.size() - 2, 2, "kB") == 0)
            value = trimmed(value.substr(0, value.size() - 2));
        return parse_u64(value);
    }
    return std::nullopt;
}

} // namespace

std::string read_windows_version(const fs::path& root)
{
    std::string name;
    auto text = read_text(root / "etc/os-release");
    if (!text)
        text = read_text(root / "usr/lib/os-release");
    if (text) {
        // The ready-made display name is preferred; failing that, NAME and VERSION are joined. The
        // kernel release is appended at the end, as in "Example 1 (Linux 6.1)".
        name = os_release_value(*text, "PRETTY_NAME");
        if (name.empty()) {
            name = os_release_value(*text, "NAME");
            std::string version = os_release_value(*text, "VERSION");
            if (!name.empty() && !version.empty())
                name += " " + version;
        }
    }
    struct utsname uts {};
    std::string kernel = ::uname(&uts) == 0 ? std::string(uts.release) : std::string();
    if (name.empty())
        name = "Linux";
    if (!kernel.empty())
        name += " (Linux " + kernel + ")";
    return name;
}

std::optional<std::uint32_t> read_windows_build_number() { return std::nullopt; }

std::vector<fs::path> system_library_dirs()
{
#if defined(__x86_64__)
    const char* triple = "x86_64-linux-gnu";
#elif defined(__aarch64__)
    const char* triple = "aarch64-linux-gnu";
#else
    const char* triple = "";
#endif
    // The architecture's own directories come before the general ones, so a caller that searches
    // in order meets them first.
    std::vector<fs::path> dirs;
    if (*triple) {
        dirs.push_back(fs::path("/usr/lib") / triple);
        dirs.push_back(fs::path("/lib") / triple);
    }
    for (const char* dir : {"/usr/lib64", "/lib64", "/usr/lib", "/lib"})
        dirs.emplace_back(dir);
    return dirs;
}

std::optional<std::string> read_cpu_name(const fs::path& root)
{
    // The first "model name" found decides, even when it is empty; later processors are not
    // consulted.
    for (const auto& block : cpuinfo_blocks(root))
        for (const auto& [key, value] : block)
            if (key == "model name")
                return value.empty() ? std::nullopt : std::optional<std::string>(value);
    return std::nullopt;
}

std::optional<std::uint32_t> count_physical_cores(const fs::path& root)
{
    // Core ids repeat across packages and hardware threads share one, so a core is identified by
    // the pair. Two packages with core ids 0 to 3 and two threads per core list 16 CPUs but leave
    // 8 pairs.
    std::set<std::pair<std::string, std::string>> cores;
    std::error_code ec;
    for (fs::directory_iterator it(root / "sys/devices/system/cpu", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        // Accepts cpu0 or cpu12 and skips neighbours such as cpufreq and cpuidle.
        if (name.size() < 4 || name.rfind("cpu", 0) != 0 || name.find_first_not_of("0123456789", 3) != std::string::npos)
            continue;
        auto package = read_text(it->path() / "topology/physical_package_id");
        auto core = read_text(it->path() / "topology/core_id");
        if (package && core)
            cores.emplace(trimmed(*package), trimmed(*core));
    }
    // Without usable topology files, the same pairs are built from cpuinfo. A block with no core
    // id is left out, and a missing package id counts as one shared empty package.
    if (cores.empty()) {
        for (const auto& block : cpuinfo_blocks(root)) {
            std::string package, core;
            for (const auto& [key, value] : block) {
                if (key == "physical id")
                    package = value;
                else if (key == "core id")
                    core = value;
            }
            if (!core.empty())
                cores.emplace(package, core);
        }
    }
    if (cores.empty())
        return std::nullopt;
    return static_cast<std::uint32_t>(cores.size());
}

// Maps the kernel's machine names to the short names used by callers. An unknown name is an error
// that quotes it, not a guess.
Result<std::string, std::string> processor_architecture_from_machine(std::string_view machine)
{
    if (machine == "x86_64" || machine == "amd64")
        return std::string("x64");
    if (machine == "i386" || machine == "i486" || machine == "i586" || machine == "i686")
        return std::string("x86");
    if (machine == "aarch64" || machine == "arm64")
        return std::string("ARM64");
    return Err("Unrecognized processor architecture: " + std::string(machine));
}

Result<std::string, std::string> processor_architecture()
{
    struct utsname uts {};
    if (::uname(&uts) != 0)
        return Err("Unrecognized processor architecture: uname failed (error " + std::to_string(errno) + ")");
    return processor_architecture_from_machine(uts.machine);
}

Result<DiskFree, std::string> disk_free_bytes(const fs::path& path)
{
    DiskFree result;
    fs::path directory;
    if (path.empty()) {
        result.root = "?";
        directory = "?";
    } else {
        // For a relative path this is its first component: "data/out.bin" gives "data".
        result.root = path.is_absolute() ? std::string("/") : (*path.begin()).string();
        // The path may name a file still to be written: ask about the
        // nearest folder that exists, which lies on the same file system.
        directory = path;
        std::error_code ec;
        // Climbs one level at a time: /data/new/file is tried first, then /data/new, then /data. A
        // relative path that runs out of parents ends at the working folder.
        while (!fs::exists(directory, ec)) {
            fs::path parent = directory.parent_path();
            if (parent.empty()) {
                directory = ".";
                break;
            }
            // The root directory is its own parent, so without this stop the loop could run
            // forever.
            if (parent == directory)
                break;
            directory = parent;
        }
    }
    struct statvfs st {};
    if (::statvfs(directory.c_str(), &st) != 0)
        return Err("statvfs failed for '" + directory.string() + "' (error " + std::to_string(errno) + ")");
    // f_bavail leaves out the blocks reserved for privileged users, and it counts in units of
    // f_frsize. Converting to double first avoids integer overflow: 26214400 blocks of 4096 bytes
    // give 100.0.
    result.free_gb = static_cast<double>(st.f_bavail) * static_cast<double>(st.f_frsize) / static_cast<double>(kGiB);
    return result;
}

// Device and inode together identify the file whatever path leads to it. The file is opened for
// reading, so one that exists but cannot be read also gives nullopt.
std::optional<FileIdentity> file_identity(const fs::path& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0)
        return std::nullopt;
    FileIdentity id;
    id.volume_serial = static_cast<std::uint64_t>(st.st_dev);
    id.file_index = static_cast<std::uint64_t>(st.st_ino);
    // Counts 100-nanosecond steps since 1601. The epoch shift is added in seconds before scaling;
    // 1500 ns after the 1970 epoch gives 116444736000000000 + 15. This is the inode change time,
    // which also moves when metadata changes.
    id.change_time = (static_cast<std::int64_t>(st.st_ctim.tv_sec) + kEpochDelta1601) * 10'000'000 +
                     static_cast<std::int64_t>(st.st_ctim.tv_nsec) / 100;
    return id;
}

// Prefers the kernel's memory blocks, which include memory the kernel reserves for itself, and
// falls back to MemTotal, which does not. The flag in the result is true for the first source and
// false for the second.
Result<RamDetection, std::string> detect_installed_ram(const fs::path& root)
{
    const fs::path memory = root / "sys/devices/system/memory";
    std::uint64_t blocks = 0;
    auto block_size = read_text(memory / "block_size_bytes");
    // The kernel writes this size in hexadecimal, without a prefix.
    std::optional<std::uint64_t> block_bytes = block_size ? parse_u64(*block_size, 16) : std::nullopt;
    if (block_bytes && *block_bytes > 0) {
        std::error_code ec;
        for (fs::directory_iterator it(memory, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            // Counts entries such as memory0 and memory41; the other files in this directory do
            // not match.
            if (name.size() > 6 && name.rfind("memory", 0) == 0 &&
                name.find_first_not_of("0123456789", 6) == std::string::npos)
                ++blocks;
        }
    }
    if (blocks > 0) {
        // With a block size of 8000000 hex, which is 128 MiB, 128 blocks make 16777216 KB and so
        // 16 GB.
        std::uint64_t kb = blocks * *block_bytes / 1024;
        std::uint64_t gb = ceil_div(kb, kKiBPerGiB);
        diag::out("[Platform] RAM detected via /sys/devices/system/memory: " + std::to_string(kb) + " KB = " +
                  std::to_string(gb) + " GB (rounded up)");
        return RamDetection{gb, true};
    }
    diag::out("[Platform] /sys/devices/system/memory unavailable or empty, trying fallback...");
    if (auto kb = meminfo_kib(root, "MemTotal:"); kb && *kb > 0) {
        std::uint64_t bytes = *kb * 1024;
        // Rounding up makes good what the kernel holds back: 16601562 kB is about 15.8 GiB and
        // becomes 16.
        std::uint64_t gb = ceil_div(bytes, kGiB);
        diag::out("[Platform] RAM detected via /proc/meminfo: " + std::to_string(bytes) + " bytes = " +
                  std::to_string(gb) + " GB (rounded up)");
        return RamDetection{gb, false};
    }
    return Err(std::string("Failed to query system memory"));
}

std::optional<std::uint64_t> available_memory_mib(const std::filesystem::path& root)
{
    auto kb = meminfo_kib(root, "MemAvailable:");
    if (!kb)
        return std::nullopt;
    // Rounds down, so the figure does not overstate what is free: 2047 kB gives 1.
    return *kb / 1024;
}

} // namespace scribolant::platform
