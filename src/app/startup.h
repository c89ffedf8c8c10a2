#pragma once
// Process start-up of the desktop application, shared by every transport:
// from the legacy log clean-up to a ready Application whose states are
// registered. The transport then runs the setup hook (app/setup_hook.h),
// its own event loop, and shutdown (app/shutdown.h).

#include "app/application.h"
#include "common/result.h"
#include "gpu/gpu_detect.h"
#include "platform/file.h"
#include "platform/system_info.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::app {

inline constexpr std::uint16_t llama_server_port = 8847;
inline constexpr std::size_t context_thread_stack_bytes = 8 * 1024 * 1024;  // 8 MiB

// The pieces of start-up that tests replace. Empty fields take the
// platform's own.
struct StartupOptions {
    std::filesystem::path data_dir;  // app.pid and llama-server.pid
    std::filesystem::path exe_dir;   // stray whisper-cli processes below it are killed
    std::uint16_t llama_port = llama_server_port;
    gpu::GpuDetector gpu_detector;
    std::chrono::milliseconds gpu_limit = std::chrono::seconds(10);
    std::filesystem::path system_root = "/";  // memory and display-adapter detection
    std::function<AppContext()> build_context;
    // Commands the transport adds beside the router's table (its built-ins).
    std::vector<CommandSpec> extra_commands;
};

// A second start on a profile that a running instance uses ends with this
// code, before it touches any of that instance's files.
inline constexpr int already_running_exit_code = 3;

// Runs start-up in its fixed order and answers the application, or the exit
// code with which the process must end (1: the temporary folder is refused;
// already_running_exit_code; 101: the application context could not be
// built).
Result<std::unique_ptr<Application>, int> start_application(const StartupOptions& options = {});

// ---- the steps, for tests ---------------------------------------------------

// One instance per profile: an exclusive lock on `instance.lock` in each of
// `folders` (the local data folder and the temporary root), held for the
// process's life. The exit of an instance removes the whole ingest root and
// every start sweeps the import folders and temporary files; a second
// instance on the same folders would take a running one's imports from
// under it. The error is the Dutch sentence for a profile in use; a lock
// that cannot be made at all (a read-only folder) is reported and passed
// over, as the other files of those folders are.
Result<std::vector<platform::FileLock>, std::string>
hold_profile_locks(const std::vector<std::filesystem::path>& folders);

inline constexpr std::string_view profile_lock_name = "instance.lock";
inline constexpr std::string_view already_running_text =
    "Scribolant is al geopend voor deze gebruiker. Gebruik het venster dat al open is; een tweede "
    "exemplaar zou de imports en tijdelijke bestanden van het eerste verstoren.";

// A process id as app.pid and llama-server.pid hold it: white space around
// it, one leading "+", decimal digits, at most 2^32 - 1.
std::optional<std::uint32_t> parse_pid_text(std::string_view text);

struct PreviousRunFiles {
    std::filesystem::path app_pid;
    std::filesystem::path llama_pid;
    std::filesystem::path exe_dir;  // empty: the whisper-cli sweep is skipped
    std::uint16_t llama_port = llama_server_port;
};

enum class PreviousInstance { Gone, StillRunning };

// The previous-instance check and the orphan clean-up. When app.pid names a
// live process nothing is touched (StillRunning); otherwise a llama-server left listening
// on the port is killed when its id matches llama-server.pid (which is then
// deleted), and stray whisper-cli processes below exe_dir are killed.
PreviousInstance clean_up_after_previous_run(const PreviousRunFiles& files);

// Writes this process's id, in decimal without a line end; failures are
// silent.
void write_app_pid(const std::filesystem::path& path);

// Installed memory; on failure prints why and answers 8 GB, not known.
platform::RamDetection detect_system_ram_gb(const std::filesystem::path& root = "/");

// The body of get_system_ram_gb: whole GB as detected now, or the
// detection's error text unchanged.
Result<std::uint64_t, std::string> get_system_ram_gb(const std::filesystem::path& root = "/");

// Builds the context on a thread with an 8 MiB stack and waits for it. The
// error is the line start-up prints before it exits with code 101.
Result<AppContext, std::string> build_context_on_own_thread(const std::function<AppContext()>& build);

} // namespace scribolant::app
