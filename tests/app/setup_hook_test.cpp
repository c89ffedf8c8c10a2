// The setup hook and the microphone permission rule.

#include "app/application.h"
#include "app/setup_hook.h"
#include "common/diag.h"
#include "gpu/gpu_state.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace fs = std::filesystem;
namespace app = scribolant::app;
namespace diag = scribolant::diag;
namespace gpu = scribolant::gpu;
using scribolant::testing::make_temp_dir;
using scribolant::testing::write_file;

TEST(OwnOrigin, GrantsOnlyTheApplicationsOwnPage)
{
    const app::OwnOrigins window_only{};
    app::OwnOrigins with_bridge{};
    with_bridge.bridge_port = 41234;

    struct Case {
        const char* uri;
        bool window;  // window transport only
        bool bridge;  // with the browser transport on port 41234
    } cases[] = {
        {"scribolant://app", true, true},
        {"scribolant://app/", true, true},
        {"scribolant://app/index.html?x=1#top", true, true},
        {"http://127.0.0.1:41234/", false, true},
        {"http://localhost:41234", false, true},
        {"http://localhost:41234/record?x#y", false, true},
        // other ports: llama-server's, a dev server's, none (80), empty
        {"http://127.0.0.1:8847/", false, false},
        {"http://localhost:1420/", false, false},
        {"http://localhost/", false, false},
        {"http://localhost:/", false, false},
        {"http://localhost:041234x/", false, false},
        {"http://localhost:4123400/", false, false},
        // other hosts
        {"http://localhost.other.example:41234/", false, false},
        {"http://other.example:41234/", false, false},
        {"http://127.0.0.2:41234/", false, false},
        {"http://[::1]:41234/", false, false},
        {"http://0x7f.1:41234/", false, false},
        {"scribolant://app.other.example/", false, false},
        {"scribolant://other/", false, false},
        {"scribolant://app:1/", false, false},
        {"scribolant:app", false, false},
        // user-info tricks
        {"http://localhost:1@other.example/", false, false},
        {"http://localhost:41234@other.example/", false, false},
        {"http://user@localhost:41234/", false, false},
        {"scribolant://app@other/", false, false},
        {"http://other.example\\@localhost:41234/", false, false},
        {"http://localhost:41234\\@other.example/", false, false},
        // other schemes, case, odd forms
        {"https://127.0.0.1:41234/", false, false},
        {"https://localhost:41234/", false, false},
        {"ws://localhost:41234/", false, false},
        {"file:///home/user/page.html", false, false},
        {"HTTP://LOCALHOST:41234/", false, false},
        {"Scribolant://app/", false, false},
        {"scribolant://APP/", false, false},
        {"http://", false, false},
        {"", false, false},
        {"http://localhost:41234 /", false, false},
        {"http://localhost:41234/\xc3\xa9", false, false},
        {"data:text/html,scribolant://app", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(app::is_own_origin(c.uri, window_only), c.window) << c.uri;
        EXPECT_EQ(app::is_own_origin(c.uri, with_bridge), c.bridge) << c.uri << " (with bridge)";
    }
}

TEST(OwnOrigin, OnlyTheMicrophoneIsGrantedAndSaysSo)
{
    diag::Capture capture;
    EXPECT_TRUE(app::on_permission_requested("scribolant://app/", app::PermissionKind::Microphone));
    EXPECT_FALSE(app::on_permission_requested("scribolant://app/", app::PermissionKind::Camera));
    EXPECT_FALSE(app::on_permission_requested("scribolant://app/", app::PermissionKind::Geolocation));
    EXPECT_FALSE(app::on_permission_requested("http://localhost:1@other.example/", app::PermissionKind::Microphone));
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"[WebView2] Microphone permission auto-granted"});
}

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    std::function<void()> note(std::string name)
    {
        return [this, name] {
            std::lock_guard lock(mutex);
            calls.push_back(name);
        };
    }
};

app::SetupSteps recorded_steps(Recorder& r, const fs::path& config)
{
    app::SetupSteps steps = app::SetupSteps::defaults();
    steps.legacy_diagnostics_cleanup = r.note("legacy_diagnostics");
    steps.session_logs_startup_pass = r.note("session_logs");
    steps.cleanup_stale_ingest_dirs = r.note("ingest_dirs");
    steps.cleanup_stale_restore_files = r.note("restore_files");
    steps.config_dir = config;
    return steps;
}

void make_old(const fs::path& path)
{
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
}

} // namespace

TEST(SetupHook, RunsItsStepsInOrderAndStartsTheProbe)
{
    const fs::path config = make_temp_dir("config");
    write_file(config / "config.json.tmp-1-1", "stale");
    make_old(config / "config.json.tmp-1-1");
    write_file(config / "config.json.tmp-1-2", "fresh");

    Recorder r;
    app::MainWindow window;
    window.register_permission_handler = [&r]() -> scribolant::Status<std::string> {
        r.note("permission")();
        return scribolant::Ok{};
    };
    window.show = r.note("show");
    window.focus = r.note("focus");

    app::Application application(std::vector<app::CommandSpec>{});
    application.manage("GpuState", std::make_shared<gpu::GpuState>(gpu::GpuInfo{}));
    diag::Capture capture;
    app::setup_app(application, window, recorded_steps(r, config));

    EXPECT_EQ(r.calls, (std::vector<std::string>{"permission", "legacy_diagnostics", "session_logs", "ingest_dirs",
                                                 "restore_files", "show", "focus"}));
    EXPECT_TRUE(capture.contains("[WebView2] Microphone permission handler registered"));
    EXPECT_FALSE(fs::exists(config / "config.json.tmp-1-1"));
    EXPECT_TRUE(fs::exists(config / "config.json.tmp-1-2"));

    EXPECT_EQ(application.state_order().back(), "GpuProbeReady");
    auto ready = application.states().get<gpu::GpuProbeReady>("ready", "test");
    ASSERT_TRUE(ready);
    EXPECT_TRUE((*ready)->wait_for(std::chrono::seconds(30))) << "the probe task never reported";
}

TEST(SetupHook, WithoutAWindowTheRestStillRuns)
{
    Recorder r;
    app::Application application(std::vector<app::CommandSpec>{});
    application.manage("GpuState", std::make_shared<gpu::GpuState>(gpu::GpuInfo{}));
    diag::Capture capture;
    app::setup_app(application, std::nullopt, recorded_steps(r, make_temp_dir("config")));

    EXPECT_TRUE(capture.contains("[Main] Could not find main window for microphone permission setup"));
    EXPECT_EQ(r.calls, (std::vector<std::string>{"legacy_diagnostics", "session_logs", "ingest_dirs", "restore_files"}));
    auto ready = application.states().get<gpu::GpuProbeReady>("ready", "test");
    ASSERT_TRUE(ready);
    EXPECT_TRUE((*ready)->wait_for(std::chrono::seconds(30)));
}

TEST(SetupHook, ARefusedPermissionHandlerIsReportedAndTheHookGoesOn)
{
    Recorder r;
    app::MainWindow window;
    window.register_permission_handler = []() -> scribolant::Status<std::string> {
        return scribolant::Err(std::string("no web view"));
    };
    window.show = r.note("show");
    app::Application application(std::vector<app::CommandSpec>{});
    diag::Capture capture;
    app::setup_app(application, window, recorded_steps(r, make_temp_dir("config")));

    EXPECT_TRUE(capture.contains("[Main] Failed to setup WebView2 microphone permission: no web view"));
    EXPECT_EQ(r.calls.back(), "show");
    EXPECT_EQ(application.state_order().back(), "GpuProbeReady");
}

TEST(FeedbackLoop, EndsWhenStopped)
{
    std::atomic<int> ticks{0};
    std::jthread loop([&](std::stop_token stop) { app::feedback_queue_loop(stop, std::chrono::seconds(300), [&] { ++ticks; }); });
    loop.request_stop();
    loop.join();  // a loop that ignored the stop would hang here
    EXPECT_EQ(ticks.load(), 0);
}
