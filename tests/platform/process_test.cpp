/*
 * Tests starting, watching and ending processes, finding and killing the listener on a loopback
 * port, cleaning up orphans and listing a process's modules. Most tests run real children: a
 * helper prints a number, such as its port or a child's id, and read_line fetches it before the
 * test goes on. Where a situation is hard to produce on demand, the test writes files laid out
 * like /proc into a temporary folder and passes that folder to the function. Tests that set
 * environment variables change them for this whole test process.
 */
#include "platform/process.h"
#include "platform/detail/orphan_rule.h"

#include "common/diag.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace scribolant::platform;
using namespace std::chrono_literals;
using scribolant::testing::make_temp_dir;
using scribolant::testing::write_file;

namespace {

fs::path helper_path() { return scribolant::testing::build_dir() / "tests" / "platform_child_helper"; }

// One line from a pipe (the helpers print a number and flush).
std::string read_line(File& pipe)
{
    // Reads byte by byte so that nothing after the newline is taken from the pipe. The end of the
    // pipe or an error also ends the line, so a helper that fails early yields an empty string,
    // which several callers check for. The tests in the condition are ordered so that c is looked
    // at only after a read has filled it.
    std::string line;
    char c;
    while (true) {
        auto n = pipe.read_some(&c, 1);
        if (!n || *n == 0 || c == '\n')
            return line;
        line += c;
    }
}

Child spawn_helper(std::vector<std::string> args)
{
    LaunchOptions options;
    options.program = helper_path();
    options.args = std::move(args);
    options.stdout_mode = Stdio::Pipe;
    auto child = spawn(options);
    EXPECT_TRUE(child) << child.error();
    return std::move(child).value();
}

// A piece is kept when its closing NUL is met, so text after the last NUL is dropped. That suits
// "env -0", which ends every entry with one: two entries give two parts and no empty third.
std::vector<std::string> split_nul(const std::string& text)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\0') {
            parts.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    return parts;
}

} // namespace

TEST(ChildProcess, DiesWhenItsParentIsKilled)
{
    Child parent = spawn_helper({"parent", "/bin/sleep", "60"});
    std::string line = read_line(*parent.stdout_pipe);
    ASSERT_FALSE(line.empty());
    auto grandchild = static_cast<std::uint32_t>(std::stoul(line));
    // Opened while the grandchild still runs; after the kill its id could already be gone.
    auto watch = ProcessWatch::open(grandchild);
    ASSERT_TRUE(watch) << watch.error();

    // The grandchild would sleep for a minute: it ends within the wait only
    // because its parent's death ends it. (A killed process still needs the
    // scheduler to end, so the wait allows a busy machine its time.)
    ASSERT_TRUE(kill_process(parent.pid()));  // kill -9, nothing runs in the parent afterwards
    EXPECT_TRUE(watch->wait_for_exit(30s));
    auto status = parent.wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, ExitStatus::Kind::Signaled);
}

TEST(ChildProcess, SidecarEnvironmentIsOursWithPathCutAndBackendPathRemoved)
{
    // Three variables for three rules: this one must vanish, PATH must be replaced, and the marker
    // must pass through with its "=" and space intact.
    setenv("GGML_BACKEND_PATH", "/opt/evil/ggml", 1);
    setenv("PATH", "/home/someone/bin:/usr/local/bin:/usr/bin", 1);
    setenv("SCRIBOLANT_TEST_MARKER", "a=b c", 1);

    LaunchOptions options;
    options.program = "/usr/bin/env";
    options.args = {"-0"};
    options.environment["CUDA_VISIBLE_DEVICES"] = "1";  // the caller's own, set before
    // Called between two settings of the caller's own, to show that it keeps what was set before
    // and that later additions still count.
    configure_sidecar_command(options);
    options.environment["SCRIBOLANT_AFTER"] = "x";  // and after

    // Built from our real environment, so whatever else this machine sets must come through
    // unchanged too.
    Environment expected = current_environment();
    expected.erase("GGML_BACKEND_PATH");
    expected["PATH"] = "/usr/bin:/bin";
    expected["CUDA_VISIBLE_DEVICES"] = "1";
    expected["SCRIBOLANT_AFTER"] = "x";
    unsetenv("GGML_BACKEND_PATH");

    auto run = run_and_capture(options, 10s);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->status.success());
    Environment seen;
    for (const auto& entry : split_nul(run->out)) {
        // Splits at the first "=", so the marker's entry gives the value "a=b c".
        auto eq = entry.find('=');
        ASSERT_NE(eq, std::string::npos) << entry;
        seen[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    // Comparing whole maps catches an extra variable as well as a missing or altered one.
    EXPECT_EQ(seen, expected);
}

TEST(ChildProcess, InheritsNothingByDefault)
{
    setenv("SCRIBOLANT_TEST_MARKER", "1", 1);
    fs::path dir = make_temp_dir();
    LaunchOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "pwd; env; ls /proc/self/fd"};
    options.working_dir = dir;
    auto run = run_and_capture(options, 10s);
    ASSERT_TRUE(run) << run.error();
    // The shell sets PWD, SHLVL and "_" itself; nothing came from us.
    EXPECT_EQ(run->out.find("SCRIBOLANT_TEST_MARKER"), std::string::npos);
    EXPECT_EQ(run->out.find("HOME="), std::string::npos);
    // rfind from position 0 tests for a prefix. The path is made canonical because pwd, with no
    // PWD inherited, prints the folder with its symbolic links resolved.
    EXPECT_EQ(run->out.rfind(fs::canonical(dir).string() + "\n", 0), 0u) << run->out;
    // Only stdin, stdout, stderr and the listing's own descriptor are open.
    EXPECT_NE(run->out.find("0\n1\n2\n3\n"), std::string::npos) << run->out;
    EXPECT_EQ(run->out.find("\n4\n"), std::string::npos) << run->out;
}

TEST(ChildProcess, ReportsStartFailuresAndExitStatus)
{
    struct Case {
        const char* name;
        std::string program;
        std::string reason;
    };
    fs::path dir = make_temp_dir();
    write_file(dir / "not-executable", "#!/bin/sh\n");
    const std::vector<Case> cases = {
        {"missing", (dir / "absent").string(), "No such file or directory"},
        {"not executable", (dir / "not-executable").string(), "Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LaunchOptions options;
        options.program = c.program;
        auto child = spawn(options);
        ASSERT_FALSE(child);
        // A program that cannot be executed must show up as an error from spawn, not as a child
        // that starts and then exits with a code.
        EXPECT_EQ(child.error().rfind("Failed to start " + c.program + ": ", 0), 0u) << child.error();
        EXPECT_NE(child.error().find(c.reason), std::string::npos) << child.error();
    }

    LaunchOptions options;
    options.program = "/bin/sh";
    options.args = {"-c", "echo out; echo err >&2; exit 3"};
    // A nonzero exit is still a completed run: the result holds a value, and the code is found in
    // its status.
    auto run = run_and_capture(options, 10s);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status.kind, ExitStatus::Kind::Exited);
    EXPECT_EQ(run->status.code, 3);
    EXPECT_EQ(run->out, "out\n");
    EXPECT_EQ(run->err, "err\n");
}

TEST(ChildProcess, WaitTimesOutAndKillEnds)
{
    Child child = spawn_helper({"sleep"});
    EXPECT_FALSE(child.wait_for(100ms));
    // The stop is requested before the wait begins, so the one-hour wait must return at once with
    // no status.
    std::stop_source stop;
    stop.request_stop();
    EXPECT_FALSE(child.wait_for(1h, stop.get_token()));
    ASSERT_TRUE(child.kill_tree());
    auto status = child.wait_for(30s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->kind, ExitStatus::Kind::Signaled);
    // Signal 9 is SIGKILL, which a process cannot catch or ignore.
    EXPECT_EQ(status->signal, 9);
    EXPECT_TRUE(child.kill());  // after the end: nothing to do
}

TEST(PortListener, ReportsEachOutcomeAgainstARealListener)
{
    Child listener = spawn_helper({"listen", "127.0.0.1"});
    std::string port_text = read_line(*listener.stdout_pipe);
    ASSERT_FALSE(port_text.empty());
    auto port = static_cast<std::uint16_t>(std::stoul(port_text));

    // A listener on another loopback address is not ours to find.
    Child other_address = spawn_helper({"listen", "127.0.0.2"});
    std::string other_port_text = read_line(*other_address.stdout_pipe);
    ASSERT_FALSE(other_port_text.empty());
    auto other_port = static_cast<std::uint16_t>(std::stoul(other_port_text));
    // The id passed is the true owner of that port, so the address alone must make the search miss
    // it.
    EXPECT_TRUE(std::holds_alternative<PortNoListener>(kill_port_listener_if_pid(other_port, other_address.pid())));

    EXPECT_EQ(find_loopback_listener_pid(port), listener.pid());
    // Our own id does not own the port, so the call must refuse and report the real owner.
    auto other = kill_port_listener_if_pid(port, current_pid());
    ASSERT_TRUE(std::holds_alternative<PortOwnedByOtherPid>(other));
    EXPECT_EQ(std::get<PortOwnedByOtherPid>(other).pid, listener.pid());
    EXPECT_FALSE(listener.try_wait());  // nothing was killed

    scribolant::diag::Capture lines;
    auto killed = kill_port_listener_if_pid(port, listener.pid());
    EXPECT_TRUE(std::holds_alternative<PortKilled>(killed));
    EXPECT_TRUE(lines.contains("[Platform] Killed PID " + std::to_string(listener.pid())));
    // Waits for the listener's end, which closes its socket, before asking about the same port
    // again.
    ASSERT_TRUE(listener.wait_for(30s));

    EXPECT_TRUE(std::holds_alternative<PortNoListener>(kill_port_listener_if_pid(port, listener.pid())));
    (void)other_address.kill();
    (void)other_address.wait_for(30s);
}

TEST(PortListener, MatchesExactAddressAndPortInTheTables)
{
    // Imitates the kernel's socket tables. The columns that matter are the local address and port
    // in hex, the state (0A is listening, 01 an established connection) and the inode near the end
    // of the row.
    fs::path proc = make_temp_dir("proc");
    const std::string header =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    // 8080 (0x1F90) and 80 (0x0050); 127.0.0.1 is 0100007F as little-endian
    // machines print it.
    write_file(proc / "net" / "tcp",
               header +
                   "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 111 1\n"
                   "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 222 1\n"
                   "   2: 0100007F:0051 00000000:0000 01 00000000:00000000 00:00000000 00000000  1000        0 333 1\n"
                   "   3: 0200007F:0052 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 444 1\n");
    write_file(proc / "net" / "tcp6",
               header +
                   "   0: 0000000000000000FFFF00000100007F:0053 00000000000000000000000000000000:0000 0A "
                   "00000000:00000000 00:00000000 00000000  1000        0 555 1\n");
    // The inode leads from a table row to its owner: a link named "socket:[111]" in a process's fd
    // folder makes 4242 the owner of the 8080 row. In the same way 555 makes 4343 the owner of
    // port 83, which is 0x53.
    fs::create_directories(proc / "4242" / "fd");
    fs::create_symlink("socket:[111]", proc / "4242" / "fd" / "7");
    fs::create_directories(proc / "4343" / "fd");
    fs::create_symlink("socket:[555]", proc / "4343" / "fd" / "3");

    struct Case {
        std::uint16_t port;
        std::optional<std::uint32_t> owner;
    };
    const std::vector<Case> cases = {
        {8080, 4242u},       // loopback listener
        {80, std::nullopt},  // 8080 does not count for 80; 0.0.0.0:80 is not 127.0.0.1
        {81, std::nullopt},  // not listening
        {82, std::nullopt},  // 127.0.0.2
        {83, 4343u},         // IPv4-mapped 127.0.0.1 on an IPv6 socket
        {808, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(find_loopback_listener_pid(c.port, proc), c.owner);
    }
    // A listener whose owner we cannot see is some other process.
    fs::remove_all(proc / "4242");
    // The table still lists the listener on 8080, but no fd link leads to it any more. The id
    // given by the caller is not taken as proof of ownership, so the answer is another process,
    // with 0 for the unknown id.
    auto outcome = kill_port_listener_if_pid(8080, 4242, proc);
    ASSERT_TRUE(std::holds_alternative<PortOwnedByOtherPid>(outcome));
    EXPECT_EQ(std::get<PortOwnedByOtherPid>(outcome).pid, 0u);
}

namespace {

// How a stand-in of the program came to run, and whether its parent lives.
enum class Parent { ThisTest, LivingShellOfItsOwnSession, GoneShellOfItsOwnSession };

struct Running {
    std::uint32_t pid = 0;
    std::optional<Child> child;  // ours to reap: this test or the living shell
};

// `program 60` started the way `parent` says. A shell in a session of its
// own stands for an application launched from the desktop; when it ends
// first, its child is a true orphan, handed to init or a subreaper.
Running start_stand_in(const fs::path& program, Parent parent)
{
    LaunchOptions options;
    if (parent == Parent::ThisTest) {
        options.program = program;
        options.args = {"60"};
        auto child = spawn(options);
        EXPECT_TRUE(child) << child.error();
        if (!child)
            return {};
        // Elements in braces are evaluated from left to right, so the id is read before the child
        // is moved away.
        return {child->pid(), std::move(child).value()};
    }
    options.program = "/usr/bin/setsid";
    options.stdout_mode = Stdio::Pipe;
    if (parent == Parent::LivingShellOfItsOwnSession) {
        // The shell prints its child's id and waits for it.
        options.args = {"-w", "/bin/sh", "-c", "\"$0\" 60 & echo $!; wait", program.string()};
        auto shell = spawn(options);
        EXPECT_TRUE(shell) << shell.error();
        if (!shell)
            return {};
        const std::string pid = read_line(*shell->stdout_pipe);
        return {static_cast<std::uint32_t>(std::stoul(pid)), std::move(shell).value()};
    }
    // The shell prints the id and exits without waiting, which orphans the program. The program's
    // output goes to /dev/null because it would otherwise hold the captured pipe open for its 60
    // seconds.
    options.args = {"-w", "/bin/sh", "-c", "\"$0\" 60 >/dev/null 2>&1 & echo $!", program.string()};
    auto run = run_and_capture(options, 30s);
    EXPECT_TRUE(run) << run.error();
    if (!run)
        return {};
    return {static_cast<std::uint32_t>(std::stoul(run->out)), std::nullopt};
}

} // namespace

TEST(OrphanCleanup, EndsOnlyOrphansOfThatProgramInsideTheFolder)
{
    fs::path base = make_temp_dir();
    fs::path inside = base / "Tool" / "bin" / "engines";
    // "ToolBox" begins with "Tool" as text, so a plain prefix comparison of the paths would
    // wrongly count this folder as inside.
    fs::path beside = base / "ToolBox";
    fs::create_directories(inside);
    fs::create_directories(beside);
    // Real copies rather than links, since a process started through a link shows the link's
    // target as its executable, and neither name nor folder would match.
    fs::copy_file("/bin/sleep", inside / "whisper-cli");
    fs::copy_file("/bin/sleep", beside / "whisper-cli");
    fs::copy_file("/bin/sleep", inside / "other-tool");

    struct Case {
        const char* name;
        fs::path program;
        Parent parent;
        bool ended;
    };
    const std::vector<Case> cases = {
        {"an orphan of the program inside the folder", inside / "whisper-cli", Parent::GoneShellOfItsOwnSession, true},
        {"an orphan in a folder that only starts alike", beside / "whisper-cli", Parent::GoneShellOfItsOwnSession,
         false},
        {"an orphan of another program", inside / "other-tool", Parent::GoneShellOfItsOwnSession, false},
        {"a child of this living process", inside / "whisper-cli", Parent::ThisTest, false},
        {"a child of a living shell in a session of its own", inside / "whisper-cli",
         Parent::LivingShellOfItsOwnSession, false},
    };
    std::vector<Running> running;
    std::vector<ProcessWatch> watches;
    for (const Case& c : cases) {
        running.push_back(start_stand_in(c.program, c.parent));
        ASSERT_NE(running.back().pid, 0u) << c.name;
        auto watch = ProcessWatch::open(running.back().pid);
        ASSERT_TRUE(watch) << c.name << ": " << watch.error();
        watches.push_back(std::move(watch).value());
    }

    scribolant::diag::Capture lines;
    EXPECT_EQ(kill_orphaned_processes("whisper-cli", base / "Tool"), 1u) << ::testing::PrintToString(lines.texts());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(lines.contains("[Startup] Killing orphaned whisper-cli PID " + std::to_string(running[i].pid) +
                                 " (path: "),
                  c.ended)
            << c.name;
        // The ended one gets time to disappear. For the others a wait of 0 asks whether they are
        // still running now, so the test does not pause for each survivor.
        EXPECT_EQ(watches[i].wait_for_exit(c.ended ? 10s : 0ms), c.ended) << c.name;
    }
    for (Running& r : running) {
        (void)kill_process(r.pid);
        if (r.child) {
            (void)r.child->kill();
            (void)r.child->wait_for(10s);
        }
    }
}

// The rule over families the machine does not make on demand, laid out as
// /proc files: a process whose parent lies outside our view (parent 0, as in
// a sandbox's own process namespace) has a living parent, so a start in a
// sandbox ends no process that is still in use.
TEST(OrphanCleanup, TheRuleOverEveryKindOfParent)
{
    struct Process {
        std::uint32_t pid;
        std::uint32_t parent;
        std::uint32_t session;
    };
    struct Case {
        const char* name;
        std::vector<Process> tree;  // the first is the one asked about
        bool lost;
    };
    // Numbers are pid, parent and session. In {300, 500, 200} with {500, 1, 500}, the parent sits
    // in session 500 while 300 belongs to 200 without leading it, so 300 was handed over and is
    // lost. In {300, 500, 300} the process leads its own session, so a parent in a different one
    // is no sign of that. A parent without files counts as living.
    const std::vector<Case> cases = {
        {"a parent outside our view", {{300, 0, 300}}, false},
        {"a parent outside our view, in another's session", {{300, 0, 200}}, false},
        {"handed to init", {{300, 1, 200}}, true},
        {"a living parent in its session", {{300, 200, 200}, {200, 100, 200}}, false},
        {"handed to a subreaper of another session", {{300, 500, 200}, {500, 1, 500}}, true},
        {"a leader of its own session", {{300, 500, 300}, {500, 1, 500}}, false},
        {"a parent that cannot be read", {{300, 200, 200}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path proc = make_temp_dir("proc");
        for (const Process& p : c.tree) {
            const fs::path dir = proc / std::to_string(p.pid);
            fs::create_directories(dir);
            // The name itself contains brackets, so a reader must look for the last closing one;
            // stopping at the first would shift the fields that follow. After the state come the
            // parent, the process group and the session, and the session number serves for the
            // group too.
            write_file(dir / "stat", std::to_string(p.pid) + " (whisper-cli (x)) S " + std::to_string(p.parent) + " " +
                                         std::to_string(p.session) + " " + std::to_string(p.session) + " 0 -1\n");
            write_file(dir / "status", "Name:\twhisper-cli\nUid:\t1000\t1000\t1000\t1000\n");
        }
        EXPECT_EQ(scribolant::platform::detail::lost_its_parent(c.tree.front().pid, proc), c.lost);
    }
}

TEST(ProcessModules, ListsMappedExecutablesOnce)
{
    auto own = list_process_modules(current_pid());
    ASSERT_TRUE(own) << own.error();
    ASSERT_FALSE(own->empty());
    // The program's own executable must come first in the list.
    EXPECT_EQ(own->front().path, fs::canonical("/proc/self/exe").string());
    bool libc = false;
    // Compares just the start of the name, so "libc.so.6" matches.
    for (const auto& m : *own)
        libc = libc || m.name.rfind("libc.so", 0) == 0;
    EXPECT_TRUE(libc);

    fs::path proc = make_temp_dir("proc");
    // Two modules must remain of these seven rows. llama-server has two rows but only one is
    // executable, and the model is mapped without execute permission. The row without a path and
    // [vdso] name no file. The "(deleted)" ending is cut off, which makes the two libggml-cuda.so
    // rows the same path, listed once.
    write_file(proc / "77" / "maps",
               "55d0-55d1 r--p 00000000 08:01 11 /opt/app/llama-server\n"
               "55d1-55d2 r-xp 00001000 08:01 11 /opt/app/llama-server\n"
               "7f00-7f01 r--p 00000000 08:01 12 /models/model.gguf\n"
               "7f01-7f02 r-xp 00000000 08:01 13 /opt/app/libggml-cuda.so (deleted)\n"
               "7f02-7f03 rw-p 00000000 00:00 0 \n"
               "7f03-7f04 r-xp 00000000 00:00 0 [vdso]\n"
               "7f04-7f05 r-xp 00000000 08:01 13 /opt/app/libggml-cuda.so\n");
    auto fake = list_process_modules(77, proc);
    ASSERT_TRUE(fake);
    ASSERT_EQ(fake->size(), 2u);
    EXPECT_EQ((*fake)[0].name, "llama-server");
    EXPECT_EQ((*fake)[1].name, "libggml-cuda.so");
    EXPECT_EQ((*fake)[1].path, "/opt/app/libggml-cuda.so");
    // Process 78 has no maps file, which must give an error and not an empty list.
    EXPECT_FALSE(list_process_modules(78, proc));
}
