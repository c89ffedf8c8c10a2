// Start-up in one process: the states it registers, the hardware it
// records, and the context step.

#include "app/startup.h"
#include "auth/auth_state.h"
#include "common/diag.h"
#include "config/ram_state.h"
#include "gpu/gpu_state.h"
#include "pipeline/manager/manager_state.h"
#include "platform/file.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

namespace fs = std::filesystem;
namespace app = scribolant::app;
namespace config = scribolant::config;
namespace diag = scribolant::diag;
namespace gpu = scribolant::gpu;
namespace platform = scribolant::platform;
using scribolant::testing::make_temp_dir;
using scribolant::testing::read_file;
using namespace std::chrono_literals;

namespace {

// Start-up kept away from the machine: its own pid folder, an empty
// executable folder for the whisper-cli sweep, a fake memory tree.
app::StartupOptions isolated()
{
    app::StartupOptions options;
    const fs::path dir = make_temp_dir("startup");
    options.data_dir = dir / "data";
    options.exe_dir = dir / "exe";
    fs::create_directories(options.exe_dir);
    options.system_root = dir / "root";
    fs::create_directories(options.system_root / "proc");
    // 16252928 kB is 15.5 times 1048576, so the fake machine reports 15.5 GiB and the start-up
    // test expects it rounded up to 16.
    scribolant::testing::write_file(options.system_root / "proc" / "meminfo", "MemTotal:       16252928 kB\n");
    return options;
}

} // namespace

TEST(StartApplication, RegistersTheFourteenStatesInOrder)
{
    app::StartupOptions options = isolated();
    diag::Capture capture;
    auto started = app::start_application(options);
    ASSERT_TRUE(started);
    app::Application& application = **started;

    // Comparing whole vectors catches a state that is missing, added or registered out of turn.
    EXPECT_EQ(application.state_order(),
              (std::vector<std::string>{"AuthState", "GpuState", "RamState", "RamInstalledKnown", "SummarizationState",
                                        "RuntimeFallbackState", "TranscriptionState", "DiarizationState",
                                        "PipelineLogState", "PipelineManagerState", "BackupState", "BackupImportState",
                                        "WavExportState", "ModelDownloadState"}));
    // The router reaches them by type.
    EXPECT_TRUE(application.states().has<scribolant::auth::AuthState>());
    EXPECT_TRUE(application.states().has<scribolant::pipeline::PipelineManagerState>());

    auto gpu_state = application.states().get<gpu::GpuState>("gpuState", "test");
    ASSERT_TRUE(gpu_state);
    EXPECT_FALSE((*gpu_state)->info.detected);
    EXPECT_EQ((*gpu_state)->info.recommended_ngl, -1);
    EXPECT_EQ((*application.states().get<config::RamState>("ram", "test"))->gb, 16u);
    // An amount read from meminfo does not count as the installed amount being known, so the flag
    // stays false beside a valid 16.
    EXPECT_FALSE((*application.states().get<config::RamInstalledKnown>("ram", "test"))->known);

    // The file is compared whole: the pid in digits, with no line end.
    EXPECT_EQ(read_file(options.data_dir / "app.pid"), std::to_string(platform::current_pid()));
    EXPECT_TRUE(capture.contains("[Main] GPU detection complete: none (CUDA: false, NGL: -1)"));
    EXPECT_TRUE(capture.contains("[Main] System RAM: 16 GB"));
    EXPECT_EQ(application.context.main_window_label, "main");
}

TEST(StartApplication, FailedMemoryDetectionCountsAsEightUnknownGigabytes)
{
    app::StartupOptions options = isolated();
    // The proc folder stays, so the detection fails on the missing file itself.
    fs::remove(options.system_root / "proc" / "meminfo");
    diag::Capture capture;
    auto started = app::start_application(options);
    ASSERT_TRUE(started);
    EXPECT_EQ((*(*started)->states().get<config::RamState>("ram", "test"))->gb, 8u);
    EXPECT_FALSE((*(*started)->states().get<config::RamInstalledKnown>("ram", "test"))->known);
    bool failure_line = false;
    // The cause in the middle depends on the system, so the start and the end of the line are
    // matched apart; rfind with position 0 matches just a line that begins with the text.
    for (const std::string& line : capture.texts())
        failure_line = failure_line || (line.rfind("[Config] RAM detection failed at startup: ", 0) == 0 &&
                                        line.find(". Defaulting to 8 GB.") != std::string::npos);
    EXPECT_TRUE(failure_line) << ::testing::PrintToString(capture.texts());
    EXPECT_TRUE(capture.contains("[Main] System RAM: 8 GB"));

    // The same root still lacks meminfo, so this asks the same question the start-up did.
    auto answer = app::get_system_ram_gb(options.system_root);
    EXPECT_FALSE(answer);  // the command answers the failure, not the fallback
}

TEST(StartApplication, AContextThatCannotBeBuiltEndsWithCode101)
{
    app::StartupOptions options = isolated();
    // The exception has to be caught inside start-up and turned into the exit code and a line with
    // its what() text; were it to escape, the test would fail here.
    options.build_context = []() -> app::AppContext { throw std::runtime_error("no assets"); };
    diag::Capture capture;
    auto started = app::start_application(options);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), 101);
    EXPECT_TRUE(capture.contains("[Main] Failed to build the application context: no assets"));
}

// One application per profile: while one holds the folders, a start on
// them ends with its own code and leaves app.pid to the one that runs.
TEST(StartApplication, ASecondStartOnTheSameFoldersEndsUntilTheFirstHasGone)
{
    app::StartupOptions options = isolated();
    diag::Capture capture;
    auto first = app::start_application(options);
    ASSERT_TRUE(first);
    // Both starts run in this process and would write the same pid, so a marker takes its place:
    // had the second start written the file, 4711 would be gone.
    scribolant::testing::write_file(options.data_dir / "app.pid", "4711");

    auto second = app::start_application(options);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), app::already_running_exit_code);
    EXPECT_TRUE(capture.contains("[Startup] " + std::string(app::already_running_text)));
    EXPECT_EQ(read_file(options.data_dir / "app.pid"), "4711");

    // Destroying the first application releases the folders, and the third start then writes the
    // pid over the marker.
    first->reset();
    auto after = app::start_application(options);
    ASSERT_TRUE(after);
    EXPECT_EQ(read_file(options.data_dir / "app.pid"), std::to_string(platform::current_pid()));
}

// A lock file left by an earlier run is as old as that run; the sweep of old
// temporary files that follows the lock must not take it away.
TEST(StartApplication, TheLockFilesLookNewToTheSweepsThatFollow)
{
    app::StartupOptions options = isolated();
    // The cache root comes from the environment and not from the options, so XDG_CACHE_HOME has to
    // be set when this runs.
    const fs::path temp_lock = fs::path(std::getenv("XDG_CACHE_HOME")) / "scribolant" / "tmp" / "instance.lock";
    for (const fs::path& lock : {options.data_dir / "instance.lock", temp_lock}) {
        scribolant::testing::write_file(lock, "");
        // Writing sets the time to now, so the age of five hours is given afterwards.
        fs::last_write_time(lock, fs::file_time_type::clock::now() - std::chrono::hours(5));
    }
    // Replace drops the group and other bits, leaving both folders open to their owner alone, as
    // the core keeps its temporary root.
    fs::permissions(temp_lock.parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(temp_lock.parent_path().parent_path(), fs::perms::owner_all, fs::perm_options::replace);
    diag::Capture quiet;
    auto started = app::start_application(options);
    ASSERT_TRUE(started);
    EXPECT_TRUE(fs::exists(temp_lock));
    // The first application is still alive in `started`, so this start must be refused even though
    // the lock files were there before either of them.
    auto again = app::start_application(options);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), app::already_running_exit_code);
}

TEST(StartApplication, TheContextIsBuiltOnAThreadOfItsOwn)
{
    const auto caller = std::this_thread::get_id();
    std::thread::id builder;
    // The call hands back the context that the lambda makes, so `builder` has been written by the
    // time it is read below.
    auto context = app::build_context_on_own_thread([&] {
        builder = std::this_thread::get_id();
        return app::AppContext{};
    });
    ASSERT_TRUE(context);
    EXPECT_NE(builder, caller);
}

TEST(GpuDetection, HangingOrFailingDetectionFallsBackToTheCpu)
{
    // The detector takes a copy of the shared future, so the thread that the time-out leaves
    // behind can wait on it without touching this test's locals.
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    // The limit is one that the hanging detector surely meets, and one that
    // a throwing detector's thread, however late a busy machine runs it,
    // does not.
    struct Case {
        const char* name;
        gpu::GpuDetector detector;
        std::chrono::milliseconds limit;
        const char* line;
    } cases[] = {
        {"hangs",
         [released] {
             released.wait();
             gpu::GpuInfo info;
             // True on purpose: a late result taken for the answer would fail the checks below.
             info.detected = true;
             return info;
         },
         50ms, "[GPU] Detection timed out after 10s — falling back to CPU-only"},
        {"throws", []() -> gpu::GpuInfo { throw std::runtime_error("driver"); }, 60s,
         "[GPU] Detection thread panicked — falling back to CPU-only"},
    };
    for (const Case& c : cases) {
        diag::Capture capture;
        const gpu::GpuInfo info = gpu::detect_gpu_with_timeout(c.detector, c.limit);
        EXPECT_FALSE(info.detected) << c.name;
        EXPECT_FALSE(info.cuda_capable) << c.name;
        EXPECT_EQ(info.recommended_ngl, -1) << c.name;
        // The list must hold exactly one line. The time-out's text says 10s while its case waits
        // 50 ms, so the wording is fixed and does not follow the limit.
        EXPECT_EQ(capture.texts(), std::vector<std::string>{c.line}) << c.name;
    }
    release->set_value();  // lets the abandoned thread end

    // A result that comes in time is passed on, as its name shows.
    gpu::GpuInfo found;
    found.detected = true;
    found.name = "Test GPU";
    EXPECT_EQ(gpu::detect_gpu_with_timeout([found] { return found; }, 30s).name, "Test GPU");
}
