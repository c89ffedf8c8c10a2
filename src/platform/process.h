#pragma once
// Child processes ("sidecars") and their lifetime.
//
// In place of a Job Object with kill-on-close: every child is forked from one
// long-lived spawner thread, gets its own process group and a parent-death
// signal (SIGKILL) set before exec, so it dies with the application however
// the application ends (also kill -9); the application is a child subreaper,
// so grandchildren whose parent died stay within reach. Every descriptor is
// close-on-exec; a child receives only the three standard streams.
//
// Launching inherits nothing by default: the environment, the working folder
// and the standard streams are what LaunchOptions says. A sidecar gets the
// application's environment through configure_sidecar_command().

#include "common/result.h"
#include "platform/file.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace scribolant::platform {

using Environment = std::map<std::string, std::string>;

enum class Stdio { Null, Pipe, Inherit };

struct LaunchOptions {
    std::filesystem::path program;  // run as given (no PATH search)
    std::vector<std::string> args;  // without the program itself
    Environment environment;        // exactly the child's environment
    std::optional<std::filesystem::path> working_dir;  // unset: the application's
    Stdio stdin_mode = Stdio::Null;
    Stdio stdout_mode = Stdio::Null;
    Stdio stderr_mode = Stdio::Null;
};

struct ExitStatus {
    enum class Kind { Exited, Signaled } kind = Kind::Exited;
    int code = 0;    // exit code when Exited
    int signal = 0;  // signal number when Signaled
    bool success() const { return kind == Kind::Exited && code == 0; }
};

// A started child. Dropping it closes its pipes; the process itself is not
// killed (it still dies with the application).
class Child {
public:
    Child() = default;
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::uint32_t pid() const { return m_pid; }

    // Pipe ends, present when the stream was Stdio::Pipe.
    std::optional<File> stdin_pipe;
    std::optional<File> stdout_pipe;
    std::optional<File> stderr_pipe;

    // Blocks until the child has ended or the timeout passed (nullopt).
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
    // As wait_for, also returning nullopt soon after a stop request.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout, std::stop_token stop);
    std::optional<ExitStatus> try_wait() { return wait_for(std::chrono::milliseconds(0)); }

    // SIGKILL to the child alone / to its whole process group.
    Status<std::string> kill();
    Status<std::string> kill_tree();

private:
    friend Result<Child, std::string> spawn(const LaunchOptions& options);
    std::uint32_t m_pid = 0;
    int m_pidfd = -1;
    std::optional<ExitStatus> m_status;
};

// Starts the child. The error names the program and the system's reason
// (also when exec fails in the child: missing file, not executable).
Result<Child, std::string> spawn(const LaunchOptions& options);

struct CapturedRun {
    ExitStatus status;
    std::string out;
    std::string err;
};
// Runs to completion with stdout and stderr piped (stdin per options) and
// collected; on timeout the process group is killed and an error returned.
Result<CapturedRun, std::string> run_and_capture(LaunchOptions options, std::chrono::milliseconds timeout);

// The application's own environment, as a map.
Environment current_environment();

// The folders a sidecar's PATH is cut to ("/usr/bin:/bin"): the system's own
// program folders, nothing the user or an installer can add.
std::string system_directory();

// In place of create_kill_on_close_job: makes the application a child
// subreaper and starts the spawner thread. Call once at start-up, before any
// child exists; prints the outcome. Spawning works without it, as the
// spawner starts on first use.
void create_kill_on_close_job();
// Kept for the call sites: every child is tied to the application when it is
// spawned, so there is nothing left to do for a PID.
inline void assign_to_job_object(std::uint32_t) {}

// Prepares a sidecar: the application's environment below the caller's own
// variables, PATH = system_directory(), GGML_BACKEND_PATH removed.
void configure_sidecar_command(LaunchOptions& options);

struct ProcessModule {
    std::string name;  // file name
    std::string path;  // full path
};
// The executable and shared objects mapped into the process, each once, in
// the order of /proc/<pid>/maps.
Result<std::vector<ProcessModule>, std::string> list_process_modules(
    std::uint32_t pid, const std::filesystem::path& proc_root = "/proc");

// Ends one process (SIGKILL), not its descendants; in place of taskkill /F.
Status<std::string> taskkill_pid(std::uint32_t pid);

struct PortKilled {};
struct PortKillFailed {
    std::string error;
};
struct PortOwnedByOtherPid {
    std::uint32_t pid = 0;  // 0: the owner could not be seen (another user's process)
};
struct PortNoListener {};
using PortKillOutcome = std::variant<PortKilled, PortKillFailed, PortOwnedByOtherPid, PortNoListener>;

// The owner of the TCP listener on exactly 127.0.0.1:<port>, when there is
// one; nullopt when none; 0 when the owner cannot be seen.
std::optional<std::uint32_t> find_loopback_listener_pid(std::uint16_t port,
                                                        const std::filesystem::path& proc_root = "/proc");
// Kills the listener on 127.0.0.1:<port> only when it is `expected_pid`.
PortKillOutcome kill_port_listener_if_pid(std::uint16_t port, std::uint32_t expected_pid,
                                          const std::filesystem::path& proc_root = "/proc");

// Kills every other process of this user whose executable is named
// `exe_name`, lies inside `directory`, and whose parent is gone (handed to
// init or a subreaper); a child of a living process is left alone. Returns
// the number of kill attempts.
std::uint32_t kill_orphaned_processes(std::string_view exe_name, const std::filesystem::path& directory);

// Watching a process that is not our child (e.g. a grandchild), by pidfd.
class ProcessWatch {
public:
    static Result<ProcessWatch, std::string> open(std::uint32_t pid);
    ~ProcessWatch();
    ProcessWatch(ProcessWatch&& other) noexcept;
    ProcessWatch& operator=(ProcessWatch&&) = delete;
    ProcessWatch(const ProcessWatch&) = delete;
    // True when the process ended within the timeout.
    bool wait_for_exit(std::chrono::milliseconds timeout);

private:
    ProcessWatch() = default;
    int m_pidfd = -1;
};

// SIGKILL to one process (for tests and the orphan clean-up).
Status<std::string> kill_process(std::uint32_t pid);

} // namespace scribolant::platform
