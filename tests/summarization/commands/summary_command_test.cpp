// generate_summary's run around a stand-in engine: cleaning, lines, the
// pipeline-log record, the lock wait and its cancellation, the engine cache,
// the retry after a retired engine, and the stop on every path.
#include "summarization/commands/summary_command.h"

#include "common/diag.h"
#include "pipeline_log/pipeline_log_state.h"
#include "run_fixtures.h"
#include "summarization/commands/server_commands.h"
#include "summarization/commands/server_prep.h"
#include "transcription/commands/transcription_state.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

using namespace scribolant;
using namespace scribolant::summarization;
using namespace scribolant::summarization::testing;
using model_manifest::ModelSelection;

namespace {

struct Fixture {
    std::shared_ptr<SummarizationState> state = std::make_shared<SummarizationState>();
    pipeline_log::PipelineLogState log;
    transcription::TranscriptionState transcription;
    Machine machine;
    std::atomic<int> selections{0};
    std::atomic<int> engines_made{0};
    std::vector<Result<MeetingSummary, SummarizationError>> answers;  // one per summarize call, in order
    std::atomic<std::size_t> calls{0};
    std::mutex events_mutex;
    std::vector<std::string> fallback_events;
    std::size_t events_seen()
    {
        std::lock_guard lock(events_mutex);
        return fallback_events.size();
    }

    // The default answer takes the next entry of answers and repeats the last one when they run
    // out: with two answers, calls 0, 1 and 2 get entries 0, 1 and 1. With answers left empty,
    // at() throws, so a test fills answers or replaces this function before its run.
    RunAnswer run_answer = [this](const SummarizeRequest&, std::stop_token stop) -> Result<MeetingSummary, SummarizationError> {
        // Checked before the counter moves, so a call that was already cancelled uses up no answer
        // and does not show in calls.
        if (stop.stop_requested())
            return Err(SummarizationError::user_cancelled());
        const std::size_t i = calls++;
        return answers.at(std::min(i, answers.size() - 1));
    };

    // Each call builds a fresh context, so a test can replace one service without touching the
    // next context. The counters, machine, log and events behind it stay shared through the
    // fixture.
    SummaryCommandContext context()
    {
        SummaryCommandContext c;
        c.services.runtime = machine_runtime(machine);
        c.services.manifest = &model_manifest::load_builtin_manifest();
        c.services.select_model = [this]() -> Result<ModelSelection, std::string> {
            ++selections;
            // The log record test reads these values back: the reason as selection_reason, -1 as
            // ngl and 8192 as ctx_size. Change them together with its expectations.
            return ModelSelection{"qwen3-4b-instruct", "q8_0", "no_gpu_ram_16GB", std::nullopt, -1, 8192, false};
        };
        c.services.resolve_model_path = [](const std::string&) -> Result<std::string, std::string> {
            return std::string("/m/qwen3-4b.gguf");
        };
        c.services.create_engine = [this](const SummarizationConfig& config,
                                          SharedHandle server) -> Result<SharedEngine, SummarizationError> {
            // Counted per creation, which is how the cache tests tell a reused engine from a new
            // one.
            ++engines_made;
            return SharedEngine(std::make_shared<NamedEngine>(config, std::move(server), run_answer));
        };
        c.gate_code = [] { return std::string("no_gpu"); };
        c.gpu_vram_mb = [] { return std::uint64_t(6144); };
        // Above the 8 GB limit, so runs skip the low-memory pause unless a test lowers it.
        c.installed_ram_gb = 16;
        c.cpu_fallback_event = [this](bool fell_back, const std::string& session) {
            std::lock_guard lock(events_mutex);
            // Reports of no fallback are dropped, so the list holds one session id per positive
            // report, in order of arrival.
            if (fell_back)
                fallback_events.push_back(session);
        };
        c.transcription = &transcription;
        c.pipeline_log = &log;
        // The waits shrink to milliseconds to keep the tests quick: 30 ms polled at 5 ms gives up
        // after about six looks. The log lines keep their wording, so tests still expect "30s
        // timeout" and "waiting 3s".
        c.whisper_limit = std::chrono::milliseconds(30);
        c.whisper_poll = std::chrono::milliseconds(5);
        c.low_ram_pause = std::chrono::milliseconds(1);
        c.notice_poll = std::chrono::milliseconds(5);
        return c;
    }
};

// Minutes as the engine returns them, before cleaning. Date and attendees differ on purpose from
// those in request_for, so a test can see whether the request or the model supplied the final
// value.
MeetingSummary model_minutes()
{
    MeetingSummary minutes;
    minutes.metadata.datum = "wat het model schreef";
    minutes.metadata.aanwezigen = {"Model Naam"};
    minutes.summary = "We bespraken de begroting.";
    minutes.decisions = {"De begroting is goedgekeurd."};
    // The lower-case owner must come back as "Jan", the spelling used in the request.
    minutes.action_items = {RawActionItem{"Offerte sturen", std::string("jan"), std::nullopt, std::nullopt}};
    return minutes;
}

// A request with untidy input: padded names, an empty name and a padded date. Cleaning should turn
// the three names into Jan and Piet and the date into "12 maart 2026".
SummaryRequest request_for(std::string session)
{
    SummaryRequest request;
    request.session_id = std::move(session);
    request.transcript = {TranscriptSegment{"1", 0, 3, "Jan stuurt de offerte.", std::string("Jan")}};
    request.config.engine_type = "qwen3-4b";
    request.speaker_names = std::vector<std::string>{"  Jan ", "", "Piet"};
    request.recording_date = std::string(" 12 maart 2026 ");
    return request;
}

} // namespace

TEST(GenerateSummary, CleanedMinutesStoppedServerAndTheLogRecord)
{
    Fixture f;
    f.answers = {model_minutes()};
    diag::Capture capture;
    auto minutes = generate_summary(f.state, f.context(), request_for("s1"));
    ASSERT_TRUE(minutes) << minutes.error();
    EXPECT_EQ(minutes->metadata.aanwezigen, (std::vector<std::string>{"Jan", "Piet"}));
    EXPECT_EQ(minutes->metadata.datum, "12 maart 2026");
    ASSERT_EQ(minutes->action_items.size(), 1u);
    EXPECT_EQ(minutes->action_items[0].owner, "Jan");

    // Three names went in, but the empty one is not counted.
    EXPECT_TRUE(capture.contains("[Command]   Speaker names: 2"));
    // The log shows the date as it was received: the second space after the colon and the one at
    // the end belong to the value. The minutes above hold the trimmed form.
    EXPECT_TRUE(capture.contains("[Command]   Recording date:  12 maart 2026 "));
    EXPECT_TRUE(capture.contains("[Command] whisper-cli not active — memory available for llama-server"));
    EXPECT_TRUE(capture.contains("[SummarizationState] Server na de taak: gestopt"));
    EXPECT_TRUE(capture.contains("[Command]   Creating new engine (key: qwen3-4b-instruct:/m/qwen3-4b.gguf:"));
    EXPECT_TRUE(capture.contains("[Command]   Engine ID: instruct"));
    EXPECT_TRUE(capture.contains("[Command] Eigenaar: onderwerp="));
    EXPECT_TRUE(capture.contains("[Command]   Aanwezigen: 2"));
    EXPECT_FALSE(capture.contains("Low RAM"));

    EXPECT_FALSE(f.state->server);
    EXPECT_FALSE(f.state->run_lock.held());
    EXPECT_EQ(f.state->tokens.size(), 0u);
    EXPECT_TRUE(f.state->engine_cache.engines.empty());  // emptied by the stop

    // at() throws when the run left no record for this session, which fails the test here instead
    // of comparing against an empty entry.
    const pipeline_log::PipelineLogEntry& entry = f.log.entries.at("s1");
    EXPECT_EQ(entry.whisper_process_alive_at_summary_start, false);
    EXPECT_EQ(entry.system_available_ram_mb_at_summary_start, 64000u);
    EXPECT_EQ(entry.summary_model, "qwen3-4b-instruct");
    EXPECT_EQ(entry.selection_reason, "no_gpu_ram_16GB");
    EXPECT_EQ(entry.ngl, -1);
    EXPECT_EQ(entry.ctx_size, 8192u);
    EXPECT_EQ(entry.vram_mb, 6144u);
    // These values vary with the run, so the test asks that they are set and leaves the numbers
    // open.
    EXPECT_TRUE(entry.ctx_task && entry.task_mode && entry.largest_call_tokens_est && entry.slot_wait_ms);
    EXPECT_EQ(entry.server_after_task, "stopped");
    EXPECT_TRUE(entry.ctx_fallback_status);
    EXPECT_TRUE(entry.summary_duration_s);
    EXPECT_TRUE(entry.deadline_eindcontrole);
    EXPECT_TRUE(entry.llama_server_notes);
}

TEST(GenerateSummary, NoSpeakersNoDateAndTheLowRamPause)
{
    // The two sides of the limit: 8 GB still counts as low and must log the pause, 9 GB must not.
    // A fresh fixture for each value keeps the runs independent.
    for (std::uint64_t gb : {8u, 9u}) {
        Fixture f;
        f.answers = {model_minutes()};
        auto context = f.context();
        context.installed_ram_gb = gb;
        SummaryRequest request = request_for("s1");
        request.speaker_names.reset();
        request.recording_date.reset();
        diag::Capture capture;
        auto minutes = generate_summary(f.state, context, request);
        ASSERT_TRUE(minutes);
        // Without names or a date in the request the fields end up empty. The model's own "Model
        // Naam" and date text must not slip through.
        EXPECT_TRUE(minutes->metadata.aanwezigen.empty());
        EXPECT_EQ(minutes->metadata.datum, "");
        EXPECT_EQ(capture.contains("[Command] Low RAM (8GB <= 8GB): waiting 3s for OS swap cleanup before llama-server "
                                   "start"),
                  gb == 8);
    }
}

TEST(GenerateSummary, WarnsAboutAWhisperChildThatDoesNotEnd)
{
    Fixture f;
    f.answers = {model_minutes()};
    // A slot without a process still counts as active and is logged as "no-process". Nothing
    // removes it during the test, so the run uses its whole waiting limit and must then go on and
    // succeed.
    f.transcription.children["other"] = std::make_shared<transcription::WhisperSlot>();
    diag::Capture capture;
    ASSERT_TRUE(generate_summary(f.state, f.context(), request_for("s1")));
    EXPECT_TRUE(capture.contains("[Command] WARNING: whisper-cli still active for session: other (PID: no-process)"));
    EXPECT_TRUE(capture.contains("[Command] WARNING: 1 whisper-cli process(es) still active when starting summarization"));
    EXPECT_TRUE(capture.contains("[Command] WARNING: whisper-cli still running after 30s timeout — proceeding anyway"));
    EXPECT_TRUE(capture.contains("[Command] Memory at summary start: whisper_alive=true"));
}

TEST(GenerateSummary, ARetiredEngineIsRetriedOnceWithAFreshSelection)
{
    const auto retired = SummarizationError::engine_retired("x");
    {
        Fixture f;
        // The first call reports a retired engine and the second succeeds. Two selections for two
        // calls show that the retry starts again from choosing the model instead of just asking
        // the engine once more.
        f.answers = {Err(retired), model_minutes()};
        diag::Capture capture;
        ASSERT_TRUE(generate_summary(f.state, f.context(), request_for("s1")));
        EXPECT_EQ(f.selections, 2);
        EXPECT_EQ(f.calls, 2u);
    }
    Fixture f;
    // Both attempts fail. A third attempt would get the repeated last answer and push calls to 3,
    // so the count of 2 below proves that the run gives up after one retry.
    f.answers = {Err(retired), Err(retired)};
    diag::Capture capture;
    auto minutes = generate_summary(f.state, f.context(), request_for("s1"));
    ASSERT_FALSE(minutes);
    EXPECT_EQ(minutes.error(), retired.display());
    EXPECT_EQ(f.calls, 2u);
    int retries = 0;
    // Counts exact matches, because contains() could not tell one retry line from two.
    for (const auto& text : capture.texts())
        retries += text == "[Command] WP-CF: engine-instantie geretireerd tijdens summarization — VERSE modelselectie + "
                           "herwerf";
    EXPECT_EQ(retries, 1);
    EXPECT_TRUE(capture.contains("[Command] Summary failed after "));
    EXPECT_FALSE(f.state->run_lock.held());
    EXPECT_FALSE(f.state->server);
}

TEST(GenerateSummary, ASecondCallWaitsForTheLockAndIsCancelledThere)
{
    Fixture f;
    f.answers = {model_minutes()};
    // Held until the test ends, so the run below can finish only through its cancellation. The
    // empty stop token means this acquire itself cannot be cancelled.
    auto first = acquire_run_lock_or_cancel(*f.state, {});  // another run holds the lock
    ASSERT_TRUE(first);
    diag::Capture capture;
    auto waiting = std::async(std::launch::async, [&] { return generate_summary(f.state, f.context(), request_for("s2")); });
    // The token shows that the run is registered. Cancelling earlier would find no job, and the
    // run would then wait for a lock that is never released.
    while (f.state->tokens.size() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel_summary(*f.state, "s2");
    auto result = waiting.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "User cancelled");
    // The token is removed even though the run never got the lock.
    EXPECT_EQ(f.state->tokens.size(), 0u);
    EXPECT_FALSE(f.state->server);  // never touched
    EXPECT_EQ(f.engines_made, 0);
}

TEST(GenerateSummary, TheFirstRunCompletesWhileTheCancelledSecondNeverStarts)
{
    Fixture f;
    std::atomic<bool> running{false};
    std::atomic<bool> finish{false};
    // The engine ignores its stop token and holds the first run in the middle of its work until
    // finish is set. Both flags are declared before the futures, whose destructors wait for their
    // threads, so the references stay valid.
    f.run_answer = [&](const SummarizeRequest&, std::stop_token) -> Result<MeetingSummary, SummarizationError> {
        running = true;
        while (!finish)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return model_minutes();
    };
    diag::Capture capture;
    auto first = std::async(std::launch::async, [&] { return generate_summary(f.state, f.context(), request_for("s1")); });
    // Once the engine is running, the first run has the lock and the second must queue behind it.
    while (!running)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto second = std::async(std::launch::async, [&] { return generate_summary(f.state, f.context(), request_for("s2")); });
    // Looks for s2 by name, since s1 has a token of its own and the size alone would prove
    // nothing.
    while (!f.state->tokens.find("s2"))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    cancel_summary(*f.state, "s2");
    // Collected before finish is set: the cancelled run has to return while the first still holds
    // the lock. Setting finish earlier would let the second run get the lock.
    EXPECT_EQ(second.get().error(), "User cancelled");
    finish = true;
    auto minutes = first.get();
    ASSERT_TRUE(minutes) << minutes.error();
    EXPECT_EQ(f.engines_made, 1);
    EXPECT_FALSE(f.state->run_lock.held());
}

TEST(GenerateSummary, EnginesAreReusedOnlyWithoutAServer)
{
    {
        Fixture f;
        f.machine.layout_ok = false;  // the one-shot program path: no server to stop
        f.answers = {model_minutes()};
        diag::Capture capture;
        ASSERT_TRUE(generate_summary(f.state, f.context(), request_for("s1")));
        // With no server stop to empty the cache, the second run finds the engine of the first and
        // the count stays at 1.
        ASSERT_TRUE(generate_summary(f.state, f.context(), request_for("s1")));
        EXPECT_EQ(f.engines_made, 1);
        EXPECT_TRUE(capture.contains("[Command]   Using cached engine (key: qwen3-4b-instruct:/m/qwen3-4b.gguf:"));
        EXPECT_EQ(f.log.entries.at("s1").server_after_task, "none");
    }
    // The same two runs with a server: the stop after the first empties the cache, so the second
    // must create its own engine and the count reaches 2.
    Fixture f;
    f.answers = {model_minutes()};
    diag::Capture capture;
    ASSERT_TRUE(generate_summary(f.state, f.context(), request_for("s1")));
    ASSERT_TRUE(generate_summary(f.state, f.context(), request_for("s1")));
    EXPECT_EQ(f.engines_made, 2);
}

TEST(GenerateSummary, AFailedEngineCreationStillStopsAndReleases)
{
    Fixture f;
    auto context = f.context();
    // Replaces the counting version in this context only. The server has been prepared by the time
    // this fails, so the run still has something to stop.
    context.services.create_engine = [](const SummarizationConfig&, SharedHandle) -> Result<SharedEngine, SummarizationError> {
        return Err(SummarizationError::model_not_found("/m/qwen3-4b.gguf"));
    };
    // Left over as if from an earlier run, to show that a failing run clears the notes too.
    f.state->notes->texts = {"old note"};
    diag::Capture capture;
    auto result = generate_summary(f.state, context, request_for("s1"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Model not found at path: /m/qwen3-4b.gguf");
    EXPECT_FALSE(f.state->run_lock.held());
    EXPECT_FALSE(f.state->server);
    EXPECT_EQ(f.state->tokens.size(), 0u);
    EXPECT_TRUE(f.state->notes->texts.empty());
    const auto& entry = f.log.entries.at("s1");
    EXPECT_EQ(entry.server_after_task, "stopped");
    // The stop is recorded on failure, but the model is not, because no engine came into being.
    EXPECT_FALSE(entry.summary_model);
}

TEST(GenerateSummary, FailuresBeforeTheLockLeaveNothingHeld)
{
    Fixture f;
    auto context = f.context();
    // The model path cannot be resolved, so the run ends before any engine is created.
    context.services.resolve_model_path = [](const std::string&) -> Result<std::string, std::string> {
        return Err(std::string("LLM model niet gevonden."));
    };
    diag::Capture capture;
    auto result = generate_summary(f.state, context, request_for("s1"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "LLM model niet gevonden.");
    // The memory reading is already in the record, so it is taken before the model path is
    // resolved.
    EXPECT_TRUE(f.log.entries.at("s1").system_available_ram_mb_at_summary_start);
    EXPECT_EQ(f.state->tokens.size(), 0u);

    // A fresh context brings back the working path lookup, so the next error can come only from
    // the selection.
    context = f.context();
    context.services.select_model = []() -> Result<ModelSelection, std::string> { return Err(std::string("keuze mislukt")); };
    EXPECT_EQ(generate_summary(f.state, context, request_for("s1")).error(), "keuze mislukt");
}

TEST(GenerateSummary, TheCpuFallbackNoticeReachesThePageWhileTheRunGoes)
{
    Fixture f;
    // The engine raises the fallback flag and then refuses to finish until the event has arrived.
    // If the notice were sent only after the run, this would hang instead of passing.
    f.run_answer = [&](const SummarizeRequest&, std::stop_token) -> Result<MeetingSummary, SummarizationError> {
        f.state->cpu_fallback->store(true);
        while (f.events_seen() == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return model_minutes();
    };
    auto context = f.context();
    diag::Capture capture;
    ASSERT_TRUE(generate_summary(f.state, context, request_for("s1")));
    // The notice during the run, and the closing report after it.
    EXPECT_EQ(f.fallback_events, (std::vector<std::string>{"s1", "s1"}));
}
