// Child processes on Linux. See process.h for the lifetime scheme.

#include "platform/process.h"
#include "platform/detail/orphan_rule.h"

#include "common/diag.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef P_PIDFD
// Fallbacks for older system headers; the values are fixed by the kernel interface.
#define P_PIDFD 3
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

extern char** environ;

namespace fs = std::filesystem;

namespace scribolant::platform {

namespace {

std::string errno_text(int error) { return system_error_text({error, std::generic_category()}); }

// Called by number, so no libc wrapper is needed. The kernel makes the descriptor close-on-exec.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int pidfd_send_signal(int pidfd, int sig)
{
    return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0));
}

// si_status has two meanings: the exit code after a normal exit, otherwise the number of the
// signal that ended the process.
ExitStatus exit_status_of(const siginfo_t& info)
{
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.kind = ExitStatus::Kind::Exited;
        status.code = info.si_status;
    } else {
        status.kind = ExitStatus::Kind::Signaled;
        status.signal = info.si_status;
    }
    return status;
}

// Everything the forked child needs, prepared before the fork: between fork
// and exec the child may only make async-signal-safe calls.
struct SpawnRequest {
    // These pointers borrow from spawn()'s locals, which stay alive because run() returns only
    // after the fork.
    const char* program = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    const char* working_dir = nullptr;
    int child_fds[3] = {-1, -1, -1};  // -1: keep the application's stream
    int error_pipe = -1;              // write end; receives errno on failure
    pid_t parent = 0;

    // Results, written by the spawner thread under its mutex before done is set.
    pid_t pid = -1;
    int fork_errno = 0;
    bool done = false;
};

// Sends the raw errno to the waiting spawn(). _exit skips the exit handlers and stream flushing
// that the child copied from the application.
[[noreturn]] void child_fail(int error_pipe, int error)
{
    ssize_t ignored = ::write(error_pipe, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
}

[[noreturn]] void run_child(const SpawnRequest& r)
{
    // A fresh signal state: nothing blocked, nothing ignored.
    sigset_t none;
    // The spawner thread blocks signals, and a mask survives both fork and exec. Without this
    // reset the program would never see a SIGTERM.
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    // Ignored signals also survive exec. The calls for SIGKILL and SIGSTOP fail, which does no
    // harm, as those cannot be changed anyway.
    for (int sig = 1; sig < NSIG; ++sig)
        ::sigaction(sig, &dfl, nullptr);

    ::setpgid(0, 0);
    // A fork clears this setting, so the child has to make it itself, before exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        child_fail(r.error_pipe, errno);
    // The application may have died between fork and prctl.
    if (::getppid() != r.parent)
        ::_exit(127);

    for (int target = 0; target < 3; ++target) {
        int fd = r.child_fds[target];
        if (fd < 0)
            continue;
        // dup2 onto the same number does nothing and would leave close-on-exec set, so the stream
        // would vanish at exec. In the other branch dup2 clears the flag on the new descriptor.
        if (fd == target) {
            int flags = ::fcntl(fd, F_GETFD);
            ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
        } else if (::dup2(fd, target) < 0) {
            child_fail(r.error_pipe, errno);
        }
    }
    // Whatever a library opened without close-on-exec stays behind too.
    ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);

    // The error pipe still works here, since the call above only marks descriptors from 3 up. A
    // failed chdir or execve can thus be reported, while a successful execve closes the pipe.
    if (r.working_dir && ::chdir(r.working_dir) != 0)
        child_fail(r.error_pipe, errno);
    ::execve(r.program, r.argv, r.envp);
    // Reached only when execve failed; on success it does not return.
    child_fail(r.error_pipe, errno);
}

// The one thread that forks. A child's parent-death signal fires when the
// thread that forked it ends, so this thread lives as long as the process.
class Spawner {
public:
    // The first call starts the thread. The object is never destroyed because the detached thread
    // keeps using it.
    static Spawner& instance()
    {
        static Spawner* spawner = new Spawner();  // never destroyed
        return *spawner;
    }

    // Queues the request and blocks until the fork was tried. The queue holds a bare pointer to
    // the caller's request, which is valid because the caller cannot leave before done is set.
    void run(SpawnRequest& request)
    {
        std::unique_lock lock(m_mutex);
        m_queue.push_back(&request);
        // The thread and the callers wait on the same condition variable; notify_one could wake a
        // caller whose request is not done and leave the thread asleep.
        m_cv.notify_all();
        m_cv.wait(lock, [&] { return request.done; });
    }

private:
    Spawner()
    {
        std::thread([this] { loop(); }).detach();
    }

    void loop()
    {
        // Signals are handled elsewhere; this thread only forks.
        sigset_t all;
        sigfillset(&all);
        ::pthread_sigmask(SIG_BLOCK, &all, nullptr);
        // Held except while waiting, so requests are forked one at a time. The child's copy of the
        // mutex stays locked, and run_child does not touch it.
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_cv.wait(lock, [&] { return !m_queue.empty(); });
            SpawnRequest* request = m_queue.front();
            m_queue.pop_front();
            pid_t pid = ::fork();
            if (pid == 0)
                run_child(*request);
            // Only the parent gets here, because run_child does not return.
            if (pid < 0) {
                request->fork_errno = errno;
            } else {
                ::setpgid(pid, pid);  // also here, so the group exists before anyone kills it
                request->pid = pid;
            }
            request->done = true;
            m_cv.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<SpawnRequest*> m_queue;
};

// Closes whichever ends nobody has taken, so an early return in spawn() leaks neither. A take call
// hands the descriptor to the caller and leaves -1.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe()
    {
        if (read >= 0)
            ::close(read);
        if (write >= 0)
            ::close(write);
    }
    // Both ends are close-on-exec; a child keeps only what run_child puts on 0, 1 or 2.
    bool open() { int fds[2]; if (::pipe2(fds, O_CLOEXEC) != 0) return false; read = fds[0]; write = fds[1]; return true; }
    int take_read() { return std::exchange(read, -1); }
    int take_write() { return std::exchange(write, -1); }
};

// Reaps what is left of a finished child's group: grandchildren that came
// to us as subreaper once their parent died.
void reap_group_leftovers(pid_t pgid)
{
    // WNOHANG makes this stop at 0, when members still run, or at -1, when no child of ours is
    // left in the group.
    while (::waitpid(-pgid, nullptr, WNOHANG) > 0) {
    }
}

} // namespace

// Only the handle is closed; the process is neither killed nor reaped here.
Child::~Child()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

// The pidfd is taken out of the source, so the two objects do not close the same descriptor.
Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)), stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)), m_pid(other.m_pid), m_pidfd(std::exchange(other.m_pidfd, -1)),
      m_status(other.m_status)
{
}

Child& Child::operator=(Child&& other) noexcept
{
    // Without this check a self-move would close the descriptor it is about to keep.
    if (this != &other) {
        if (m_pidfd >= 0)
            ::close(m_pidfd);
        stdin_pipe = std::move(other.stdin_pipe);
        stdout_pipe = std::move(other.stdout_pipe);
        stderr_pipe = std::move(other.stderr_pipe);
        m_pid = other.m_pid;
        m_pidfd = std::exchange(other.m_pidfd, -1);
        m_status = other.m_status;
    }
    return *this;
}

// An empty token can never be stopped, so the wait below uses the whole remaining time instead of
// slices.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout)
{
    return wait_for(timeout, std::stop_token{});
}

// A pidfd turns readable when its process exits; waitid then reaps it and the status is kept. An
// empty result means timeout, stop request or failed call, and after the first two the caller may
// wait again.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds timeout, std::stop_token stop)
{
    // A process can be reaped only once, so later calls answer from the stored status.
    if (m_status)
        return m_status;
    if (m_pidfd < 0)
        return std::nullopt;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    // Slices so a stop request is seen within 50 ms.
    constexpr auto slice = std::chrono::milliseconds(50);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // A negative timeout would make poll wait without end. With zero it still looks once, so a
        // zero or past deadline can report an exit that already happened.
        if (left.count() < 0)
            left = std::chrono::milliseconds(0);
        // With 120 ms left and a stoppable token the polls last about 50, 50 and 20 ms.
        auto wait = stop.stop_possible() ? std::min(left, slice) : left;
        pollfd p{m_pidfd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(wait.count(), INT32_MAX)));
        if (ready > 0) {
            siginfo_t info{};
            if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(m_pidfd), &info, WEXITED) == 0) {
                // Set only after the reaping. From here on the PID may be reused, and kill() and
                // kill_tree() go by this field to send nothing more.
                m_status = exit_status_of(info);
                reap_group_leftovers(static_cast<pid_t>(m_pid));
                return m_status;
            }
            if (errno != EINTR)
                return std::nullopt;
        } else if (ready < 0 && errno != EINTR) {
            return std::nullopt;
        }
        // Checked after the poll, so an exit already visible wins over a stop request or a passed
        // deadline.
        if (stop.stop_requested() || Clock::now() >= deadline)
            return std::nullopt;
    }
}

// Ends the child alone, not its descendants. The pidfd names this very process, so a reused PID
// cannot be hit. A child already reaped counts as success.
Status<std::string> Child::kill()
{
    if (m_status)
        return Ok{};
    if (m_pidfd < 0 || pidfd_send_signal(m_pidfd, SIGKILL) != 0)
        return Err("Failed to kill PID " + std::to_string(m_pid) + ": " + errno_text(errno));
    return Ok{};
}

// Also ends grandchildren, as long as they stayed in the child's process group; one that moved to
// another group is not reached.
Status<std::string> Child::kill_tree()
{
    // Until the leader is reaped its PID cannot be reused, so the group id
    // names our group and nobody else's.
    if (m_status)
        return Ok{};
    // A negative number addresses the group, whose id is the child's PID since both sides of the
    // fork call setpgid. ESRCH means the group is already gone, which is the wanted end.
    if (::kill(-static_cast<pid_t>(m_pid), SIGKILL) != 0 && errno != ESRCH)
        return Err("Failed to kill process group " + std::to_string(m_pid) + ": " + errno_text(errno));
    return Ok{};
}

// Prepares arguments, environment and pipes, lets the Spawner fork, then waits for the child's
// exec to succeed or fail. A program that cannot be started is therefore an error here, not a
// child that exits with 127.
Result<Child, std::string> spawn(const LaunchOptions& options)
{
    const std::string program = options.program.string();
    auto failed = [&](const std::string& what, int error) {
        return Err("Failed to start " + program + ": " + what + errno_text(error));
    };

    std::vector<std::string> arg_store;
    arg_store.push_back(program);
    arg_store.insert(arg_store.end(), options.args.begin(), options.args.end());
    // Filled only once arg_store is complete: a growing vector moves its strings, and short ones
    // keep their characters inside the object, so earlier pointers would dangle.
    std::vector<char*> argv;
    for (auto& a : arg_store)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    // Nothing is inherited by itself: the child gets these entries only, and an empty map gives it
    // an empty environment.
    for (const auto& [key, value] : options.environment)
        env_store.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_store)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string working_dir = options.working_dir ? options.working_dir->string() : std::string();

    int null_fd = -1;
    Pipe pipes[3];
    const Stdio modes[3] = {options.stdin_mode, options.stdout_mode, options.stderr_mode};
    SpawnRequest request;
    for (int i = 0; i < 3; ++i) {
        if (modes[i] == Stdio::Null) {
            // Opened at the first stream that needs it and shared by the others.
            if (null_fd < 0 && (null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC)) < 0)
                return failed("/dev/null: ", errno);
            request.child_fds[i] = null_fd;
        } else if (modes[i] == Stdio::Pipe) {
            if (!pipes[i].open())
                return failed("pipe: ", errno);
            // The child reads from its stdin pipe and writes to the other two, so it gets the
            // opposite end from the one handed to the caller.
            request.child_fds[i] = i == 0 ? pipes[i].read : pipes[i].write;
        }
    }
    File null_guard = File::adopt(null_fd);
    // Tells a failed start from a good one: an errno arrives on failure, end of file on a
    // successful exec.
    Pipe error_pipe;
    if (!error_pipe.open())
        return failed("pipe: ", errno);

    request.program = program.c_str();
    request.argv = argv.data();
    request.envp = envp.data();
    // Null keeps the application's own directory.
    request.working_dir = options.working_dir ? working_dir.c_str() : nullptr;
    request.error_pipe = error_pipe.write;
    request.parent = ::getpid();
    Spawner::instance().run(request);
    if (request.pid < 0)
        return failed("fork: ", request.fork_errno);

    ::close(error_pipe.take_write());
    // Our write end had to be closed first, or the read would never see end of file. A missing
    // program makes the child write 2 (ENOENT), so n is 4; a successful exec gives n = 0.
    int child_errno = 0;
    ssize_t n;
    do {
        n = ::read(error_pipe.read, &child_errno, sizeof child_errno);
    } while (n < 0 && errno == EINTR);
    // The failed child is reaped at once, since no Child object will exist to do it.
    if (n > 0) {
        ::waitpid(request.pid, nullptr, 0);
        return failed("", child_errno);
    }

    Child child;
    child.m_pid = static_cast<std::uint32_t>(request.pid);
    // The child has not been reaped yet, so its PID still names it, even if it has already exited.
    child.m_pidfd = pidfd_open(request.pid);
    if (child.m_pidfd < 0) {
        // Saved because kill and waitpid below may overwrite errno.
        int error = errno;
        ::kill(-request.pid, SIGKILL);
        ::waitpid(request.pid, nullptr, 0);
        return failed("pidfd_open: ", error);
    }
    // The caller receives our ends. The child's ends stay in pipes and are closed on return;
    // otherwise reading the output would never reach end of file.
    if (modes[0] == Stdio::Pipe)
        child.stdin_pipe = File::adopt(pipes[0].take_write());
    if (modes[1] == Stdio::Pipe)
        child.stdout_pipe = File::adopt(pipes[1].take_read());
    if (modes[2] == Stdio::Pipe)
        child.stderr_pipe = File::adopt(pipes[2].take_read());
    return child;
}

// Collects both outputs until they end, then the exit status, all under one deadline. On a timeout
// it kills the group and waits up to 5 seconds more to reap the child, so the call can outlast the
// given time.
Result<CapturedRun, std::string> run_and_capture(LaunchOptions options, std::chrono::milliseconds timeout)
{
    options.stdout_mode = Stdio::Pipe;
    options.stderr_mode = Stdio::Pipe;
    Child child = TRY(spawn(options));
    // If stdin was a pipe, the child now reads end of file instead of waiting for input that
    // nobody writes.
    child.stdin_pipe.reset();

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + timeout;
    CapturedRun run;
    std::optional<File>* streams[2] = {&child.stdout_pipe, &child.stderr_pipe};
    std::string* sinks[2] = {&run.out, &run.err};
    char buffer[8192];
    // Both streams are watched together: reading one to its end first could leave the child stuck
    // on the other's full pipe. A grandchild that inherited a stream keeps this going after the
    // child itself has exited.
    while (child.stdout_pipe || child.stderr_pipe) {
        pollfd fds[2];
        int count = 0;
        int index[2];
        for (int i = 0; i < 2; ++i)
            if (*streams[i]) {
                fds[count] = {(*streams[i])->native_handle(), POLLIN, 0};
                // Links a poll slot to its stream: once stdout has ended, slot 0 is stderr and
                // index[0] is 1.
                index[count++] = i;
            }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0 || ::poll(fds, static_cast<nfds_t>(count), static_cast<int>(std::min<long long>(left, INT32_MAX))) == 0) {
            (void)child.kill_tree();
            (void)child.wait_for(std::chrono::seconds(5));
            return Err("Timed out after " + std::to_string(timeout.count()) + " ms: " + options.program.string());
        }
        for (int k = 0; k < count; ++k) {
            // An interrupted poll leaves revents at zero, so nothing is read and the loop polls
            // again.
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            auto got = (*streams[index[k]])->read_some(buffer, sizeof buffer);
            // End of file and a read error both end the stream; what was read before is kept.
            if (!got || *got == 0)
                streams[index[k]]->reset();
            else
                sinks[index[k]]->append(buffer, *got);
        }
    }
    // A process may close its outputs and run on. It gets only the time that is left, and at zero
    // still one look.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto status = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!status) {
        (void)child.kill_tree();
        (void)child.wait_for(std::chrono::seconds(5));
        return Err("Timed out after " + std::to_string(timeout.count()) + " ms: " + options.program.string());
    }
    run.status = *status;
    return run;
}

Environment current_environment()
{
    Environment env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        // Skips entries without a name. The first equals sign splits, so "A=b=c" becomes A with
        // value "b=c".
        if (eq == std::string_view::npos || eq == 0)
            continue;
        env.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

std::string system_directory() { return "/usr/bin:/bin"; }

// Makes this process the one that inherits orphaned descendants, which lets reap_group_leftovers()
// collect them. The ending of children on exit comes from the parent-death signal set in
// run_child().
void create_kill_on_close_job()
{
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        diag::err("[Platform] Failed to create Job Object");
        return;
    }
    // Starts the forking thread now; if prctl failed, the first spawn() starts it instead.
    Spawner::instance();
    diag::out("[Platform] Job Object created (auto-kill sidecars on exit)");
}

// Builds the complete environment, since spawn() passes on nothing else. Order matters: the
// caller's entries override inherited ones, and PATH and GGML_BACKEND_PATH are settled last, so
// neither source can change them.
void configure_sidecar_command(LaunchOptions& options)
{
    Environment env = current_environment();
    for (const auto& [key, value] : options.environment)
        env[key] = value;
    env["PATH"] = system_directory();
    env.erase("GGML_BACKEND_PATH");
    options.environment = std::move(env);
}

// Lists the files mapped into a process with at least one executable part, in order of first
// appearance. An unreadable table is an error, not an empty list.
Result<std::vector<ProcessModule>, std::string> list_process_modules(std::uint32_t pid, const fs::path& proc_root)
{
    const fs::path maps = proc_root / std::to_string(pid) / "maps";
    std::ifstream in(maps);
    if (!in)
        return Err("/proc/" + std::to_string(pid) + "/maps openen faalde");
    struct Seen {
        std::string path;
        bool executable = false;
    };
    std::vector<Seen> seen;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string range, perms, offset, dev, inode;
        if (!(fields >> range >> perms >> offset >> dev >> inode))
            continue;
        std::string path;
        // The rest of the line is taken whole, so a path with spaces survives; an anonymous
        // mapping leaves it empty.
        std::getline(fields, path);
        path.erase(0, path.find_first_not_of(' '));
        // Drops anonymous mappings and kernel names such as "[heap]".
        if (path.empty() || path[0] != '/')
            continue;
        // The kernel adds this to the path of an unlinked file: "/opt/a.so (deleted)" becomes
        // "/opt/a.so".
        constexpr std::string_view deleted = " (deleted)";
        if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
            path.resize(path.size() - deleted.size());
        // A library is usually mapped in several parts; they are merged into one entry that is
        // executable if one of them is.
        auto it = std::find_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.path == path; });
        if (it == seen.end())
            it = seen.insert(seen.end(), Seen{path, false});
        // The third character is the execute flag, as in "r-xp".
        if (perms.size() > 2 && perms[2] == 'x')
            it->executable = true;
    }
    // A read that broke off is reported, so a partial list does not pass for a full one.
    if (in.bad())
        return Err("/proc/" + std::to_string(pid) + "/maps lezen afgebroken");
    std::vector<ProcessModule> modules;
    for (const auto& s : seen)
        if (s.executable)
            modules.push_back({fs::path(s.path).filename().string(), s.path});
    return modules;
}

Status<std::string> kill_process(std::uint32_t pid)
{
    // kill() gives other meanings to such numbers: 0 is the caller's own group, and 4294967295
    // would turn into -1, which means every process we may signal.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX))
        return Err("Failed to kill PID " + std::to_string(pid) + ": " + errno_text(ESRCH));
    if (::kill(static_cast<pid_t>(pid), SIGKILL) != 0)
        return Err("Failed to kill PID " + std::to_string(pid) + ": " + errno_text(errno));
    return Ok{};
}

// Success means the signal was sent; it does not wait for the process to end.
Status<std::string> taskkill_pid(std::uint32_t pid)
{
    TRY(kill_process(pid));
    diag::out("[Platform] Killed PID " + std::to_string(pid) + ": SIGKILL sent");
    return Ok{};
}

namespace {

bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The bytes of an address as /proc/net/tcp{,6} prints it: 32-bit words in
// hexadecimal, each holding its bytes in memory (network) order.
std::optional<std::vector<unsigned char>> address_bytes(std::string_view hex)
{
    // Eight digits are an IPv4 address, 32 an IPv6 one.
    if (hex.size() != 8 && hex.size() != 32)
        return std::nullopt;
    std::vector<unsigned char> bytes;
    for (std::size_t w = 0; w < hex.size(); w += 8) {
        std::uint32_t word = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            char c = hex[w + i];
            int v = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            if (v < 0)
                return std::nullopt;
            word = (word << 4) | static_cast<std::uint32_t>(v);
        }
        unsigned char raw[4];
        // Copying the word restores memory order: on a little-endian machine "0100007F" is read as
        // 0x0100007F and stored as 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(raw, &word, 4);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    return bytes;
}

bool is_ipv4_loopback_exact(const std::vector<unsigned char>& b)
{
    static const std::vector<unsigned char> v4 = {127, 0, 0, 1};
    static const std::vector<unsigned char> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return b == v4 || b == mapped;
}

// Socket inodes of listeners on exactly 127.0.0.1:<port>.
std::vector<std::string> loopback_listener_inodes(std::uint16_t port, const fs::path& proc_root)
{
    std::vector<std::string> inodes;
    for (const char* table : {"net/tcp", "net/tcp6"}) {
        std::ifstream in(proc_root / table);
        std::string line;
        std::getline(in, line);  // header
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string sl, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            // Queue sizes and timer are pairs joined by a colon and read as one word, which makes
            // the inode the tenth field.
            if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
                continue;
            if (state != "0A")  // TCP_LISTEN
                continue;
            auto colon = local.find(':');
            if (colon == std::string::npos)
                continue;
            auto addr = address_bytes(std::string_view(local).substr(0, colon));
            unsigned long local_port = 0;
            try {
                // The port is hexadecimal: "0100007F:1F90" is port 8080. Text that is no number
                // skips the line.
                local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
            } catch (...) {
                continue;
            }
            if (addr && is_ipv4_loopback_exact(*addr) && local_port == port && inode != "0")
                inodes.push_back(inode);
        }
    }
    return inodes;
}

// Processes holding one of the sockets (those whose descriptors we may see).
std::vector<std::uint32_t> socket_holders(const std::vector<std::string>& inodes, const fs::path& proc_root)
{
    std::vector<std::string> links;
    for (const auto& inode : inodes)
        links.push_back("socket:[" + inode + "]");
    std::vector<std::uint32_t> pids;
    std::error_code ec;
    for (fs::directory_iterator it(proc_root, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!all_digits(name))
            continue;
        // Kept apart from ec, so a process whose descriptors we may not list is passed over
        // without ending the walk.
        std::error_code fd_ec;
        for (fs::directory_iterator fd(it->path() / "fd", fd_ec), fd_end; !fd_ec && fd != fd_end; fd.increment(fd_ec)) {
            std::error_code link_ec;
            std::string target = fs::read_symlink(fd->path(), link_ec).string();
            if (!link_ec && std::find(links.begin(), links.end(), target) != links.end()) {
                pids.push_back(static_cast<std::uint32_t>(std::stoul(name)));
                // One match is enough, so a process is listed once however many of the sockets it
                // holds.
                break;
            }
        }
    }
    // Makes front() the lowest PID, whatever order the directory gives.
    std::sort(pids.begin(), pids.end());
    return pids;
}

} // namespace

// Empty means nobody listens; 0 means there is a listener whose process we cannot see; otherwise
// the lowest PID holding the socket.
std::optional<std::uint32_t> find_loopback_listener_pid(std::uint16_t port, const fs::path& proc_root)
{
    auto inodes = loopback_listener_inodes(port, proc_root);
    if (inodes.empty())
        return std::nullopt;
    auto holders = socket_holders(inodes, proc_root);
    return holders.empty() ? 0u : holders.front();
}

// Looks up the listener afresh and kills only if the expected process is among its holders.
// Another holder is left alone and reported.
PortKillOutcome kill_port_listener_if_pid(std::uint16_t port, std::uint32_t expected_pid, const fs::path& proc_root)
{
    auto inodes = loopback_listener_inodes(port, proc_root);
    if (inodes.empty())
        return PortNoListener{};
    auto holders = socket_holders(inodes, proc_root);
    // 0 stands for an unknown holder, so it never counts as a match.
    if (expected_pid != 0 && std::find(holders.begin(), holders.end(), expected_pid) != holders.end()) {
        auto killed = taskkill_pid(expected_pid);
        if (!killed)
            return PortKillFailed{killed.error()};
        return PortKilled{};
    }
    return PortOwnedByOtherPid{holders.empty() ? 0u : holders.front()};
}

namespace {

struct ProcessFamily {
    std::uint32_t parent = 0;
    std::uint32_t session = 0;
    std::uint32_t real_uid = 0;
};

// Parent, session and owner of a process, from /proc/<pid>/stat and status;
// nothing when the process is gone or cannot be read.
std::optional<ProcessFamily> read_process_family(const fs::path& process_dir)
{
    std::ifstream stat_file(process_dir / "stat");
    std::string stat;
    if (!std::getline(stat_file, stat))
        return std::nullopt;
    // The command name in parentheses may hold spaces and parentheses itself.
    auto close = stat.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    // Searching from the end copes with a name like "a) b": "42 (a) b) S 1 40 40" leaves "S 1 40
    // 40", so parent 1 and session 40.
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long parent = 0, group = 0, session = 0;
    if (!(fields >> state >> parent >> group >> session) || parent < 0 || session < 0)
        return std::nullopt;

    std::ifstream status(process_dir / "status");
    std::string line;
    // Stays -1 when no Uid line is found, and the process then counts as unreadable. The first
    // number on that line is the real user id.
    long uid = -1;
    while (std::getline(status, line))
        if (line.rfind("Uid:", 0) == 0) {
            std::istringstream(line.substr(4)) >> uid;
            break;
        }
    if (uid < 0)
        return std::nullopt;
    return ProcessFamily{static_cast<std::uint32_t>(parent), static_cast<std::uint32_t>(session),
                         static_cast<std::uint32_t>(uid)};
}

// True when the process lost the parent that started it. The kernel hands
// such a process to init (parent 1) or to the nearest subreaper; neither
// started it, so it then sits in another session than its new parent. A
// process never leaves the session it was started in unless it leads one of
// its own, and then nothing here tells whether its parent is its starter:
// such a process, one whose parent lies outside our view (parent 0) and any
// we cannot read count as having a living parent.
bool lost_its_parent(std::uint32_t pid, const ProcessFamily& family, const fs::path& proc_root)
{
    if (family.parent == 0)
        return false;
    if (family.parent == 1)
        return true;
    if (family.session == pid)
        return false;
    auto parent = read_process_family(proc_root / std::to_string(family.parent));
    // Process 50 in session 40 under a parent in session 30 was handed over; under a parent in
    // session 40 it was not. A parent that cannot be read counts as living.
    return parent && parent->session != family.session;
}

} // namespace

bool detail::lost_its_parent(std::uint32_t pid, const fs::path& proc_root)
{
    auto family = read_process_family(proc_root / std::to_string(pid));
    return family && platform::lost_its_parent(pid, *family, proc_root);
}

// Ends leftover copies of a program from the given directory or below it. A process must match by
// executable path, belong to our user and have lost its parent; whatever cannot be read is left
// alone.
std::uint32_t kill_orphaned_processes(std::string_view exe_name, const fs::path& directory)
{
    std::error_code ec;
    // The exe links below hold resolved paths, so the directory is resolved too. If that fails,
    // its text is used as given.
    std::string dir_key = fs::weakly_canonical(directory, ec).string();
    if (ec || dir_key.empty())
        dir_key = directory.string();
    // Without the slash, "/opt/app" would also match "/opt/app2/tool".
    if (dir_key.empty() || dir_key.back() != '/')
        dir_key += '/';
    const std::uint32_t self = current_pid();
    const auto own_uid = static_cast<std::uint32_t>(::getuid());
    std::uint32_t attempts = 0;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (!all_digits(name))
            continue;
        auto pid = static_cast<std::uint32_t>(std::stoul(name));
        if (pid == self)
            continue;
        std::error_code link_ec;
        std::string image = fs::read_symlink(it->path() / "exe", link_ec).string();
        if (link_ec || image.empty())
            continue;
        constexpr std::string_view deleted = " (deleted)";
        // A program whose file was replaced or removed while it ran is still recognised.
        if (image.size() > deleted.size() && image.compare(image.size() - deleted.size(), deleted.size(), deleted) == 0)
            image.resize(image.size() - deleted.size());
        if (fs::path(image).filename() != exe_name || image.rfind(dir_key, 0) != 0)
            continue;
        // Another instance's or a shell's running child is not ours to end.
        auto family = read_process_family(it->path());
        if (!family || family->real_uid != own_uid || !lost_its_parent(pid, *family, "/proc"))
            continue;
        diag::out("[Startup] Killing orphaned " + std::string(exe_name) + " PID " + name + " (path: " + image + ")");
        (void)taskkill_pid(pid);
        // Counts attempts, so a kill that failed is included.
        ++attempts;
    }
    return attempts;
}

// Works for any existing process, not only our own children. The descriptor stays tied to that
// process even if its PID is reused later.
Result<ProcessWatch, std::string> ProcessWatch::open(std::uint32_t pid)
{
    int fd = pidfd_open(static_cast<pid_t>(pid));
    if (fd < 0)
        return Err("Cannot watch PID " + std::to_string(pid) + ": " + errno_text(errno));
    ProcessWatch watch;
    watch.m_pidfd = fd;
    return watch;
}

ProcessWatch::~ProcessWatch()
{
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

ProcessWatch::ProcessWatch(ProcessWatch&& other) noexcept : m_pidfd(std::exchange(other.m_pidfd, -1)) {}

// True once the process has exited, false on a timeout or a failed poll. Nothing is reaped, so
// asking again after the exit gives true at once.
bool ProcessWatch::wait_for_exit(std::chrono::milliseconds timeout)
{
    pollfd p{m_pidfd, POLLIN, 0};
    for (;;) {
        int ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
        if (ready >= 0)
            return ready > 0;
        if (errno != EINTR)
            return false;
    }
}

} // namespace scribolant::platform
