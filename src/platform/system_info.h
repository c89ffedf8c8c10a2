#pragma once
// Small read-only questions about the machine. Each stands alone, keeps no
// state and answers a value, an absent value or an English error text.
// Readers that look at /proc, /sys or /etc take the root folder ("/" in
// production) so tests can run them on a fake tree.

#include "common/result.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::platform {

// Identity of a file: changes when the file is replaced or rewritten.
// Field names are those the model integrity cache stores.
struct FileIdentity {
    std::uint64_t volume_serial = 0;  // st_dev
    std::uint64_t file_index = 0;     // st_ino
    std::int64_t change_time = 0;     // st_ctim as 100-ns ticks since 1601-01-01
    bool operator==(const FileIdentity&) const = default;
};

struct RamDetection {
    std::uint64_t gb = 0;  // GiB (2^30 bytes), rounded up
    bool installed_known = false;  // true: installed memory; false: usable total
};

struct DiskFree {
    double free_gb = 0.0;  // bytes available to this user / 2^30
    std::string root;      // first component of the queried path
};

// The system library folders, in the dynamic loader's order: where the
// NVIDIA driver (libcuda.so.1, the local nvcuda.dll) belongs, in place of
// the Windows system folder.
std::vector<std::filesystem::path> system_library_dirs();

// "<PRETTY_NAME> (Linux <kernel release>)" from os-release and uname; never
// fails ("Linux" when nothing can be read).
std::string read_windows_version(const std::filesystem::path& root = "/");
// There is no Windows build on this platform: always absent.
std::optional<std::uint32_t> read_windows_build_number();
// "model name" of /proc/cpuinfo, trimmed; absent when missing or empty.
std::optional<std::string> read_cpu_name(const std::filesystem::path& root = "/");
// Distinct (package, core) pairs from /sys topology, else from cpuinfo;
// absent when none are found.
std::optional<std::uint32_t> count_physical_cores(const std::filesystem::path& root = "/");
// "x86", "x64" or "ARM64" for the machine's native architecture.
Result<std::string, std::string> processor_architecture();
Result<std::string, std::string> processor_architecture_from_machine(std::string_view machine);
// Free space where `path` lives (its nearest existing folder).
Result<DiskFree, std::string> disk_free_bytes(const std::filesystem::path& path);
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);
// Memory blocks in /sys/devices/system/memory (installed), else MemTotal of
// /proc/meminfo (usable); prints how it was found.
Result<RamDetection, std::string> detect_installed_ram(const std::filesystem::path& root = "/");
// Physical memory available to new work right now, in MiB (2^20 bytes,
// rounded down): MemAvailable of /proc/meminfo. Absent when unreadable.
std::optional<std::uint64_t> available_memory_mib(const std::filesystem::path& root = "/");
// Logical processors this process may run on (its affinity mask); absent
// when the mask cannot be read.
std::optional<std::uint32_t> available_processors();

} // namespace scribolant::platform
