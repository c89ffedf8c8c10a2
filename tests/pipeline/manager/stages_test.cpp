// The meeting stages over the real whisper-cli stand-in and the stand-in
// speaker model: the run task drives them as the start command does.

#include "common/diag.h"
#include "diarization/commands/diarization_commands.h"
#include "pipeline/manager/diarization_stage.h"
#include "pipeline/manager/force_clear.h"
#include "pipeline/manager/meeting_stages.h"
#include "pipeline/manager/transcription_stage.h"
#include "platform/process_probe.h"
#include "run_harness.h"
#include "support/sandbox.h"
#include "transcription/commands/standin_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

namespace scribolant::pipeline {
namespace {

namespace fs = std::filesystem;
using test::Harness;
using transcription::TranscriptSegment;

// Each segment gets the same id "seg", no speaker and no further data, so a test can tell segments
// apart only by their times and text.
TranscriptSegment segment(double start, double end, std::string text)
{
    return {"seg", start, end, std::move(text), std::nullopt, false, std::nullopt};
}

TEST(PipelineStages, MergeDropsOnlyAnOverlappingRepeatOfTheLastWords)
{
    // The end of the last segment, 600.0 s, is the reference for the start of a new one. The words
    // run on across the segment borders: "notulen van" closes one segment and "vorige week" opens
    // the next, yet together they count as one run of four.
    const std::vector<TranscriptSegment> existing = {
        segment(585.0, 590.0, "Goedemorgen allemaal, welkom hier"),
        segment(590.0, 595.0, "We beginnen met"),
        segment(595.0, 598.0, "de notulen van"),
        segment(598.0, 600.0, "vorige week, en de e-mail"),
    };
    struct Case {
        std::string name;
        double start;
        std::string text;
        bool dropped;
    };
    // Both conditions must hold for a drop. The start must lie before the last end plus 0.1 s:
    // 600.05 < 600.1 passes, 600.20 does not. At least three consecutive words must also be shared
    // with the last three segments: "de notulen" is a run of two and stays. "en de email" also
    // stops at two, because "email" and "e-mail" are different words.
    const std::vector<Case> cases = {
        {"four shared words just inside the tolerance", 600.05, "notulen van vorige week", true},
        {"the same words after the tolerance", 600.20, "notulen van vorige week", false},
        {"only two consecutive words", 599.0, "de notulen en verder", false},
        {"case and end punctuation ignored", 599.5, "Notulen, Van vorige!", true},
        {"a hyphen inside a word counts", 599.5, "en de email", false},
        {"the hyphenated word itself", 599.5, "en de e-mail", true},
        {"words of the third-last segment", 599.5, "we beginnen met", true},
        {"words of the fourth-last segment are out of reach", 599.5, "goedemorgen allemaal welkom", false},
    };
    for (const Case& c : cases) {
        diag::Capture capture;
        // The second new segment shares nothing and starts at 603 s, so it survives in each case.
        // A size of 1 therefore means that the first one alone was dropped, and 2 that nothing
        // was.
        auto appended = merge_whisper_segments(existing, {segment(c.start, c.start + 2, c.text), segment(603, 604, "x")});
        EXPECT_EQ(appended.size(), c.dropped ? 1u : 2u) << c.name;
        // The log line has to agree with the result in both directions: a drop is reported, and a
        // segment that is kept leaves no such message.
        EXPECT_EQ(capture.contains("[Pipeline] Segment dedup: skipping first new segment"), c.dropped) << c.name;
    }
    diag::Capture capture;
    // The message carries the figures behind the decision. The run of 4 is "notulen van vorige
    // week", counted across two existing segments.
    merge_whisper_segments(existing, {segment(600.05, 602, "notulen van vorige week")});
    EXPECT_TRUE(capture.contains("(start=600.050s < last_end=600.000s + 0.1s, shared token run=4)"));
    // With no existing segments there is no last end to compare with, so the new segment is kept.
    // With no new segments the result is empty, whatever came before.
    EXPECT_EQ(merge_whisper_segments({}, {segment(0, 1, "a")}).size(), 1u);
    EXPECT_TRUE(merge_whisper_segments(existing, {}).empty());
}

TEST(PipelineStages, RelayNamesFollowThePercentage)
{
    // The rows sit on both sides of each change of name: 70 and 71, 78 and 79, 89 and 90.
    // Clustering has a single whole percentage, 90, since 89 still belongs to the step before it
    // and 91 to the one after.
    const std::vector<std::pair<std::uint32_t, std::string>> names = {
        {0, "embeddings"},  {35, "embeddings"},  {70, "embeddings"}, {71, "similarity"}, {72, "similarity"},
        {78, "similarity"}, {79, "p-sweep"},     {80, "p-sweep"},    {85, "eigendecomp"}, {86, "eigendecomp"},
        {89, "eigendecomp"}, {90, "clustering"}, {91, "alignment"},  {95, "alignment"},  {100, "alignment"},
    };
    for (const auto& [percent, name] : names)
        EXPECT_EQ(diarization_substage(percent), name) << percent;
}

// What each event saw on disk: the stage of the session's checkpoint then.
struct Seen {
    std::string name;
    json::Value payload;
    // Empty when the session had no checkpoint at that moment, or when loading it failed.
    std::optional<PipelineStage> checkpoint;
};

// Runs the pipeline with replaceable services and records each event it emits. A test changes
// `services` first and then calls env(), which builds the stages from them. The environment's emit
// function points back at this rig, so the rig has to outlive each run that uses it.
struct StageRig {
    Harness h;
    std::shared_ptr<testing::Recorded> recorded = std::make_shared<testing::Recorded>();
    // Built from `recorded`, so it must stay declared after that member: members are initialised
    // in the order of their declaration.
    StageServices services = default_stage_services(testing::standin_context(recorded));
    // Guards `seen`, because a run on another thread can emit while the test reads the events.
    std::mutex mutex;
    std::vector<Seen> seen;

    StageRig()
    {
        // A fixed processor count keeps the thread number passed to the child independent of the
        // machine that runs the tests.
        services.processors = [] { return std::optional<std::uint32_t>(12); };
        services.relay_interval = std::chrono::milliseconds(20);
    }
    // The members still exist while the destructor body runs, so the recorded events can be
    // printed here for a test that failed.
    ~StageRig() { test::print_errors_of_failed_test(events()); }

    RunEnvironment env()
    {
        RunEnvironment e = h.env();
        e.stages = meeting_stages(services);
        // The checkpoint is read inside the emit call, before the run can go on. This lets a test
        // check the order of saving and reporting: a checkpoint saved or removed after the event
        // does not show up in that event's record.
        e.emit = [this](std::string_view name, const json::Value& payload) {
            auto loaded = checkpoint_load(payload.value("session_id", std::string()));
            std::optional<PipelineStage> stage;
            // Two checks for two outcomes: the load itself succeeded, and it found a checkpoint.
            // Only then is there a stage to copy.
            if (loaded && *loaded)
                stage = (*loaded)->stage;
            std::lock_guard lock(mutex);
            seen.push_back({std::string(name), payload, stage});
        };
        return e;
    }

    std::vector<Seen> events()
    {
        // Returns a copy made under the lock, so callers can loop over it while a run is still
        // adding events.
        std::lock_guard lock(mutex);
        return seen;
    }
    std::vector<std::string> names()
    {
        std::vector<std::string> out;
        // Progress events are left out because their number depends on timing. What remains can be
        // compared with a fixed list.
        for (const Seen& s : events())
            if (s.name != "pipeline:diarization-progress")
                out.push_back(s.name);
        return out;
    }
    std::optional<Seen> first(std::string_view name)
    {
        // The loop walks over a temporary copy, so the match is returned by value; a reference to
        // it would dangle once the function ends.
        for (Seen& s : events())
            if (s.name == name)
                return s;
        return std::nullopt;
    }
};

// The committed two-voice fixture as the session's input WAV.
PipelineRequest meeting_request(const std::string& session)
{
    // Tests call this repeatedly with the same session name, and one of them replaces audio.wav.
    // Overwriting puts the fixture back in place each time, where a plain copy would fail on the
    // existing file.
    const fs::path folder = test::sessions_dir() / session;
    fs::create_directories(folder);
    fs::copy_file(testing::source_dir() / "tests/fixtures/diarization/run/meeting.wav", folder / "audio.wav",
                  fs::copy_options::overwrite_existing);
    PipelineRequest request;
    request.session_id = session;
    request.wav_path = (folder / "audio.wav").string();
    request.expected_speakers = 2;
    return request;
}

TEST(PipelineStages, AFreshRunStopsForTheSpeakerReview)
{
    StageRig rig;
    std::vector<std::string> logs;
    rig.services.write_review_log = [&](const std::string& session) { logs.push_back(session); };
    testing::StandinScript script;
    diag::Capture capture;
    // The run takes place on this thread, so once the call returns its events and leftovers can be
    // checked without waiting.
    run_task_body(RunTaskKind::Background, rig.env(), rig.h.claim(meeting_request("fresh-1")));

    EXPECT_EQ(rig.names(),
              (std::vector<std::string>{"pipeline:stage-changed", "pipeline:transcription-complete",
                                        "pipeline:stage-changed", "pipeline:diarization-complete",
                                        "pipeline:awaiting-speaker-review"}));
    // The relay's rising percentages, then the run's own (100, "alignment")
    // right before the result.
    const auto all = rig.events();
    // Percentages may repeat but may not fall, and none may be 0. Starting `last` at 0 leaves the
    // first event bound only by the check for at least 1.
    std::uint32_t last = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i].name != "pipeline:diarization-progress")
            continue;
        const auto progress = all[i].payload["progress"].get<std::uint32_t>();
        EXPECT_GE(progress, 1u);
        EXPECT_GE(progress, last);
        last = progress;
        // The loop uses an index because it has to look one event ahead: the progress right before
        // the result must be the closing 100, with nothing else between the two.
        if (all[i + 1].name == "pipeline:diarization-complete") {
            EXPECT_EQ(all[i].payload.dump(), R"({"session_id":"fresh-1","progress":100,"stage":"alignment"})");
        }
    }
    // Also covers a run without any progress events, in which `last` would still be 0.
    EXPECT_EQ(last, 100u);
    auto stage = rig.first("pipeline:stage-changed");
    ASSERT_TRUE(stage);
    // Comparing the dumped text checks the order of the keys as well as their values. The
    // completion percentage is null because this request does not set one; the test with earlier
    // blocks passes 40 and gets it back.
    EXPECT_EQ(stage->payload.dump(), R"({"session_id":"fresh-1","stage":"transcribing","progress":0,"bl6_completion_pct":null})");
    auto complete = rig.first("pipeline:diarization-complete");
    ASSERT_TRUE(complete);
    EXPECT_GE(complete->payload["num_speakers"].get<std::uint64_t>(), 1u);
    auto review = rig.first("pipeline:awaiting-speaker-review");
    // The checkpoint already says that the run waits for the review when the event goes out, so
    // whoever acts on the event at once finds the matching state on disk.
    ASSERT_TRUE(review && review->checkpoint);
    EXPECT_EQ(review->checkpoint->kind(), PipelineStage::Kind::AwaitingSpeakerReview);
    EXPECT_EQ(logs, std::vector<std::string>{"fresh-1"});
    // A stop for review is the one ending in these tests that leaves its checkpoint behind. The
    // manager still lets go of the session, so the checkpoint alone carries the run from here.
    EXPECT_TRUE(test::has_checkpoint("fresh-1"));
    EXPECT_FALSE(pipeline_manager_active_session(*rig.h.manager).has_value());
    EXPECT_TRUE(capture.contains("[Pipeline] Stopped for speaker review (session fresh-1)"));
    EXPECT_TRUE(capture.contains("[Pipeline] Loading ECAPA pool (first use)"));
    // Nothing of the run stays registered.
    EXPECT_TRUE(rig.h.transcription->children.empty());
    EXPECT_EQ(rig.h.transcription->tokens.size(), 0u);
    EXPECT_EQ(rig.h.diarization->tokens.size(), 0u);
    EXPECT_EQ(rig.h.diarization->in_flight.load(), 0u);
    const auto entry = pipeline_log::pipeline_log_entry_snapshot(*rig.h.log, "fresh-1");
    EXPECT_TRUE(entry.diar_total_s.has_value());
    EXPECT_EQ(entry.whisper_cuda_status, "NotAttempted");
    EXPECT_TRUE(entry.whisper_available_ram_mb_at_start.has_value());
    // The return value confirms that there was a checkpoint to remove, and the removal keeps it
    // from reaching a later test.
    EXPECT_TRUE(checkpoint_remove("fresh-1"));
}

// The diarization lets the audio go while it clusters and reads it again for
// the name check: from the file it opened, not from whatever audio.wav is
// by then. A new hand-off renames another file over it mid-run.
TEST(PipelineStages, TheNameCheckReadsTheAudioTheRunOpened)
{
    StageRig rig;
    testing::StandinScript script;
    const PipelineRequest request = meeting_request("held-1");
    const fs::path audio = *request.wav_path;
    // The run reports progress more than once, but the file is to be swapped a single time, at the
    // first report.
    std::once_flag replaced;
    RunEnvironment env = rig.env();
    // `record` takes a copy of the rig's own emit function before the new one is assigned.
    // Reaching it through env.emit inside the lambda would make the lambda call itself without
    // end.
    env.emit = [&, record = env.emit](std::string_view name, const json::Value& payload) {
        // The first progress comes once the stage has read the file.
        if (name == "pipeline:diarization-progress")
            std::call_once(replaced, [&] {
                // The text goes to a second file that is then renamed over audio.wav. The rename
                // gives the name to a new file and leaves the contents of the opened one alone;
                // writing into audio.wav directly would change the bytes the run still has to
                // read.
                testing::write_file(audio.string() + ".new", "geen WAV meer");
                fs::rename(audio.string() + ".new", audio);
            });
        record(name, payload);
    };
    diag::Capture capture;
    run_task_body(RunTaskKind::Background, env, rig.h.claim(request));

    // Without this check the test could pass for the wrong reason: had no progress event come, the
    // audio would never have been replaced and the run would succeed anyway.
    EXPECT_EQ(testing::read_file(audio), "geen WAV meer") << "the file was not replaced during the run";
    EXPECT_EQ(rig.names().back(), "pipeline:awaiting-speaker-review");
    EXPECT_TRUE(capture.contains("[Pipeline] Stopped for speaker review (session held-1)"));
    EXPECT_TRUE(checkpoint_remove("held-1"));
}

TEST(PipelineStages, BlockTranscriptsJoinAndTheChildGetsOffsetAndThreads)
{
    struct Case {
        ProcessingPriority priority;
        std::uint32_t processors;
        std::string threads;
    };
    // In both rows the child gets half the processors as its threads: 12 gives 6 for a background
    // run, 64 gives 32 for a foreground one.
    for (const Case& c : std::vector<Case>{{ProcessingPriority::Background, 12, "6"},
                                           {ProcessingPriority::Foreground, 64, "32"}}) {
        StageRig rig;
        // Replaces the count of 12 set by the rig. This has to come before env() is called, since
        // the stages are made from the services there.
        rig.services.processors = [&] { return std::optional<std::uint32_t>(c.processors); };
        testing::StandinScript script;
        PipelineRequest request = meeting_request("blocks-1");
        // 600000 ms is 600 s, exactly where the second existing block ends, so the child is asked
        // to start where the earlier transcript stops.
        request.whisper_offset_ms = 600000;
        request.bl6_completion_pct = 40;
        // The blocks overlap by two seconds: the second starts at 298 s while the first runs to
        // 300 s.
        request.existing_segments = std::vector<TranscriptSegment>{segment(0, 300, "eerste blok"),
                                                                   segment(298, 600, "tweede blok")};
        request.bl6_chunk_boundaries = transcription::Bl6Boundaries{{0, 1}, {0, 300000}, 2000};
        run_task_body(RunTaskKind::Background, rig.env(), rig.h.claim(request, c.priority));

        const auto argv = script.argv();
        // Gives the word after a flag. A flag that is absent or stands last yields "(none)", so
        // the comparison fails with a readable value instead of reading past the end of the list.
        auto value_of = [&](const std::string& flag) {
            auto it = std::find(argv.begin(), argv.end(), flag);
            return it != argv.end() && it + 1 != argv.end() ? *(it + 1) : std::string("(none)");
        };
        EXPECT_EQ(value_of("--offset-t"), "600000");
        EXPECT_EQ(value_of("-t"), c.threads);
        auto stage = rig.first("pipeline:stage-changed");
        ASSERT_TRUE(stage && stage->checkpoint);
        EXPECT_EQ(stage->payload["bl6_completion_pct"], 40);
        // The stage starts with a new checkpoint whose counters are all zero, and it is on disk
        // before the first event is sent, even though the request brings earlier blocks along.
        EXPECT_EQ(*stage->checkpoint, PipelineStage(stage::Transcribing{0, 0, 0}));
        auto complete = rig.first("pipeline:transcription-complete");
        ASSERT_TRUE(complete);
        // The result holds the earlier text as well as the new: the first old block has to stand
        // at the front, followed by at least one more segment.
        ASSERT_GE(complete->payload["segments"].size(), 2u);
        EXPECT_EQ(complete->payload["segments"][0]["text"], "eerste blok");
        EXPECT_TRUE(checkpoint_remove("blocks-1"));
    }
}

// The page's view of a failing stage: one error with its stage, the
// checkpoint the stage left, and nothing left behind.
TEST(PipelineStages, StandInFaultsEndInOneErrorAndLeaveNothing)
{
    struct Case {
        std::string name;
        std::function<void(StageServices&)> setup;
        json::Value script;
        std::string stage;
        std::string error_prefix;
        std::optional<PipelineStage::Kind> checkpoint_at_error;
    };
    // The cases differ in what the stage leaves on disk. When the speech model cannot be found,
    // the checkpoint still says Transcribing at the time of the error; a child that exits with 1
    // and a missing speaker model have both turned it into Failed by then.
    const std::vector<Case> cases = {
        {"no speech model",
         [](StageServices& s) {
             s.whisper.resolve_whisper_model = []() -> Result<std::string, std::string> {
                 return Err(std::string("Whisper model niet gevonden."));
             };
         },
         json::Value::object(), "transcribing", "Whisper model niet gevonden.", PipelineStage::Kind::Transcribing},
        {"whisper exits 1", [](StageServices&) {}, json::Value::object({{"exit_code", 1}}), "transcribing", "",
         PipelineStage::Kind::Failed},
        {"no speaker model",
         [](StageServices& s) {
             s.resolve_speaker_model = []() -> Result<std::string, diarization::DiarizationError> {
                 return Err(diarization::DiarizationError::model_not_found("/nergens/model.onnx"));
             };
         },
         json::Value::object(), "diarizing", "ECAPA model not found", PipelineStage::Kind::Failed},
    };
    for (const Case& c : cases) {
        StageRig rig;
        // The setup changes the services of this case's own rig before env() reads them, so no
        // change carries over to the next case.
        c.setup(rig.services);
        testing::StandinScript script(c.script);
        run_task_body(RunTaskKind::Background, rig.env(), rig.h.claim(meeting_request("fault-1")));
        auto error = rig.first("pipeline:error");
        ASSERT_TRUE(error) << c.name;
        EXPECT_EQ(error->payload["stage"], c.stage) << c.name;
        EXPECT_TRUE(error->payload["error"].get<std::string>().starts_with(c.error_prefix)) << c.name;
        ASSERT_TRUE(error->checkpoint) << c.name;
        EXPECT_EQ(error->checkpoint->kind(), *c.checkpoint_at_error) << c.name;
        EXPECT_EQ(rig.names().back(), "pipeline:error") << c.name;
        // The checkpoint was still there when the error was emitted, as checked above, and is gone
        // once the run returns. Its removal therefore comes after the error event, not before.
        EXPECT_FALSE(test::has_checkpoint("fault-1")) << c.name;
        EXPECT_FALSE(pipeline_manager_active_session(*rig.h.manager).has_value()) << c.name;
        EXPECT_TRUE(rig.h.transcription->children.empty()) << c.name;
        EXPECT_EQ(rig.h.diarization->tokens.size(), 0u) << c.name;
    }
}

TEST(PipelineStages, CancelDiarizationCancelsTheStage)
{
    StageRig rig;
    testing::StandinScript script;
    // Called right after the stage registered its token.
    rig.services.available_memory_mib = [&] {
        diarization::cancel_diarization(*rig.h.diarization, "cancel-1");
        return std::optional<std::uint64_t>(1000);
    };
    diag::Capture capture;
    run_task_body(RunTaskKind::Background, rig.env(), rig.h.claim(meeting_request("cancel-1")));
    // A cancelled stage ends the whole run as cancelled, although the request came through the
    // diarization command and not through the pipeline. It is not reported as an error.
    EXPECT_EQ(rig.names().back(), "pipeline:cancelled");
    EXPECT_FALSE(rig.first("pipeline:error"));
    EXPECT_TRUE(capture.contains("[Pipeline] Diarization cancelled by user"));
    EXPECT_FALSE(test::has_checkpoint("cancel-1"));
    EXPECT_EQ(rig.h.diarization->tokens.size(), 0u);
}

TEST(PipelineStages, ForceClearInASlowTranscriptionLeavesNoChild)
{
    StageRig rig;
    // The child sleeps for ten minutes, far beyond the two-minute deadline below, so it is still
    // running when the force-clear comes.
    testing::StandinScript script(json::Value::object({{"sleep_ms", 600000}}));
    // Written by the run's thread and read by this one, hence atomic. It ends the wait early when
    // the run stops before its child is in place.
    std::atomic<bool> ended{false};
    // Declared after the rig and the flag, so it is destroyed first. Its destructor joins the
    // thread, which keeps both alive for as long as the run uses them, also when the test returns
    // early.
    std::jthread task([&] {
        run_task_body(RunTaskKind::Background, rig.env(), rig.h.claim(meeting_request("slow-1")));
        ended = true;
    });
    // The child is the force-clear's to kill once the stage has handed it to
    // its slot (the stand-in may write its pid file before that).
    const auto child_in_slot = [&]() -> std::optional<std::uint32_t> {
        // The table lock is held while the slot is inspected, so the entry cannot be erased in
        // between. There are three ways to have no child yet: no entry, an entry without a slot,
        // and a slot that is still empty.
        std::lock_guard table(rig.h.transcription->children_mutex);
        const auto found = rig.h.transcription->children.find("slow-1");
        if (found == rig.h.transcription->children.end() || !found->second)
            return std::nullopt;
        std::lock_guard held(found->second->mutex);
        if (!found->second->child)
            return std::nullopt;
        // Only the number is handed out. Both locks are released on return, so the force-clear can
        // take them itself.
        return static_cast<std::uint32_t>(found->second->child->pid());
    };
    // A generous deadline: a run that never gets its child that far fails
    // here, cleared, instead of hanging the suite.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::optional<std::uint32_t> in_slot;
    // The slot is looked at before the flag and the clock, so a child that appears at the last
    // moment still counts. The assignment in the condition keeps the pid for use after the loop.
    while (!(in_slot = child_in_slot()) && !ended && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto env = rig.env();
    if (!in_slot) {
        // FAIL leaves the test, and the thread's destructor then waits for the run. Clearing first
        // ends that run; otherwise the wait could last as long as the child sleeps.
        force_clear_pipeline(env, "slow-1");
        FAIL() << (ended ? "the run ended before its child was in the slot" : "no child in the slot after 2 minutes");
    }
    const auto pid = *in_slot;
    force_clear_pipeline(env, "slow-1");
    EXPECT_FALSE(pipeline_manager_active_session(*rig.h.manager).has_value());
    // Checked before the join: the child must be gone when the force-clear returns, not merely
    // once the run has wound down.
    EXPECT_FALSE(testing::process_alive(pid));
    // The run's thread may still emit while it ends, so the events are counted only after it has
    // finished.
    task.join();
    std::size_t cancelled = 0;
    for (const Seen& s : rig.events())
        cancelled += s.name == "pipeline:cancelled";
    // The force-clear and the ending run both deal with the same cancellation, yet the page may
    // hear of it only once.
    EXPECT_EQ(cancelled, 1u);
    EXPECT_FALSE(rig.first("pipeline:error"));
    EXPECT_FALSE(test::has_checkpoint("slow-1"));
    EXPECT_TRUE(rig.h.transcription->children.empty());
}

} // namespace
} // namespace scribolant::pipeline

namespace scribolant::pipeline {
namespace {

// A continue at "diarizing" with the fixture's own transcript.
PipelineRequest diarizing_request(const std::string& session)
{
    // The audio is put in place although the transcription is skipped, because the diarization
    // reads it.
    PipelineRequest request = meeting_request(session);
    request.resume_stage = "diarizing";
    const json::Value lines = json::Value::parse(
        testing::read_file(testing::source_dir() / "tests/fixtures/diarization/run/meeting_segments.json"));
    std::vector<TranscriptSegment> segments;
    // Only the times come from the fixture. Each line gets the same text, as this test looks at
    // the cached model and not at the words.
    for (const json::Value& line : lines)
        segments.push_back(segment(line["start"].get<double>(), line["end"].get<double>(), "Tekst."));
    request.existing_segments = std::move(segments);
    return request;
}

TEST(PipelineStages, TheSpeakerModelStaysCachedOnlyWithEnoughMemory)
{
    // The limit lies between 8 and 9: with 8 GB the model is dropped after the run, with 9 it
    // stays.
    for (const auto& [gb, kept] : std::vector<std::pair<std::uint64_t, bool>>{{16, true}, {9, true}, {8, false}}) {
        StageRig rig;
        rig.services.installed_ram_gb = [gb] { return gb; };
        run_task_body(RunTaskKind::Continue, rig.env(), rig.h.claim(diarizing_request("pool-1")));
        EXPECT_EQ(rig.names().back(), "pipeline:awaiting-speaker-review") << gb;
        // Each round has its own rig and so its own cache; a model kept in the 9 GB round cannot
        // show up in the 8 GB one.
        EXPECT_EQ(rig.h.diarization->ecapa_cache.has_value(), kept) << gb;
        EXPECT_TRUE(checkpoint_remove("pool-1"));
    }
}

} // namespace
} // namespace scribolant::pipeline

#include "pipeline/manager/completion.h"
#include "pipeline/manager/summary_estimate.h"

namespace scribolant::pipeline {
namespace {

// The texts are plain ASCII, so the number of characters is also the number of bytes that the
// estimate counts.
std::vector<summarization::TranscriptSegment> summary_lines(std::size_t count, std::size_t text_bytes,
                                                            std::optional<std::string> speaker = std::nullopt)
{
    std::vector<summarization::TranscriptSegment> lines;
    for (std::size_t i = 0; i < count; ++i)
        lines.push_back({"seg-" + std::to_string(i), 0.0, 1.0, std::string(text_bytes, 'a'), speaker});
    return lines;
}

TEST(PipelineStages, TheLogEstimateTable)
{
    struct Case {
        std::string name;
        std::string model;
        std::uint32_t ctx;
        std::vector<summarization::TranscriptSegment> lines;
        SummaryLogEstimate expected;
    };
    // The totals fit 3.5 bytes per token, rounded up for each segment: 126 + 15 = 141 gives 41,
    // and 450 × 41 = 18450. The number of segments is a limit of its own: 451 short ones need just
    // 2706 tokens of the 18000 but are still split in two, and 901 make three parts. In the last
    // row 20 × 40 = 800 tokens exceed the 512 and need two parts.
    const std::vector<Case> cases = {
        // 125 bytes + 15 = 140 → 40 tokens each; 450 × 40 = the unknown model's 18000.
        {"T equal to the budget", "onbekend-model", 8192, summary_lines(450, 125), {"single", 1, 18000, 18000}},
        {"one token more each", "onbekend-model", 8192, summary_lines(450, 126), {"map-reduce", 2, 18000, 18450}},
        {"451 short segments", "onbekend-model", 8192, summary_lines(451, 6), {"map-reduce", 2, 18000, 2706}},
        {"900 segments", "onbekend-model", 8192, summary_lines(901, 6), {"map-reduce", 3, 18000, 5406}},
        // A label counts as its bytes + 17: 6 + 3 + 17 = 26 → 8 tokens.
        {"labelled", "onbekend-model", 8192, summary_lines(2, 6, "Jan"), {"single", 1, 18000, 16}},
        {"a tiny context keeps 512", "qwen3-4b", 600, summary_lines(20, 125), {"map-reduce", 2, 512, 800}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(summary_log_estimate(c.model, c.ctx, c.lines, std::nullopt), c.expected) << c.name;
}

TEST(PipelineStages, CompletionPostProcessesReportsAndReleases)
{
    for (const bool fell_back : {false, true}) {
        StageRig rig;
        int notices = 0;
        // The counter limits the notice to one for each rig, and only when the run did fall back
        // to the CPU.
        rig.services.cpu_fallback_event = [&](bool fell, std::string_view session, const auto& emit) {
            if (fell && notices++ == 0)
                emit("pipeline:cpu-fallback", session);
        };
        PipelineRequest request;
        request.session_id = "done-1";
        request.recording_date = "2025-03-14";
        RunState run = rig.h.claim(request);
        auto env = rig.env();
        // complete_minutes is called directly here, so the state that a run would have reached by
        // then is built by hand: a claimed session, the summarizing stage and a checkpoint.
        // Setting the stage emits nothing, as the expected events start with the progress.
        run_set_stage(env, run, "summarizing");
        checkpoint_save("done-1", stage::Summarizing{}, ProcessingPriority::Background);

        // The labels cover the edge cases of the attendee list. Names keep the order in which they
        // first speak and appear once; an empty or absent label adds nobody. Names are compared
        // exactly, so "spreker 1 " with its small letter and trailing space counts as a third
        // person.
        const std::vector<summarization::TranscriptSegment> lines = {
            {"a", 0, 1, "Hallo.", std::string("Spreker 2")}, {"b", 1, 2, "Ja.", std::string("Spreker 1")},
            {"c", 2, 3, "Nee.", std::string("Spreker 2")},   {"d", 3, 4, "Ok.", std::string("spreker 1 ")},
            {"e", 4, 5, "Zo.", std::string("")},            {"f", 5, 6, "En.", std::nullopt},
        };
        MinutesHandOver handed;
        // A name supplied by the model, which must not survive: the attendees in the final summary
        // come from the transcript's labels.
        handed.minutes.metadata.aanwezigen = {"Door het model genoemd"};
        handed.attendees = attendee_list(lines);
        EXPECT_EQ(handed.attendees, (std::vector<std::string>{"Spreker 2", "Spreker 1", "spreker 1 "}));
        handed.cpu_fell_back = fell_back;
        diag::Capture capture;
        EXPECT_TRUE(complete_minutes(rig.services, env, run, handed));

        std::vector<std::string> expected = {"pipeline:summarization-progress", "pipeline:summarization-complete",
                                             "pipeline:completed"};
        // The notice belongs after the progress of 100 and before the finished summary, hence the
        // insertion at the second position.
        if (fell_back)
            expected.insert(expected.begin() + 1, "pipeline:cpu-fallback");
        EXPECT_EQ(rig.names(), expected);
        EXPECT_EQ(rig.first("pipeline:summarization-progress")->payload.dump(),
                  R"({"session_id":"done-1","progress":100,"chunks_done":0,"chunks_total":0})");
        const json::Value summary = rig.first("pipeline:summarization-complete")->payload["summary"];
        EXPECT_EQ(summary["metadata"]["aanwezigen"].dump(), R"(["Spreker 2","Spreker 1","spreker 1 "])");
        EXPECT_EQ(summary["metadata"]["datum"], "2025-03-14");
        // On success the checkpoint is already gone when the completion is announced. A failing
        // run does it the other way round and removes it after the error event.
        EXPECT_EQ(rig.first("pipeline:completed")->checkpoint, std::nullopt);
        EXPECT_FALSE(test::has_checkpoint("done-1"));
        EXPECT_FALSE(pipeline_manager_active_session(*rig.h.manager).has_value());
        EXPECT_FALSE(capture.contains("Speaker attribution corrections"));
        EXPECT_TRUE(capture.contains("[Pipeline] Aanwezigen (from transcript): 3"));
        EXPECT_TRUE(capture.contains("[Pipeline] Eigenaar: onderwerp=0 genoemde_naam=0 conflict=0; termijnen: herkend=0"));
        EXPECT_TRUE(capture.contains("[Pipeline] Pipeline complete for session done-1"));
        EXPECT_EQ(pipeline_log::pipeline_log_entry_snapshot(*rig.h.log, "done-1").deadline_eindcontrole,
                  std::make_pair(std::uint64_t{0}, std::uint64_t{0}));
    }
}

} // namespace
} // namespace scribolant::pipeline

#include "summarization/commands/run_lock.h"
#include "summarization/commands/server_commands.h"
#include "summarization/commands/summarization_state.h"

namespace scribolant::pipeline {
namespace {

namespace sm = summarization;
using EngineRun = std::function<Result<sm::MeetingSummary, sm::SummarizationError>(
    const sm::SummarizeRequest&, std::stop_token, const std::function<void(std::uint64_t, std::uint64_t)>&)>;

// An engine that leaves the work to a function given by the test and answers the remaining
// questions with fixed values. That function receives the run's own stop token and progress
// callback, so it can see a cancellation.
class ScriptedEngine final : public sm::SummarizationEngine {
public:
    explicit ScriptedEngine(EngineRun run) : m_run(std::move(run)) {}
    Result<sm::MeetingSummary, sm::SummarizationError> summarize(
        const sm::SummarizeRequest& request, std::stop_token stop,
        const std::function<void(std::uint64_t, std::uint64_t)>& progress) const override
    {
        return m_run(request, stop, progress);
    }
    std::string engine_id() const override { return "instruct"; }
    std::string technical_model() const override { return "stand-in"; }
    std::uint64_t context_size() const override { return 8192; }
    const sm::Qwen3Engine& qwen3() const override { return m_record; }

private:
    EngineRun m_run;
    // qwen3() returns a reference, so the object has to live as long as the engine does.
    sm::Qwen3Engine m_record;
};

// Stands in for another job's server: counts the stops it gets.
struct CountingServer final : sm::LlamaServerInstance {
    std::atomic<int> stops{0};
    void stop(std::stop_token) override { ++stops; }
};

// The minutes side of a rig: a fixed model choice and file, engines that run
// `script` (call number, request, token, progress).
struct MinutesRig : StageRig {
    std::atomic<int> selections{0};
    std::atomic<int> engine_runs{0};
    std::optional<std::string> selection_error;
    // Looked up again at each engine run, so a test can replace it after the rig has been built.
    // The default succeeds with a short summary.
    std::function<Result<sm::MeetingSummary, sm::SummarizationError>(int, const sm::SummarizeRequest&,
                                                                       std::stop_token)>
        script = [](int, const sm::SummarizeRequest&, std::stop_token) -> Result<sm::MeetingSummary,
                                                                                 sm::SummarizationError> {
        sm::MeetingSummary minutes;
        minutes.summary = "Kort overleg.";
        return minutes;
    };

    MinutesRig()
    {
        const fs::path model = testing::make_temp_dir("llm") / "model.gguf";
        testing::write_file(model, "stand-in");
        services.installed_ram_gb = [] { return std::uint64_t{16}; };
        services.minutes.select_model = [this]() -> Result<model_manifest::ModelSelection, std::string> {
            // Counted before the possible error, so a selection that fails counts as one too.
            ++selections;
            if (selection_error)
                return Err(*selection_error);
            model_manifest::ModelSelection selection;
            selection.model_id = "qwen3-4b";
            selection.kv_cache_type = "q8_0";
            selection.reason = "test";
            selection.ctx_size = 8192;
            return selection;
        };
        // The path is captured by value because the local variable is gone by the time a run asks
        // for it.
        services.minutes.resolve_model_path = [model](const std::string&) -> Result<std::string, std::string> {
            return model.string();
        };
        services.minutes.create_engine = [this](const sm::SummarizationConfig&,
                                                sm::SharedHandle) -> Result<sm::SharedEngine, sm::SummarizationError> {
            return sm::SharedEngine(std::make_shared<ScriptedEngine>(
                [this](const sm::SummarizeRequest& request, std::stop_token stop, const auto& progress) {
                    // Each engine run reports one of two chunks before the script decides how it
                    // ends, so there is a progress event to check in the successful cases.
                    progress(1, 2);
                    // The counter is raised before the call, so the script sees 1 for the first
                    // run and 2 for the one after a retirement.
                    return script(++engine_runs, request, stop);
                }));
        };
    }

    PipelineRequest labelled(const std::string& session)
    {
        PipelineRequest request = meeting_request(session);
        // The run starts at the minutes, with speakers already named. Jan speaks twice but is
        // expected once among the attendees, ahead of Anna.
        request.resume_stage = "summarizing";
        request.existing_segments = std::vector<TranscriptSegment>{
            {"a", 0, 1, "Ik ben Jan.", std::string("Jan"), false, std::nullopt},
            {"b", 1, 2, "Ik ben Anna.", std::string("Anna"), false, std::nullopt},
            {"c", 2, 3, "Goed.", std::string("Jan"), false, std::nullopt},
        };
        return request;
    }
};

TEST(PipelineStages, TheMinutesStageAndItsFailures)
{
    const auto retired = [](int, const sm::SummarizeRequest&, std::stop_token)
        -> Result<sm::MeetingSummary, sm::SummarizationError> {
        return Err(sm::SummarizationError::engine_retired("server weg"));
    };
    struct Case {
        std::string name;
        std::function<void(MinutesRig&)> setup;
        std::string last_event;
        std::string error_prefix;
        std::optional<PipelineStage::Kind> checkpoint_at_end;  // at the last event
        int selections;
        int engine_runs;
    };
    // The two counts show what is repeated. After a retired engine the model is selected again and
    // a new engine runs, giving 2 and 2, but only once: a second retirement ends in an error. A
    // failed selection never reaches an engine, and its checkpoint still says Summarizing instead
    // of Failed.
    const std::vector<Case> cases = {
        {"minutes at once", [](MinutesRig&) {}, "pipeline:completed", "", std::nullopt, 1, 1},
        {"one retirement recovers",
         [](MinutesRig& r) {
             r.script = [](int call, const sm::SummarizeRequest&, std::stop_token)
                 -> Result<sm::MeetingSummary, sm::SummarizationError> {
                 if (call == 1)
                     return Err(sm::SummarizationError::engine_retired("server weg"));
                 return sm::MeetingSummary{};
             };
         },
         "pipeline:completed", "", std::nullopt, 2, 2},
        {"a second retirement is final", [&](MinutesRig& r) { r.script = retired; }, "pipeline:error",
         "Engine vervangen (retired) — herwerf de huidige server: server weg", PipelineStage::Kind::Failed, 2, 2},
        {"the selection fails", [](MinutesRig& r) { r.selection_error = "geen model past"; }, "pipeline:error",
         "Model selection failed: geen model past", PipelineStage::Kind::Summarizing, 1, 0},
        {"cancel_summary mid-run",
         [](MinutesRig& r) {
             r.script = [&r](int, const sm::SummarizeRequest&, std::stop_token stop)
                 -> Result<sm::MeetingSummary, sm::SummarizationError> {
                 // The cancel comes from within the engine's own run and must reach the token that
                 // this run was given. If it did not, the script would return minutes and the last
                 // event would be a completion.
                 sm::cancel_summary(*r.h.summarization, "minutes-1");
                 if (stop.stop_requested())
                     return Err(sm::SummarizationError::user_cancelled());
                 return sm::MeetingSummary{};
             };
         },
         "pipeline:cancelled", "", std::nullopt, 1, 1},
    };
    for (const Case& c : cases) {
        MinutesRig rig;
        c.setup(rig);
        diag::Capture capture;
        run_task_body(RunTaskKind::Continue, rig.env(), rig.h.claim(rig.labelled("minutes-1")));
        const auto events = rig.events();
        ASSERT_FALSE(events.empty()) << c.name;
        EXPECT_EQ(events.back().name, c.last_event) << c.name;
        if (c.last_event == "pipeline:error") {
            EXPECT_EQ(events.back().payload["stage"], "summarizing") << c.name;
            // Despite the name of the field, the whole message is compared here, not just its
            // beginning.
            EXPECT_EQ(events.back().payload["error"], c.error_prefix) << c.name;
        }
        if (c.checkpoint_at_end) {
            ASSERT_TRUE(events.back().checkpoint) << c.name;
            EXPECT_EQ(events.back().checkpoint->kind(), *c.checkpoint_at_end) << c.name;
        }
        if (c.last_event == "pipeline:completed") {
            auto complete = rig.first("pipeline:summarization-complete");
            ASSERT_TRUE(complete) << c.name;
            EXPECT_EQ(complete->payload["summary"]["metadata"]["aanwezigen"].dump(), R"(["Jan","Anna"])") << c.name;
            auto progress = rig.first("pipeline:summarization-progress");
            ASSERT_TRUE(progress) << c.name;
            // One chunk of two is reported as 45 and not as 50, so finished chunks alone do not
            // map straight onto the full hundred.
            EXPECT_EQ(progress->payload.dump(),
                      R"({"session_id":"minutes-1","progress":45,"chunks_done":1,"chunks_total":2})");
        }
        EXPECT_EQ(rig.selections.load(), c.selections) << c.name;
        EXPECT_EQ(rig.engine_runs.load(), c.engine_runs) << c.name;
        // The retirement is logged exactly in the cases that select a model twice, and in none of
        // the others.
        EXPECT_EQ(capture.contains("[Pipeline] WP-CF: engine-instantie geretireerd"), c.selections == 2) << c.name;
        EXPECT_FALSE(test::has_checkpoint("minutes-1")) << c.name;
        EXPECT_FALSE(pipeline_manager_active_session(*rig.h.manager).has_value()) << c.name;
        EXPECT_EQ(rig.h.summarization->tokens.size(), 0u) << c.name;
        // The slot is free again.
        EXPECT_TRUE(sm::acquire_run_lock_or_cancel(*rig.h.summarization, {}).has_value()) << c.name;
    }
}

TEST(PipelineStages, ASummaryCancelledInTheQueueLeavesTheOtherJobsServer)
{
    MinutesRig rig;
    auto server = std::make_shared<CountingServer>();
    // The server and the run lock stand for a job that is already busy. The test holds the lock to
    // its end, so the run started below can get no further than the queue.
    rig.h.summarization->server = server;
    auto other_job = sm::acquire_run_lock_or_cancel(*rig.h.summarization, {});
    ASSERT_TRUE(other_job);
    std::jthread task(
        [&] { run_task_body(RunTaskKind::Continue, rig.env(), rig.h.claim(rig.labelled("queued-1"))); });
    // Waits up to a minute, 6000 turns of 10 ms, until the run has registered its token. A cancel
    // sent earlier would find nothing to cancel. The token appears while the lock is still taken,
    // so it is registered before the wait for the lock ends.
    for (int i = 0; i < 6000 && !rig.h.summarization->tokens.find("queued-1"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    sm::cancel_summary(*rig.h.summarization, "queued-1");
    // The lock is still held here, so the run can only finish because the cancel ended its wait.
    task.join();
    EXPECT_EQ(rig.names().back(), "pipeline:cancelled");
    EXPECT_EQ(rig.engine_runs.load(), 0);
    // Stopping the server would take it away from the job that holds the lock. It must get no stop
    // and also remain registered as the same object.
    EXPECT_EQ(server->stops.load(), 0);
    EXPECT_EQ(rig.h.summarization->server, server);
    EXPECT_EQ(rig.h.summarization->tokens.size(), 0u);
    EXPECT_FALSE(pipeline_manager_active_session(*rig.h.manager).has_value());
}

} // namespace
} // namespace scribolant::pipeline
