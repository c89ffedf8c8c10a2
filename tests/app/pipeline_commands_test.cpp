/*
 * Drives the commands that start, continue and clear the background pipeline, and checks their
 * answers, the claim on the pipeline and the error event of a failed run. The fixture joins
 * states, an event sink and a task launcher to one router: a command answers through its reply
 * callback, while the run it starts goes on in a thread of its own and reports through the sink.
 * Those threads and the events seen share one mutex, so tests call join_runs before they read what
 * a run left behind. Commands behind the authentication gate need sign_in first. The last test
 * uses the application's own launcher instead.
 */
#include "app/bindings.h"
#include "app/event_sink.h"
#include "app/router.h"
#include "app/startup.h"
#include "app/task_launcher.h"
#include "auth/auth_state.h"
#include "common/diag.h"
#include "diarization/commands/diarization_state.h"
#include "pipeline/manager/checkpoint_store.h"
#include "pipeline/manager/manager_state.h"
#include "pipeline_log/pipeline_log_state.h"
#include "summarization/commands/summarization_state.h"
#include "support/sandbox.h"
#include "transcription/commands/transcription_state.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace scribolant::app;
namespace json = scribolant::json;
namespace pipeline = scribolant::pipeline;

namespace {

// Stands in for the application around the router, with the launcher and the event listener under
// the test's control.
struct Fixture {
    StateRegistry states;
    EventSink events;
    std::shared_ptr<pipeline::PipelineManagerState> manager = std::make_shared<pipeline::PipelineManagerState>();
    std::mutex mutex;
    std::vector<std::jthread> tasks;
    std::vector<std::pair<std::string, std::string>> seen;  // name, compact payload
    // Members are built in the order they are declared, so states and events must stand above the
    // router that takes them. The registry is still empty at this point; the constructor body
    // fills it before the first call.
    Router router{states, events, bound_command_table()};

    Fixture()
    {
        // Set before the states are made, so that whatever reads these variables from here on gets
        // fresh folders. The final 1 replaces the value that an earlier fixture in the same
        // process left.
        setenv("XDG_CONFIG_HOME", scribolant::testing::make_temp_dir("config").c_str(), 1);
        setenv("XDG_DATA_HOME", scribolant::testing::make_temp_dir("data").c_str(), 1);
        auto env = scribolant::auth::AuthEnvironment::system();
        // Lowers the cost of password hashing, which each test that signs in would otherwise pay
        // in full.
        env.password_cost = 4;
        states.add(std::make_shared<scribolant::auth::AuthState>(env));
        states.add(manager);
        states.add(std::make_shared<scribolant::pipeline_log::PipelineLogState>());
        states.add(scribolant::transcription::transcription_state_new());
        states.add(std::make_shared<scribolant::diarization::DiarizationState>());
        states.add(std::make_shared<scribolant::summarization::SummarizationState>());
        // Each run gets a jthread, which passes its own stop token to the task. The lock is needed
        // because a command may launch a task from another thread than the one that swaps the list
        // in join_runs.
        states.add(std::make_shared<TaskLauncher>(TaskLauncher{[this](std::function<void(std::stop_token)> task) {
            std::lock_guard lock(mutex);
            tasks.emplace_back(std::move(task));
        }}));
        // Payloads are kept as compact text, so a test can compare a whole event at once, key
        // order included.
        events.subscribe([this](const std::string& name, const json::Value& payload) {
            std::lock_guard lock(mutex);
            seen.emplace_back(name, json::write(payload, json::Style::Compact));
        });
    }

    // Blocks until the reply is there, so an asynchronous command reads like a plain function call
    // in the tests. A run that the command started may still be going on when this returns.
    Reply call(const std::string& name, const std::string& payload = "{}")
    {
        std::promise<Reply> got;
        auto future = got.get_future();
        EXPECT_TRUE(router.dispatch(Call{name, json::parse(payload).value(), {}}, [&](Reply r) { got.set_value(r); }));
        return future.get();
    }

    void sign_in()
    {
        // Registering also opens the gate: no separate login follows, and the commands after it
        // are no longer refused.
        ASSERT_EQ(call("register_user", R"({"email":"a@b.nl","password":"lang genoeg 1"})").kind, Reply::Kind::Json);
    }

    // Waits for every run task started so far.
    void join_runs()
    {
        // The threads are moved out under the lock but joined without it. A run that is about to
        // end emits an event, and the listener takes the same mutex, so joining with the lock held
        // would deadlock.
        std::vector<std::jthread> done;
        {
            std::lock_guard lock(mutex);
            done.swap(tasks);
        }
        // Destroying a jthread requests a stop and then joins it, so a run may see its token set
        // while this waits.
        done.clear();
    }
};

// Text answers, refusals included, arrive as JSON strings, so an expected sentence needs the same
// quotes and escapes.
std::string quoted(const std::string& text) { return json::write(json::Value(text), json::Style::Compact); }

// The start and the continue command refuse with this same sentence.
const std::string busy =
    "Er wordt al een vergadering verwerkt. U kunt notulen genereren zodra de huidige verwerking is afgerond.";

TEST(PipelineCommands, StartArgumentsAreDecodedBeforeTheGate)
{
    // Nobody signs in here. An answer about an argument therefore proves that decoding comes
    // before the authentication check.
    Fixture f;
    const std::string cmd = "start_background_pipeline";
    auto invalid = [&](const std::string& key, const std::string& detail) {
        return quoted("invalid args `" + key + "` for command `" + cmd + "`: " + detail);
    };
    struct Case {
        std::string payload;
        std::string answer;
    };
    // The wording separates a wrong kind from a wrong range: -5 is an integer but no u32, so it is
    // an invalid value, while 12.5 is an invalid type. In the last row a null priority counts as
    // not given.
    const std::vector<Case> cases = {
        {R"({})", invalid("sessionId", "command start_background_pipeline missing required key sessionId")},
        {R"({"sessionId":5})", invalid("sessionId", "invalid type: integer `5`, expected a string")},
        {R"({"sessionId":"s","bl6CompletionPct":-5})",
         invalid("bl6CompletionPct", "invalid value: integer `-5`, expected u32")},
        {R"({"sessionId":"s","bl6CompletionPct":12.5})",
         invalid("bl6CompletionPct", "invalid type: floating point `12.5`, expected u32")},
        {R"({"sessionId":"s","wavData":[1,256]})", invalid("wavData", "invalid value: integer `256`, expected u8")},
        {R"({"sessionId":"s","summarySections":{"summary":1}})",
         invalid("summarySections", "invalid type: integer `1`, expected a boolean")},
        {R"({"sessionId":"s","existingSegments":[{"id":"a"}]})",
         invalid("existingSegments", "missing field `start`")},
        // Arguments fine: the gate speaks.
        {R"({"sessionId":"s","priority":null,"whisperOffsetMs":0})",
         quoted("Niet geauthenticeerd — ontgrendel de app eerst")},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.call(cmd, c.payload).body, c.answer) << c.payload;
    // A refused start must not leave a claim behind.
    EXPECT_FALSE(pipeline::pipeline_manager_active_session(*f.manager).has_value());
}

TEST(PipelineCommands, StartClaimsAnswersAtOnceAndTheRunReportsBadInput)
{
    Fixture f;
    f.sign_in();
    struct Case {
        std::string priority;
        pipeline::ProcessingPriority stored;
    };
    // The spelling must match exactly: "Foreground" with a capital is not an error but falls back
    // to Background, just as a missing priority does.
    for (const Case& c : std::vector<Case>{{R"(,"priority":"foreground")", pipeline::ProcessingPriority::Foreground},
                                           {R"(,"priority":"Foreground")", pipeline::ProcessingPriority::Background},
                                           {"", pipeline::ProcessingPriority::Background}}) {
        // The start succeeds although the run is bound to fail for lack of audio. That failure
        // comes later, as an event.
        EXPECT_EQ(f.call("start_background_pipeline", R"({"sessionId":"s1")" + c.priority + "}").body, "null");
        // The next round needs the pipeline free again; without this wait it could be refused as
        // busy.
        f.join_runs();
        // The priority can still be read after the run has ended, unlike the active session, which
        // is cleared.
        EXPECT_EQ(pipeline::pipeline_manager_priority(*f.manager), c.stored) << c.priority;
    }
    // Only the session id: the run itself reports the missing input.
    std::lock_guard lock(f.mutex);
    // Three starts give three events, one for each run.
    ASSERT_EQ(f.seen.size(), 3u);
    EXPECT_EQ(f.seen[0].first, "pipeline:error");
    EXPECT_EQ(f.seen[0].second,
              R"({"session_id":"s1","error":"Geen WAV-data: wav_path en wav_data zijn beide leeg","stage":"transcribing"})");
    EXPECT_FALSE(pipeline::pipeline_manager_active_session(*f.manager).has_value());
}

TEST(PipelineCommands, BusyPipelineRefusesEveryStart)
{
    Fixture f;
    f.sign_in();
    // The claim is made directly at the manager, with no thread behind it, so it cannot end while
    // the two starts are tried.
    ASSERT_TRUE(pipeline::pipeline_manager_begin_run(*f.manager, "running", pipeline::ProcessingPriority::Foreground));
    // Even the session that is already running is refused; a second start for it is not treated as
    // a harmless repeat.
    for (std::string id : {"running", "other"})
        EXPECT_EQ(f.call("start_background_pipeline", R"({"sessionId":")" + id + R"("})").body, quoted(busy));
    // Neither start names a priority, which would have stored Background. Foreground shows that a
    // refusal writes nothing.
    EXPECT_EQ(pipeline::pipeline_manager_priority(*f.manager), pipeline::ProcessingPriority::Foreground);
    EXPECT_EQ(pipeline::pipeline_manager_active_session(*f.manager), std::optional<std::string>("running"));
}

// The continue command's refusals come in their order, each leaving the
// manager as it was.
TEST(PipelineCommands, ContinueRefusalsInTheirOrder)
{
    Fixture f;
    const std::string cmd = "continue_pipeline_summarization";
    const std::string seg = R"([{"id":"seg-0","start":0.0,"end":1.0,"text":"Hoi.","speaker":"A"}])";
    // A missing key is reported before the gate speaks, whereas the empty list in the next call
    // decodes well and so meets the gate.
    EXPECT_EQ(f.call(cmd, R"({"sessionId":"c1"})").body,
              quoted("invalid args `existingSegments` for command `continue_pipeline_summarization`: command "
                     "continue_pipeline_summarization missing required key existingSegments"));
    EXPECT_EQ(f.call(cmd, R"({"sessionId":"c1","existingSegments":[]})").body,
              quoted("Niet geauthenticeerd — ontgrendel de app eerst"));
    f.sign_in();

    // One checkpoint is in a stage that counts as active, the other waits for the user. The first
    // blocks a continue by itself; the second does not.
    pipeline::checkpoint_save("c-active", pipeline::stage::Diarizing{}, pipeline::ProcessingPriority::Background);
    pipeline::checkpoint_save("c-review", pipeline::stage::AwaitingSpeakerReview{},
                              pipeline::ProcessingPriority::Background);
    // The pipeline is held during all the cases, so any row could have been answered with the busy
    // text. A different answer proves that its check comes earlier.
    ASSERT_TRUE(pipeline::pipeline_manager_begin_run(*f.manager, "running", pipeline::ProcessingPriority::Background));
    struct Case {
        std::string payload;
        std::string answer;
    };
    // Each row mends the fault that the row before it was refused for. The first has no segments,
    // a bad stage and an unusable id, yet only the segments are named. After those come the stage,
    // the id, the checkpoint's status and finally the busy pipeline. The session "none-yet" gets
    // that far too, so having no checkpoint is no ground for refusal.
    const std::vector<Case> cases = {
        {R"({"sessionId":"../","existingSegments":[],"resumeStage":"x"})",
         "Notulen genereren vereist transcriptsegmenten met sprekertoewijzingen"},
        {R"({"sessionId":"../","existingSegments":)" + seg + R"(,"resumeStage":"Summarizing"})",
         "Ongeldige resume_stage 'Summarizing': alleen 'summarizing' of 'diarizing' is toegestaan"},
        {R"({"sessionId":"../","existingSegments":)" + seg + "}",
         "Checkpoint laden mislukt: Session ID is empty after sanitization"},
        {R"({"sessionId":"c-active","existingSegments":)" + seg + "}",
         "Pipeline is in actieve status (Diarizing), kan notulen niet starten"},
        {R"({"sessionId":"c-review","existingSegments":)" + seg + R"(,"resumeStage":"diarizing"})", busy},
        {R"({"sessionId":"none-yet","existingSegments":)" + seg + "}", busy},
    };
    for (const Case& c : cases)
        EXPECT_EQ(f.call(cmd, c.payload).body, quoted(c.answer)) << c.payload;
    EXPECT_EQ(pipeline::pipeline_manager_active_session(*f.manager), std::optional<std::string>("running"));
    EXPECT_EQ(pipeline::pipeline_manager_priority(*f.manager), pipeline::ProcessingPriority::Background);

    // Free again: a settled checkpoint lets the continue claim, in the
    // foreground unless asked for exactly "background".
    ASSERT_TRUE(pipeline::pipeline_manager_finish_run(*f.manager, "running"));
    // The fallback is the reverse of the start command's: "Background" with a capital is not
    // recognised, and here that means Foreground.
    EXPECT_EQ(f.call(cmd, R"({"sessionId":"c-review","priority":"Background","existingSegments":)" + seg + "}").body,
              "null");
    f.join_runs();
    EXPECT_EQ(pipeline::pipeline_manager_priority(*f.manager), pipeline::ProcessingPriority::Foreground);
}

TEST(PipelineCommands, ForceClearPassesTheGateAndFreesThePipeline)
{
    Fixture f;
    EXPECT_EQ(f.call("force_clear_pipeline", R"({"sessionId":"x"})").body,
              quoted("Niet geauthenticeerd — ontgrendel de app eerst"));
    f.sign_in();
    // The test keeps the stop handle of the claim, which lets it see below that the clear also
    // asks the run to stop.
    auto stop = pipeline::pipeline_manager_begin_run(*f.manager, "x", pipeline::ProcessingPriority::Background);
    ASSERT_TRUE(stop);
    EXPECT_EQ(f.call("force_clear_pipeline", R"({"sessionId":"x"})").body, "null");
    EXPECT_TRUE(stop->stop_requested());
    // No run exists that could have reacted to the stop, so the clear itself must have released
    // the claim.
    EXPECT_FALSE(pipeline::pipeline_manager_active_session(*f.manager).has_value());
}

} // namespace

// The application itself gives the run its thread: a start through its
// router ends, on that thread, in the run's own error event.
TEST(PipelineCommands, TheApplicationRunsTheTaskOnItsOwnThread)
{
    namespace fs = std::filesystem;
    StartupOptions options;
    const fs::path dir = scribolant::testing::make_temp_dir("startup");
    options.data_dir = dir / "data";
    options.exe_dir = dir / "exe";
    fs::create_directories(options.exe_dir);
    options.system_root = dir / "root";
    // Startup gets a system root of its own with this memory figure in it: 16252928 kB is 15.5
    // GiB, whatever the machine really has.
    scribolant::testing::write_file(options.system_root / "proc" / "meminfo", "MemTotal:       16252928 kB\n");
    scribolant::diag::Capture quiet;
    auto started = start_application(options);
    ASSERT_TRUE(started);
    Application& application = **started;

    std::promise<std::string> closing;
    // Subscribed before the start, since the run may fail before the command's answer has been
    // read. A promise can be set once, which suits the single run of this test.
    application.events().subscribe([&closing](const std::string& name, const json::Value& payload) {
        if (name == "pipeline:error")
            closing.set_value(json::write(payload, json::Style::Compact));
    });
    auto call = [&](const std::string& name, const std::string& payload) {
        std::promise<Reply> got;
        auto future = got.get_future();
        application.router().dispatch(Call{name, json::parse(payload).value(), {}},
                                      [&](Reply r) { got.set_value(r); });
        return future.get();
    };
    ASSERT_EQ(call("register_user", R"({"email":"a@b.nl","password":"lang genoeg 1"})").kind, Reply::Kind::Json);
    EXPECT_EQ(call("start_background_pipeline", R"({"sessionId":"app-1"})").body, "null");

    // Taking the future this late loses nothing: a promise that is already set keeps its value.
    auto event = closing.get_future();
    // The limit turns a task that was never run into a failure instead of a test that hangs.
    ASSERT_EQ(event.wait_for(std::chrono::seconds(120)), std::future_status::ready);
    EXPECT_EQ(event.get(),
              R"({"session_id":"app-1","error":"Geen WAV-data: wav_path en wav_data zijn beide leeg","stage":"transcribing"})");
}
