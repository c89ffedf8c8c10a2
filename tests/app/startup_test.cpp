// The executable's modes, run as the user runs them. Desktop runs use a hard
// link of the executable in the sandbox, so that its sweep of stray
// whisper-cli processes below its own folder cannot reach other tests'.

#include "common/version.h"
#include "platform/process.h"
#include "support/run_program.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace scribolant::testing;
namespace platform = scribolant::platform;

namespace {

std::string built_exe() { return (build_dir() / "scribolant").string(); }

// The executable, linked (or copied) into a folder of its own.
std::string private_exe()
{
    static const fs::path path = [] {
        fs::path dir = make_temp_dir("exe");
        fs::path target = dir / "scribolant";
        std::error_code ec;
        fs::create_hard_link(built_exe(), target, ec);
        if (ec)
            fs::copy_file(built_exe(), target);
        return target;
    }();
    return path.string();
}

fs::path data_dir() { return fs::path(std::getenv("XDG_DATA_HOME")) / "scribolant"; }

// Reads the child's standard output up to and including a line that begins
// with `prefix`; everything read so far when the stream ends first.
std::string read_until_line(platform::Child& child, const std::string& prefix)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        auto n = child.stdout_pipe->read_some(buffer, sizeof buffer);
        if (!n || *n == 0)
            return text;
        text.append(buffer, *n);
        const std::size_t at = text.find(prefix);
        if (at != std::string::npos && text.find('\n', at) != std::string::npos)
            return text;
    }
}

std::string read_rest(std::optional<platform::File>& pipe)
{
    std::string text;
    char buffer[4096];
    for (;;) {
        auto n = pipe->read_some(buffer, sizeof buffer);
        if (!n || *n == 0)
            return text;
        text.append(buffer, *n);
    }
}

} // namespace

TEST(Startup, VersionIsPrinted)
{
    ProgramResult r = run_program({built_exe(), "--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, std::string(scribolant::app_version) + "\n");
}

TEST(Startup, TheExecutableCarriesItsBuildFlavour)
{
    EXPECT_NE(read_file(built_exe()).find("SCRIBOLANT-BUILD-FLAVOR:customer"), std::string::npos);
}

TEST(Startup, ProbeModesPrintOneJsonLineAndWriteNothing)
{
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"--gpu-probe"}, R"({"probeSchemaVersion":1,"cudaAvailable":false,"devices":[]})"},
        {{"--gpu-probe", "--verify"}, R"({"probeSchemaVersion":1,"cudaAvailable":false,"devices":[]})"},
        {{"--gpu-probe", "--verify", "GPU-0123abcd-0000-1111-2222-3456789ABCDE"},
         R"({"cudaAvailable":false,"deviceCount":0,"usable":false})"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {private_exe()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ProgramResult r = run_program(argv);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, c.line + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_FALSE(fs::exists(data_dir() / "app.pid"));
    }
}

TEST(Startup, PlantedLinkAtTheTemporaryRootStopsStartUp)
{
    fs::path cache = make_temp_dir("cache");
    fs::path elsewhere = make_temp_dir("elsewhere");
    fs::path root = cache / "scribolant" / "tmp";
    fs::create_directories(root.parent_path());
    fs::create_directory_symlink(elsewhere, root);

    ProgramResult r = run_program({private_exe()}, {{"XDG_CACHE_HOME", cache.string()}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("[Startup] Cannot use the temporary folder: the private folder " + root.string() +
                         " is a symbolic link; refusing to use it"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

namespace {

// A run whose temporary root lies below `cache`, with a runtime folder set
// that it must leave alone.
platform::LaunchOptions desktop_run(const std::vector<std::string>& args, const fs::path& cache,
                                    const fs::path& runtime = {})
{
    platform::LaunchOptions options;
    options.program = private_exe();
    options.args = args;
    options.environment = platform::current_environment();
    options.environment["XDG_CACHE_HOME"] = cache.string();
    if (!runtime.empty())
        options.environment["XDG_RUNTIME_DIR"] = runtime.string();
    options.stdout_mode = platform::Stdio::Pipe;
    return options;
}

void expect_in_order(const std::string& out, const std::vector<std::string>& lines)
{
    std::size_t at = 0;
    for (const std::string& line : lines) {
        at = out.find(line, at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << out;
        if (at == std::string::npos)
            return;
    }
}

// A start expected to end by itself: its exit code and standard error, or
// nothing when it still ran after a minute (it is then ended).
struct Ended {
    std::optional<int> code;
    std::string err;
};

Ended run_to_its_end(platform::LaunchOptions options)
{
    options.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::spawn(options);
    EXPECT_TRUE(child) << child.error();
    if (!child)
        return {};
    Ended ended;
    auto status = child->wait_for(std::chrono::seconds(60));
    if (!status) {
        (void)child->kill();
        (void)child->wait_for(std::chrono::seconds(60));
    } else if (status->kind == platform::ExitStatus::Kind::Exited) {
        ended.code = status->code;
    }
    ended.err = read_rest(child->stderr_pipe);
    return ended;
}

const std::vector<std::string> shutdown_lines = {
    "[Shutdown] App exit — cleaning up sidecar processes...",
    "[Shutdown] llama-server cleanup complete",
    "[Shutdown] whisper-cli cleanup complete",
    "[Shutdown] Sidecar cleanup complete",
};

} // namespace

// --serve: start-up, the setup hook, the browser transport; SIGTERM ends it
// through shutdown. A hand-off killed in an earlier run left a staging file
// in its session folder: start-up removes it and keeps the session's WAV.
TEST(Startup, ServeModeRunsUntilTerminatedAndShutsDown)
{
    fs::path tmp = make_temp_dir("cache");
    fs::path runtime = make_temp_dir("runtime");
    const fs::path session = tmp / "scribolant" / "tmp" / "sessions" / "killed";
    fs::create_directories(session);
    for (fs::path dir = session; dir != tmp; dir = dir.parent_path())
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path killed_staging = session / "audio.wav.tmp-4194304-7";  // beyond any process id
    write_file(killed_staging, "half a recording");
    write_file(session / "audio.wav", "a whole recording");

    auto child = platform::spawn(desktop_run({"--serve"}, tmp, runtime));
    ASSERT_TRUE(child) << child.error();

    std::string out = read_until_line(*child, "Serving on http://127.0.0.1:");
    ASSERT_NE(out.find("Serving on http://127.0.0.1:"), std::string::npos) << out;
    expect_in_order(out, {"[Startup] Critical-error dialogs", "[Platform] Job Object created",
                          "[WP-1] Stale temp cleanup: removed 0 file(s) older than 1 hour",
                          "[TEMP-WAV] Legacy temp WAV cleanup: removed 0 file(s)",
                          "[Main] GPU detection complete: ", "[Main] System RAM: "});
    EXPECT_EQ(read_file(data_dir() / "app.pid"), std::to_string(child->pid()));
    EXPECT_TRUE(fs::is_directory(tmp / "scribolant" / "tmp"));
    EXPECT_FALSE(fs::exists(killed_staging));
    EXPECT_EQ(read_file(session / "audio.wav"), "a whole recording");

    ASSERT_EQ(::kill(static_cast<pid_t>(child->pid()), SIGTERM), 0);
    out += read_rest(child->stdout_pipe);
    auto status = child->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->success());
    expect_in_order(out, shutdown_lines);
    // app.pid stays: the next start sees a previous run that has ended.
    EXPECT_TRUE(fs::exists(data_dir() / "app.pid"));
    // The small RAM-backed runtime folder is never used.
    EXPECT_TRUE(fs::is_empty(runtime));
}

// Without arguments the window is the transport; without a display it
// cannot open, which ends the run through shutdown with exit code 1.
TEST(Startup, DefaultModeWithoutADisplayEndsThroughShutdown)
{
    fs::path tmp = make_temp_dir("cache");
    platform::LaunchOptions options = desktop_run({}, tmp);
    options.environment.erase("DISPLAY");
    options.environment.erase("WAYLAND_DISPLAY");
    options.stderr_mode = platform::Stdio::Pipe;
    auto child = platform::spawn(options);
    ASSERT_TRUE(child) << child.error();
    std::string out = read_rest(child->stdout_pipe);
    std::string err = read_rest(child->stderr_pipe);
    auto status = child->wait_for(std::chrono::seconds(30));
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 1);
    EXPECT_NE(err.find("[Shell] Cannot open the window"), std::string::npos) << err;
    EXPECT_EQ(read_file(data_dir() / "app.pid"), std::to_string(child->pid()));
    expect_in_order(out, shutdown_lines);
}

// The store's size is a setting of the automated window only: elsewhere, or
// not a number of bytes, it is refused before anything starts.
TEST(Startup, TheAutomatedWindowsStoreSizeIsRefusedElsewhereAndWhenNoSize)
{
    const std::string elsewhere = "--automation-storage-quota works only with --automation\n";
    const std::string no_size = "--automation-storage-quota needs a number of bytes above 0\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    } cases[] = {
        {{"--serve", "--automation-storage-quota", "1000"}, elsewhere},
        {{"--serve", "--automation-storage-quota", "0"}, elsewhere},
        {{"--serve", "--automation-storage-quota", "abc"}, elsewhere},
        {{"--serve", "--automation-storage-quota"}, elsewhere},
        {{"--automation-storage-quota", "1000"}, elsewhere},
        {{"--automation", "--automation-storage-quota", "abc"}, no_size},
        {{"--automation", "--automation-storage-quota", "0"}, no_size},
        {{"--automation", "--automation-storage-quota"}, no_size},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        Ended ended = run_to_its_end(desktop_run(c.args, make_temp_dir("cache")));
        ASSERT_TRUE(ended.code) << "it started";
        EXPECT_EQ(*ended.code, 2);
        EXPECT_EQ(ended.err, c.err);
        EXPECT_FALSE(fs::exists(data_dir() / "app.pid"));
    }
}

// One instance per profile: a second start on the data folder or the
// temporary root of a running instance says so and ends before it touches
// that instance's files (its exit would remove the running one's imports);
// once the first has ended, a start goes on.
TEST(Startup, ASecondStartOnAProfileInUseEndsAndLeavesTheRunningOnesFiles)
{
    const fs::path cache = make_temp_dir("cache");
    auto first = platform::spawn(desktop_run({"--serve"}, cache));
    ASSERT_TRUE(first) << first.error();
    std::string out = read_until_line(*first, "Serving on http://127.0.0.1:");
    ASSERT_NE(out.find("Serving on http://127.0.0.1:"), std::string::npos) << out;
    const fs::path import = cache / "scribolant" / "tmp" / "ingest" / "imp-1" / "decoded.pcm";
    write_file(import, "the running instance's import");
    const std::string first_pid = std::to_string(first->pid());

    struct Case {
        const char* name;
        fs::path cache;
        std::optional<fs::path> data;  // another data folder
    } cases[] = {
        {"the same folders", cache, std::nullopt},
        {"the same data folder, another temporary root", make_temp_dir("cache"), std::nullopt},
        {"the same temporary root, another data folder", cache, make_temp_dir("data")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::LaunchOptions options = desktop_run({"--serve"}, c.cache);
        if (c.data)
            options.environment["XDG_DATA_HOME"] = c.data->string();
        Ended second = run_to_its_end(options);
        ASSERT_TRUE(second.code) << "a second instance ran";
        EXPECT_EQ(*second.code, 3);
        EXPECT_NE(second.err.find("[Startup] Scribolant is al geopend voor deze gebruiker. Gebruik het venster dat al "
                                  "open is"),
                  std::string::npos)
            << second.err;
        EXPECT_EQ(read_file(import), "the running instance's import");
        EXPECT_EQ(read_file(data_dir() / "app.pid"), first_pid);
    }

    ASSERT_EQ(::kill(static_cast<pid_t>(first->pid()), SIGTERM), 0);
    (void)read_rest(first->stdout_pipe);
    ASSERT_TRUE(first->wait_for(std::chrono::seconds(60)));

    auto next = platform::spawn(desktop_run({"--serve"}, cache));
    ASSERT_TRUE(next) << next.error();
    out = read_until_line(*next, "Serving on http://127.0.0.1:");
    EXPECT_NE(out.find("Serving on http://127.0.0.1:"), std::string::npos) << out;
    ASSERT_EQ(::kill(static_cast<pid_t>(next->pid()), SIGTERM), 0);
    (void)read_rest(next->stdout_pipe);
    EXPECT_TRUE(next->wait_for(std::chrono::seconds(60)));
}
