// Shutdown on the exit event: its order, its pause and its time limits.

#include "app/application.h"
#include "app/shutdown.h"
#include "common/diag.h"
#include "pipeline/manager/manager_state.h"
#include "platform/process.h"
#include "summarization/commands/summarization_state.h"
#include "transcription/commands/transcription_state.h"
#include "wav_export/wav_export.h"
#include "wav_export/wav_export_state.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace app = scribolant::app;
namespace diag = scribolant::diag;
namespace platform = scribolant::platform;
namespace pipeline = scribolant::pipeline;
namespace summarization = scribolant::summarization;
namespace transcription = scribolant::transcription;
namespace wav_export = scribolant::wav_export;
using namespace std::chrono_literals;

namespace {

struct Recorder {
    std::mutex mutex;
    std::vector<std::string> calls;
    void add(std::string call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(call));
    }
};

app::ShutdownSteps recorded_steps(const std::shared_ptr<Recorder>& r, bool pipeline_running)
{
    app::ShutdownSteps steps;
    steps.abort_wav_export = [r] { r->add("wav_export"); };
    steps.abort_ingests_and_remove_root = [r] { r->add("ingests"); };
    steps.cleanup_own_restore_files = [r] { r->add("restore"); };
    steps.cancel_pipeline = [r, pipeline_running] {
        r->add("cancel");
        return pipeline_running;
    };
    steps.sleep = [r](std::chrono::milliseconds pause) { r->add("sleep " + std::to_string(pause.count())); };
    steps.stop_llama_server = [r](std::stop_token) { r->add("llama"); };
    steps.kill_whisper = [r](std::stop_token) { r->add("whisper"); };
    return steps;
}

} // namespace

TEST(Shutdown, TheLimitsAreHalfASecondAndThreeSeconds)
{
    const app::ShutdownTimings timings;
    EXPECT_EQ(timings.pause_after_cancel, 500ms);
    EXPECT_EQ(timings.llama_server_limit, 3000ms);
    EXPECT_EQ(timings.whisper_limit, 3000ms);
}

TEST(Shutdown, RunsItsStepsInOrderOnTheExitEventOnly)
{
    for (bool running : {true, false}) {
        auto r = std::make_shared<Recorder>();
        const app::ShutdownSteps steps = recorded_steps(r, running);
        diag::Capture capture;
        for (app::RunEvent other : {app::RunEvent::Ready, app::RunEvent::WindowEvent, app::RunEvent::ExitRequested})
            app::on_run_event(other, steps);
        EXPECT_TRUE(r->calls.empty());
        EXPECT_TRUE(capture.texts().empty());

        app::on_run_event(app::RunEvent::Exit, steps);
        EXPECT_EQ(r->calls, (std::vector<std::string>{"wav_export", "ingests", "restore", "cancel", "sleep 500", "llama",
                                                      "whisper"}));
        std::vector<std::string> expected = {"[Shutdown] App exit — cleaning up sidecar processes..."};
        if (running)
            expected.push_back("[Shutdown] Pipeline cancel token triggered");
        expected.insert(expected.end(), {"[Shutdown] llama-server cleanup complete", "[Shutdown] whisper-cli cleanup complete",
                                         "[Shutdown] Sidecar cleanup complete"});
        EXPECT_EQ(capture.texts(), expected) << "pipeline running: " << running;
    }
}

// A llama-server stop that never finishes is given up at its limit; the
// whisper step still runs and shutdown returns while the stop still hangs.
TEST(Shutdown, AHangingServerStopIsGivenUpAtItsLimit)
{
    auto r = std::make_shared<Recorder>();
    app::ShutdownSteps steps = recorded_steps(r, false);
    // Only the hanging stop has a short limit: the whisper step returns at
    // once, but on a loaded machine its thread may start later than 50 ms.
    steps.timings = {0ms, 50ms, 30000ms};

    struct Hang {
        std::promise<void> saw_stop_request;
        std::promise<void> left;
    };
    auto hang = std::make_shared<Hang>();
    auto saw = hang->saw_stop_request.get_future();
    auto left = hang->left.get_future();
    steps.stop_llama_server = [hang](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any cv;
        std::unique_lock lock(mutex);
        cv.wait(lock, stop, [] { return false; });  // until asked to stop
        hang->saw_stop_request.set_value();
        hang->left.set_value();
    };

    diag::Capture capture;
    app::on_run_event(app::RunEvent::Exit, steps);

    EXPECT_EQ(r->calls.back(), "whisper");
    const auto lines = capture.lines();
    std::vector<std::string> tail;
    for (std::size_t i = lines.size() - 3; i < lines.size(); ++i)
        tail.push_back(lines[i].text);
    EXPECT_EQ(tail, (std::vector<std::string>{"[Shutdown] llama-server cleanup timed out (Job Object will handle)",
                                              "[Shutdown] whisper-cli cleanup complete",
                                              "[Shutdown] Sidecar cleanup complete"}));
    EXPECT_EQ(lines[lines.size() - 3].stream, diag::Stream::Err);
    // The abandoned stop was asked to stop.
    EXPECT_EQ(saw.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(left.wait_for(30s), std::future_status::ready);
}

TEST(Shutdown, AStopThatNeverLooksAtItsTokenIsLeftRunning)
{
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto ended = std::make_shared<std::promise<void>>();
    auto ended_future = ended->get_future();
    const bool completed = app::run_with_time_limit(
        [released, ended](std::stop_token) {
            released.wait();
            ended->set_value();
        },
        20ms);
    EXPECT_FALSE(completed);
    EXPECT_EQ(ended_future.wait_for(0ms), std::future_status::timeout);
    release.set_value();
    EXPECT_EQ(ended_future.wait_for(30s), std::future_status::ready);
}

namespace {

class FakeServer : public summarization::LlamaServerInstance {
public:
    int stops = 0;
    void stop(std::stop_token) override { ++stops; }
};

platform::Child spawn_sleep()
{
    platform::LaunchOptions options;
    options.program = "/bin/sleep";
    options.args = {"60"};
    auto child = platform::spawn(options);
    EXPECT_TRUE(child) << child.error();
    return std::move(child).value();
}

} // namespace

TEST(Shutdown, StopsTheServerInItsSlotAndKeepsIt)
{
    summarization::SummarizationState state;
    {
        diag::Capture capture;
        app::shutdown_stop_llama_server(state, {});
        EXPECT_TRUE(capture.texts().empty());
    }
    auto server = std::make_shared<FakeServer>();
    state.server = server;
    diag::Capture capture;
    app::shutdown_stop_llama_server(state, {});
    EXPECT_EQ(server->stops, 1);
    EXPECT_EQ(state.server, server);
    EXPECT_EQ(capture.texts(),
              (std::vector<std::string>{"[Shutdown] Stopping llama-server...", "[Shutdown] llama-server stopped"}));
}

TEST(Shutdown, KillsEveryWhisperChildAndEmptiesTheMap)
{
    transcription::TranscriptionState state;
    auto running = std::make_shared<transcription::WhisperSlot>();
    running->child = spawn_sleep();
    const std::uint32_t pid = running->child->pid();
    auto reaped = std::make_shared<transcription::WhisperSlot>();
    reaped->child = spawn_sleep();
    (void)reaped->child->kill();
    ASSERT_TRUE(reaped->child->wait_for(30s));
    state.children["a-session"] = running;
    state.children["b-session"] = reaped;
    state.children["c-session"] = std::make_shared<transcription::WhisperSlot>();

    diag::Capture capture;
    app::shutdown_kill_whisper(state, {});

    EXPECT_EQ(capture.texts(), (std::vector<std::string>{
                                   "[Shutdown] Killing whisper-cli PID " + std::to_string(pid) + " (session: a-session)",
                                   "[Shutdown] Killing whisper-cli PID exited (session: b-session)",
                               }));
    EXPECT_TRUE(state.children.empty());
    auto status = running->child->try_wait();
    ASSERT_TRUE(status) << "the child was not waited for";
    EXPECT_EQ(status->kind, platform::ExitStatus::Kind::Signaled);
}

TEST(Shutdown, TheApplicationsStepsReachItsStates)
{
    app::Application application(std::vector<app::CommandSpec>{});
    auto wav = std::make_shared<wav_export::WavExportState>();
    auto manager = std::make_shared<pipeline::PipelineManagerState>();
    auto summarization_state = std::make_shared<summarization::SummarizationState>();
    auto transcription_state = transcription::transcription_state_new();
    application.manage("SummarizationState", summarization_state);
    application.manage("TranscriptionState", transcription_state);
    application.manage("PipelineManagerState", manager);
    application.manage("WavExportState", wav);

    wav->slot.state = wav_export::WavExportSlot::State::Reserved;
    wav->slot.export_id = 7;
    auto run = pipeline::pipeline_manager_begin_run(*manager, "s1", pipeline::ProcessingPriority::Background);
    ASSERT_TRUE(run);
    auto server = std::make_shared<FakeServer>();
    summarization_state->server = server;
    auto slot = std::make_shared<transcription::WhisperSlot>();
    slot->child = spawn_sleep();
    transcription_state->children["s1"] = slot;

    app::ShutdownSteps steps = app::shutdown_steps_for(application);
    std::vector<std::chrono::milliseconds> pauses;
    steps.sleep = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
    diag::Capture capture;
    app::on_run_event(app::RunEvent::Exit, steps);

    EXPECT_EQ(wav->slot.state, wav_export::WavExportSlot::State::Idle);
    EXPECT_TRUE(capture.contains("[WavExport] Lopende export afgebroken bij afsluiten"));
    EXPECT_TRUE(run->stop_requested());
    EXPECT_TRUE(capture.contains("[Shutdown] Pipeline cancel token triggered"));
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{500ms});
    EXPECT_EQ(server->stops, 1);
    EXPECT_TRUE(transcription_state->children.empty());
    EXPECT_TRUE(slot->child->try_wait());
    EXPECT_TRUE(capture.contains("[Shutdown] Sidecar cleanup complete"));
}
