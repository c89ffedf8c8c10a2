/*
 * Runs the pipeline task against scripted stages and checks what it leaves behind: events, claim,
 * checkpoint, power hold, log entry and diagnostic lines. The usual path is a RunState from
 * Harness::claim, passed to run_task_body, after which the recorder is read. The tests on forced
 * clearing also call the clear, stage, emit and close functions directly, so that an old run and
 * its successor can be interleaved in a fixed order. Checkpoints and audio live on disk under the
 * session id, outside the harness, so a new Harness does not reset them.
 */
#include "common/diag.h"
#include "pipeline/manager/force_clear.h"
#include "platform/process.h"
#include "platform/process_probe.h"
#include "run_harness.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <stdexcept>
#include <thread>

namespace scribolant::pipeline {
namespace {

namespace fs = std::filesystem;
using test::Harness;

// The bytes hold no WAV header, which is enough here: the duration is worked out from the size
// alone.
std::vector<std::uint8_t> wav_bytes(std::size_t size, std::uint8_t fill = 7)
{
    return std::vector<std::uint8_t>(size, fill);
}

PipelineRequest request_with_data(std::string session_id, std::optional<std::string> resume_stage = {})
{
    PipelineRequest request;
    request.session_id = std::move(session_id);
    // The first 44 bytes add no time and the other 32000 make exactly one second, the duration the
    // summarizing flow expects in its log entry.
    request.wav_data = wav_bytes(44 + 32000);
    request.resume_stage = std::move(resume_stage);
    // A resumed run skips transcription, so the request has to bring the segments that stage would
    // have given.
    if (request.resume_stage)
        request.existing_segments = std::vector<transcription::TranscriptSegment>{{"seg-0", 0, 1, "Hoi.", "A", false, {}}};
    return request;
}

TEST(PipelineRun, EachFlowReachesItsStagesAndFreesTheClaimWithOnePowerHold)
{
    struct Case {
        std::optional<std::string> resume_stage;
        RunTaskKind kind;
        std::vector<std::string> stages;
        std::string closing_event;
        std::string log_type;
    };
    // A fresh run passes through two stages and stops at the speaker review. A resumed run enters
    // at the named stage and ends with that stage's closing event, so no row goes from diarization
    // straight into the minutes.
    const std::vector<Case> cases = {
        {std::nullopt, RunTaskKind::Background, {"transcribe", "diarize"}, "pipeline:awaiting-speaker-review", "full"},
        {"diarizing", RunTaskKind::Continue, {"diarize"}, "pipeline:awaiting-speaker-review", "full"},
        {"summarizing", RunTaskKind::Continue, {"summarize"}, "pipeline:completed", "summary_only"},
    };
    for (const Case& c : cases) {
        Harness h;
        // The two arguments may be evaluated in either order. Both orders work, because the
        // environment shares the manager and does not copy its state.
        run_task_body(c.kind, h.env(), h.claim(request_with_data("flow-1", c.resume_stage)));
        EXPECT_EQ(h.stages->seen(), c.stages) << c.resume_stage.value_or("fresh");
        EXPECT_EQ(h.event_names_seen(), std::vector<std::string>{c.closing_event});
        EXPECT_FALSE(pipeline_manager_active_session(*h.manager).has_value());
        // One hold spans the whole run, also when it passes through two stages; the zero refcount
        // below shows that it was given back.
        EXPECT_EQ(h.power_backend->holds.load(), 1);
        EXPECT_EQ(h.power->refcount(), 0u);
        const auto entry = pipeline_log::pipeline_log_entry_snapshot(*h.log, "flow-1");
        EXPECT_EQ(entry.log_type, c.log_type);
        EXPECT_EQ(entry.resumed_from_checkpoint, c.resume_stage.has_value());
        EXPECT_EQ(entry.power_source, "ac");
        // With these scripted stages only the resume at summarizing has a duration in its entry:
        // (32044 - 44) / 32000 = 1.0.
        if (c.resume_stage == "summarizing")
            EXPECT_EQ(entry.audio_duration_s, 1.0);
        else
            EXPECT_FALSE(entry.audio_duration_s.has_value());
    }
}

// How the task closes each outcome: the events, the claim, the checkpoint
// the stage saved, the power hold.
TEST(PipelineRun, TheTaskClosesEveryOutcome)
{
    struct Case {
        std::string name;
        std::function<void(test::ScriptedStages&)> script;
        std::vector<std::string> events;
        std::optional<std::pair<std::string, std::string>> error;  // detail, stage
    };
    // Builds a diarization script that saves a checkpoint, sets the stage and then ends as `then`
    // says. The ending is captured by value because the script runs long after this call has
    // returned.
    auto save_and = [](auto then) {
        return [then](RunEnvironment& env, RunState& run) -> Status<PipelineError> {
            // Gives the close something to remove; without it the check for a missing checkpoint
            // would pass even if closing removed nothing.
            checkpoint_save(run.request.session_id, stage::Diarizing{}, ProcessingPriority::Background);
            run_set_stage(env, run, "diarizing");
            return then();
        };
    };
    const std::vector<Case> cases = {
        {"cancelled",
         [&](test::ScriptedStages& s) { s.on_diarize = save_and([] { return Err(PipelineError::cancelled()); }); },
         {"pipeline:cancelled"}, std::nullopt},
        {"stage error",
         [&](test::ScriptedStages& s) {
             s.on_diarize = save_and([] { return Err(PipelineError::diarization("No speech detected in audio")); });
         },
         {"pipeline:error"}, std::pair<std::string, std::string>{"No speech detected in audio", "diarizing"}},
        {"throw in diarization",
         [&](test::ScriptedStages& s) {
             // The return type is spelled out because a lambda that only throws would be deduced
             // as void, which the wrapper cannot return as a Status.
             s.on_diarize = save_and([]() -> Status<PipelineError> { throw std::runtime_error("kapot"); });
         },
         {"pipeline:error"}, std::pair<std::string, std::string>{"Interne fout: kapot", "diarizing"}},
        {"throw before any stage",
         [](test::ScriptedStages& s) {
             // Throws without having set a stage, and the error event is still expected to name
             // transcribing. The text of the exception follows "Interne fout: " unchanged, even
             // when it starts with a similar prefix of its own.
             s.on_transcribe = [](RunEnvironment&, RunState&)
                 -> Result<std::vector<transcription::TranscriptSegment>, PipelineError> {
                 throw std::logic_error("internal error: leeg");
             };
         },
         {"pipeline:error"}, std::pair<std::string, std::string>{"Interne fout: internal error: leeg", "transcribing"}},
    };
    for (const Case& c : cases) {
        Harness h;
        c.script(*h.stages);
        diag::Capture capture;
        run_task_body(RunTaskKind::Background, h.env(), h.claim(request_with_data("close-1")));

        EXPECT_EQ(h.event_names_seen(), c.events) << c.name;
        auto events = h.recorded();
        // Has to be an ASSERT: the lines below index events[0], which does not exist in an empty
        // list.
        ASSERT_EQ(events.size(), 1u) << c.name;
        // Both close while still claimed; a cancellation removes the
        // checkpoint before its event, an error after.
        EXPECT_TRUE(events[0].claimed) << c.name;
        if (c.error) {
            // The event carries the bare detail and the stage as separate values, so the prefix of
            // the display text must not show up here.
            EXPECT_EQ(events[0].payload, error_payload("close-1", c.error->first, c.error->second)) << c.name;
            EXPECT_TRUE(capture.contains("[Pipeline] Pipeline failed for close-1: ")) << c.name;
            // The row that throws in transcription never saved a checkpoint, so it alone has none
            // to show at the moment of its error event.
            EXPECT_EQ(events[0].checkpoint_present, c.name != "throw before any stage") << c.name;
        } else {
            EXPECT_EQ(events[0].payload, session_payload("close-1"));
            EXPECT_TRUE(capture.contains("[Pipeline] Pipeline cancelled for close-1")) << c.name;
            EXPECT_FALSE(events[0].checkpoint_present);
        }
        // Read after the task has returned: whatever the outcome, claim, checkpoint and hold must
        // all be gone, or the next run would meet leftovers.
        EXPECT_FALSE(pipeline_manager_active_session(*h.manager).has_value()) << c.name;
        EXPECT_FALSE(test::has_checkpoint("close-1")) << c.name;
        EXPECT_EQ(h.power->refcount(), 0u) << c.name;
    }
}

TEST(PipelineRun, ContinueTaskUsesItsOwnLines)
{
    Harness h;
    // The run stops in diarization, yet the line expected below speaks of summarization: the
    // wording follows the kind of task and not the stage that was reached.
    h.stages->on_diarize = [](RunEnvironment&, RunState&) -> Status<PipelineError> {
        return Err(PipelineError::cancelled());
    };
    diag::Capture capture;
    run_task_body(RunTaskKind::Continue, h.env(), h.claim(request_with_data("cont-1", "diarizing")));
    EXPECT_TRUE(capture.contains("[Pipeline] Summarization cancelled for cont-1"));
}

// Every bad input ends the run before any stage with one error event of the
// transcription stage, and leaves no checkpoint.
TEST(PipelineRun, InputTable)
{
    const fs::path sessions = test::sessions_dir();
    const fs::path root = sessions.parent_path();
    fs::create_directories(sessions / "s1");
    // As text, this folder's path begins with the path of the sessions folder. A plain prefix
    // comparison would accept it, so the row requires a comparison by whole path components.
    fs::create_directories(root / "sessions2");
    const fs::path outside = testing::make_temp_dir("outside") / "x.wav";
    testing::write_file(outside, "RIFF");
    testing::write_file(root / "x.wav", "RIFF");
    testing::write_file(root / "sessions2" / "a.wav", "RIFF");
    // The link lies inside the session's folder and its target outside. The path is resolved
    // before it is judged, so the target decides.
    fs::create_symlink(outside, sessions / "s1" / "link.wav");

    // The messages name the resolved path, so the expected text is resolved as well; the two would
    // differ where the temporary folder is itself reached through a link.
    auto canonical = [](const fs::path& p) { return fs::canonical(p).string(); };
    struct Case {
        std::string name;
        std::string session_id;
        std::optional<std::string> wav_path;
        bool with_data;
        std::string error;
    };
    // Kept as written, because fs::canonical throws for a file that does not exist; the message
    // repeats the path from the request.
    const std::string missing = (sessions / "s1" / "missing.wav").string();
    // A path that is given but missing is an error even when data came along: the data is no
    // fallback. The id "../" has nothing left after sanitization, so its data has no session
    // folder to go to.
    const std::vector<Case> cases = {
        {"outside", "s1", outside.string(), false, "WAV pad valt buiten verwachte directory: " + canonical(outside)},
        {"dot-dot", "s1", (sessions / ".." / "x.wav").string(), false,
         "WAV pad valt buiten verwachte directory: " + canonical(root / "x.wav")},
        {"sessions2", "s1", (root / "sessions2" / "a.wav").string(), false,
         "WAV pad valt buiten verwachte directory: " + canonical(root / "sessions2" / "a.wav")},
        {"link", "s1", (sessions / "s1" / "link.wav").string(), false,
         "WAV pad valt buiten verwachte directory: " + canonical(outside)},
        {"missing, data given too", "s1", missing, true, "WAV bestand niet gevonden: " + missing},
        {"both absent", "s1", std::nullopt, false, "Geen WAV-data: wav_path en wav_data zijn beide leeg"},
        {"empty safe id", "../", std::nullopt, true, "Session ID is empty after sanitization"},
    };
    for (const Case& c : cases) {
        Harness h;
        PipelineRequest request;
        request.session_id = c.session_id;
        request.wav_path = c.wav_path;
        if (c.with_data)
            request.wav_data = wav_bytes(100);
        // The claim accepts the raw id, even "../"; such a run is refused only once the task
        // prepares its input.
        run_task_body(RunTaskKind::Background, h.env(), h.claim(request));
        EXPECT_TRUE(h.stages->seen().empty()) << c.name;
        auto events = h.recorded();
        ASSERT_EQ(events.size(), 1u) << c.name;
        EXPECT_EQ(events[0].name, "pipeline:error");
        // The payload repeats the session id as it was requested, not its sanitized form.
        EXPECT_EQ(events[0].payload, error_payload(c.session_id, c.error, "transcribing")) << c.name;
        EXPECT_FALSE(test::has_checkpoint(c.session_id)) << c.name;
        EXPECT_FALSE(pipeline_manager_active_session(*h.manager).has_value());
        EXPECT_EQ(h.power->refcount(), 0u);
    }
    // Nothing was read or written outside: the file beside the link is as it was.
    EXPECT_EQ(testing::read_file(outside), "RIFF");
}

TEST(PipelineRun, InputInsideTheSessionsFolderOrAsDataIsUsed)
{
    const fs::path folder = test::sessions_dir() / "in-1";
    fs::create_directories(folder);
    // Sound of 64000 bytes at 32000 a second gives the 2.0 seconds expected below.
    testing::write_file(folder / "audio.wav", std::string(44 + 64000, 'a'));

    Harness by_path;
    fs::path seen;
    double duration = -1;
    by_path.stages->on_transcribe = [&](RunEnvironment&, RunState& run)
        -> Result<std::vector<transcription::TranscriptSegment>, PipelineError> {
        seen = run.audio_path;
        duration = run.audio_duration_s;
        // By now the script has copied what the test wants to see, so it ends the run here and
        // diarization is never entered.
        return Err(PipelineError::transcription("genoeg"));
    };
    PipelineRequest request;
    request.session_id = "in-1";
    request.wav_path = (folder / "audio.wav").string();
    request.wav_data = wav_bytes(10);  // the path decides
    run_task_body(RunTaskKind::Background, by_path.env(), by_path.claim(request));
    EXPECT_EQ(seen, fs::canonical(folder / "audio.wav"));
    EXPECT_EQ(duration, 2.0);
    // The size is unchanged, so the ten bytes of wav_data were not written over the file.
    EXPECT_EQ(testing::read_file(folder / "audio.wav").size(), 44u + 64000u);

    // Without a path the bytes replace the session's audio.wav.
    Harness by_data;
    // The copied script still refers to the same seen and duration, so the checks below read the
    // values of the second run.
    by_data.stages->on_transcribe = by_path.stages->on_transcribe;
    PipelineRequest data_request;
    data_request.session_id = "in-1";
    data_request.wav_data = wav_bytes(44 + 16000, 'b');
    run_task_body(RunTaskKind::Background, by_data.env(), by_data.claim(data_request));
    EXPECT_EQ(seen, folder / "audio.wav");
    EXPECT_EQ(duration, 0.5);
    // The new content is shorter than the old, 16044 bytes against 64044. Comparing the whole file
    // shows that it was replaced and that no tail of the old sound remains.
    EXPECT_EQ(testing::read_file(folder / "audio.wav"), std::string(44 + 16000, 'b'));
}

TEST(PipelineRun, DurationAndPathRendering)
{
    const fs::path dir = testing::make_temp_dir("dur");
    struct Case {
        std::size_t size;
        double seconds;
    };
    // Seconds are (size - 44) / 32000. A file of 44 bytes or fewer gives 0 instead of a negative
    // or wrapped value, and 45 bytes leave a single byte, 1/32000 of a second.
    for (const Case& c : std::vector<Case>{{0, 0.0}, {44, 0.0}, {45, 1.0 / 32000}, {32044, 1.0}}) {
        testing::write_file(dir / "a.wav", std::string(c.size, 'x'));
        EXPECT_EQ(wav_duration_seconds(dir / "a.wav"), c.seconds) << c.size;
    }
    // A file that cannot be found counts as 0 seconds and raises no error.
    EXPECT_EQ(wav_duration_seconds(dir / "absent.wav"), 0.0);
    EXPECT_EQ(debug_optional_path(std::nullopt), "None");
    // Backslashes and quotes inside the value are escaped, so C:\a is printed as C:\\a and the
    // closing quote stays unambiguous.
    EXPECT_EQ(debug_optional_path(std::string(R"(C:\a "b".wav)")), R"(Some("C:\\a \"b\".wav"))");
}

TEST(PipelineRun, CancelledTokenStopsAtTheGateWithTheDiarizationLine)
{
    // A fresh run and a resume at summarizing must log the same gate line, although the second has
    // no diarization ahead of it.
    for (std::optional<std::string> resume : {std::optional<std::string>{}, std::optional<std::string>{"summarizing"}}) {
        Harness h;
        RunState run = h.claim(request_with_data("gate-1", resume));
        // Stopped before the task starts, so the outcome does not depend on timing.
        run.stop.request_stop();
        diag::Capture capture;
        run_task_body(RunTaskKind::Continue, h.env(), std::move(run));
        EXPECT_TRUE(capture.contains("[Pipeline] Cancelled before diarization"));
        EXPECT_FALSE(capture.contains("[Pipeline] Cancelled before summarization"));
        EXPECT_EQ(h.event_names_seen(), std::vector<std::string>{"pipeline:cancelled"});
    }
}

// A run blocked in its transcription stage, with a child in its whisper
// slot: the forced clear does not wait for the run, kills the child, frees
// the pipeline at once and the run later closes with one cancellation.
TEST(PipelineRun, ForceClearTearsDownABlockedRun)
{
    Harness h;
    // The first latch tells the test that the stage has saved its checkpoint and filled its slot;
    // without it the clear could come before there was anything to tear down. The second keeps the
    // stage blocked until the effects of the clear have been checked.
    std::latch entered(1);
    std::latch release(1);
    // Written by the task's thread and read by the test's without a lock. The write comes before
    // entered.count_down() and the read after entered.wait(), which puts them in order.
    std::uint32_t child_pid = 0;
    h.stages->on_transcribe = [&](RunEnvironment& env, RunState& run)
        -> Result<std::vector<transcription::TranscriptSegment>, PipelineError> {
        checkpoint_save(run.request.session_id, stage::Transcribing{}, ProcessingPriority::Background);
        run_set_stage(env, run, "transcribing");
        platform::LaunchOptions sleep;
        sleep.program = "/bin/sleep";
        sleep.args = {"1000"};
        auto child = platform::spawn(sleep);
        if (!child)
            throw std::runtime_error(child.error());
        // Read before the child is moved into the slot, which owns it from then on.
        child_pid = child->pid();
        auto slot = std::make_shared<transcription::WhisperSlot>();
        slot->child = std::move(child).value();
        {
            // The clear looks for the child from another thread, so the map is changed only under
            // its mutex.
            std::lock_guard lock(env.transcription->children_mutex);
            env.transcription->children[run.request.session_id] = slot;
        }
        entered.count_down();
        release.wait();  // deaf to the token until the test lets go
        // The clear stopped this token while the stage was blocked, so the stage leaves here as
        // cancelled once it is released.
        if (run.stop.stop_requested())
            return Err(PipelineError::cancelled());
        return std::vector<transcription::TranscriptSegment>{};
    };
    std::jthread task([&] { run_task_body(RunTaskKind::Background, h.env(), h.claim(request_with_data("fc-1"))); });
    entered.wait();
    ASSERT_TRUE(test::has_checkpoint("fc-1"));

    // A second environment acts as another caller; it reaches the blocked run because both share
    // the same states.
    auto env = h.env();
    diag::Capture capture;
    force_clear_pipeline(env, "fc-1");  // returns while the stage still blocks
    EXPECT_FALSE(pipeline_manager_active_session(*h.manager).has_value());
    EXPECT_FALSE(test::has_checkpoint("fc-1"));
    EXPECT_FALSE(platform::is_process_running(child_pid));
    EXPECT_TRUE(h.transcription->children.empty());
    EXPECT_TRUE(capture.contains("[Pipeline] Killing whisper child for force-cleared session fc-1"));
    EXPECT_TRUE(capture.contains("[Pipeline] Force-cleared pipeline state for session fc-1"));
    // The clear sends no event of its own. The page hears of the cancellation only when the run
    // itself closes.
    EXPECT_TRUE(h.recorded().empty());

    release.count_down();
    task.join();
    // The late run may still send its event because nobody has claimed the pipeline since; the
    // next test shows that it stays silent once a new run has.
    EXPECT_EQ(h.event_names_seen(), std::vector<std::string>{"pipeline:cancelled"});
    EXPECT_FALSE(test::has_checkpoint("fc-1"));
    EXPECT_EQ(h.power->refcount(), 0u);
}

// After a forced clear and a new start of the same meeting, the old run's
// late end leaves the new run alone: its claim, stage and checkpoint stay,
// and the page hears nothing from the old run.
TEST(PipelineRun, AStaleRunLeavesTheRestartedMeetingAlone)
{
    Harness h;
    auto env = h.env();
    // Both runs carry the id "re-1", so the id cannot tell them apart. What differs is what each
    // claim handed out: the generation and the stop token.
    RunState old_run = h.claim(request_with_data("re-1"));
    ASSERT_TRUE(run_set_stage(env, old_run, "transcribing"));
    force_clear_pipeline(env, "re-1");
    EXPECT_TRUE(old_run.stop.stop_requested());

    // Possible while old_run is still alive, because the clear has already freed the pipeline.
    RunState new_run = h.claim(request_with_data("re-1"));
    ASSERT_TRUE(run_set_stage(env, new_run, "diarizing"));
    checkpoint_save("re-1", stage::Diarizing{}, ProcessingPriority::Background);

    // The false result tells the old run that it no longer owns the stage; further down the stage
    // must still read "diarizing".
    EXPECT_FALSE(run_set_stage(env, old_run, "summarizing"));
    EXPECT_FALSE(run_is_current(env, old_run));
    run_emit(env, old_run, event_names::stage_changed, stage_changed_payload("re-1", "summarizing", {}, {}));
    // Both endings are tried because they close differently: a cancellation removes the checkpoint
    // before its event, an error after it. Neither may touch the checkpoint of the new run.
    for (const auto& outcome : {Status<PipelineError>(Err(PipelineError::cancelled())),
                                Status<PipelineError>(Err(PipelineError::transcription("weg")))}) {
        diag::Capture capture;
        close_run(RunTaskKind::Background, env, old_run, outcome);
        EXPECT_TRUE(capture.contains("[Pipeline] Pipeline")) << "the task still prints its line";
    }
    EXPECT_TRUE(h.recorded().empty());
    EXPECT_EQ(pipeline_manager_active_session(*h.manager), std::optional<std::string>("re-1"));
    EXPECT_EQ(*h.manager->stage.lock(), std::optional<std::string>("diarizing"));
    EXPECT_TRUE(test::has_checkpoint("re-1"));
    EXPECT_FALSE(new_run.stop.stop_requested());

    // The current run closes with its event as usual, which shows that the silence above came from
    // the old run being stale and not from the recorder.
    close_run(RunTaskKind::Background, env, new_run, Err(PipelineError::cancelled()));
    EXPECT_EQ(h.event_names_seen(), std::vector<std::string>{"pipeline:cancelled"});
    EXPECT_FALSE(pipeline_manager_active_session(*h.manager).has_value());
}

TEST(PipelineRun, ForceClearOfAnotherMeetingOnlyRemovesItsCheckpoint)
{
    Harness h;
    auto env = h.env();
    RunState running = h.claim(request_with_data("busy-1"));
    ASSERT_TRUE(run_set_stage(env, running, "transcribing"));
    // A meeting waiting for its speaker review has a checkpoint but no claim, so the checkpoint is
    // all that the clear can remove.
    checkpoint_save("gone-1", stage::AwaitingSpeakerReview{}, ProcessingPriority::Background);
    // Stands for a stage token of the running meeting, registered under its own id. Clearing
    // "gone-1" must leave it alone.
    std::stop_source other_stage;
    auto entry = h.diarization->tokens.add("busy-1", other_stage);

    diag::Capture capture;
    force_clear_pipeline(env, "gone-1");
    EXPECT_FALSE(test::has_checkpoint("gone-1"));
    EXPECT_FALSE(running.stop.stop_requested());
    EXPECT_FALSE(other_stage.stop_requested());
    EXPECT_EQ(pipeline_manager_active_session(*h.manager), std::optional<std::string>("busy-1"));
    // That line belongs to a clear that took the pipeline from a run, and here the claim of
    // "busy-1" stays.
    EXPECT_FALSE(capture.contains("Force-cleared"));

    // While nothing runs the meeting's stage tokens are still stopped.
    Harness idle;
    auto idle_env = idle.env();
    // One source for each of the three stage states, all under the same meeting, so a clear that
    // skipped one state would leave its source running.
    std::stop_source whisper, diarize, summary;
    auto a = idle.transcription->tokens.add("m", whisper);
    auto b = idle.diarization->tokens.add("m", diarize);
    auto c = idle.summarization->tokens.add("m", summary);
    force_clear_pipeline(idle_env, "m");
    EXPECT_TRUE(whisper.stop_requested() && diarize.stop_requested() && summary.stop_requested());
    // The clear stops the token but leaves its entry registered.
    EXPECT_EQ(idle.transcription->tokens.size(), 1u);
}

} // namespace
} // namespace scribolant::pipeline
