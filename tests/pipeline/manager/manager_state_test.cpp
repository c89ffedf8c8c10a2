/*
 * Exercises the shared state that lets one meeting at a time through the pipeline. A begin claims
 * the state and hands out a stop source, the run records its stage, and a finish or a forced idle
 * gives the claim back, while cancelling only requests a stop. The later tests read the same state
 * through the commands that report the active run, change its priority and scan for interrupted
 * checkpoints. Each test makes its own state object, but the checkpoint test also stores files
 * outside it and removes them at its end.
 */
#include "pipeline/manager/manager_state.h"

#include "common/diag.h"
#include "pipeline/manager/checkpoint_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace scribolant::pipeline {
namespace {

constexpr auto Background = ProcessingPriority::Background;
constexpr auto Foreground = ProcessingPriority::Foreground;

// Claims the pipeline for a test that expects to get it. A refusal is recorded as a failure and
// yields a source without a stop state, whose stop_requested() stays false, so the caller can go
// on without reading a missing value.
std::stop_source begin(PipelineManagerState& state, std::string_view id, ProcessingPriority priority = Background)
{
    auto run = pipeline_manager_begin_run(state, id, priority);
    EXPECT_TRUE(run) << run.error();
    return run ? *run : std::stop_source(std::nostopstate);
}

std::optional<std::string> stage_of(PipelineManagerState& state)
{
    // The guard returned by lock() lives until the end of the full expression, so the stage is
    // copied while the lock is still held.
    return *state.stage.lock();
}

// ---- the claim ------------------------------------------------------------

TEST(PipelineManagerClaimTest, StartsIdleWithBackgroundPriority)
{
    PipelineManagerState state;
    EXPECT_EQ(pipeline_manager_active_session(state), std::nullopt);
    EXPECT_EQ(stage_of(state), std::nullopt);
    EXPECT_EQ(pipeline_manager_priority(state), Background);
    // With no run ever begun there is no token to stop, hence false. After a run has begun the
    // answer is true, even once that run has finished.
    EXPECT_FALSE(pipeline_manager_cancel_run(state));
}

TEST(PipelineManagerClaimTest, SecondMeetingIsRefusedWhileOneRunsAndLeavesTheRunAlone)
{
    // The second id is the running meeting's own: beginning again with the same id is refused just
    // like a different one.
    for (const char* second : {"other-meeting", "meeting-1"}) {
        SCOPED_TRACE(second);
        PipelineManagerState state;
        std::stop_source run = begin(state, "meeting-1", Foreground);
        pipeline_manager_set_stage(state, "transcribing");

        // Asks with the other priority on purpose. A begin that wrote its priority before checking
        // the claim would turn Foreground into Background and be caught below.
        auto refused = pipeline_manager_begin_run(state, second, Background);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  "Er wordt al een vergadering verwerkt. U kunt notulen genereren zodra de huidige verwerking is "
                  "afgerond.");

        EXPECT_EQ(pipeline_manager_active_session(state), "meeting-1");
        EXPECT_EQ(pipeline_manager_priority(state), Foreground);
        EXPECT_EQ(stage_of(state), "transcribing");
        // The stored token is still the running run's own.
        EXPECT_TRUE(pipeline_manager_cancel_run(state));
        // Had the refused begin stored a fresh source, the cancel would have reached that one and
        // this run would not see the stop.
        EXPECT_TRUE(run.stop_requested());
    }
}

TEST(PipelineManagerClaimTest, FinishReleasesOnlyTheActiveSessionByteForByte)
{
    struct Case {
        const char* finish_id;
        bool releases;
    };
    // Only the exact id releases the claim. A different capital, a missing last character, a
    // trailing space and an empty id each leave it in place.
    const Case cases[] = {
        {"meeting-1", true},  {"Meeting-1", false}, {"meeting-2", false},
        {"meeting-", false},  {"meeting-1 ", false}, {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.finish_id);
        PipelineManagerState state;
        begin(state, "meeting-1", Foreground);
        pipeline_manager_set_stage(state, "diarizing");

        EXPECT_EQ(pipeline_manager_finish_run(state, c.finish_id), c.releases);

        if (c.releases) {
            EXPECT_EQ(pipeline_manager_active_session(state), std::nullopt);
            EXPECT_EQ(stage_of(state), std::nullopt);
        } else {
            EXPECT_EQ(pipeline_manager_active_session(state), "meeting-1");
            EXPECT_EQ(stage_of(state), "diarizing");
        }
        // A finish never resets the priority or the token.
        EXPECT_EQ(pipeline_manager_priority(state), Foreground);
        // The source returned by begin was dropped above, so this also shows that the state keeps
        // its own handle on the stop state.
        EXPECT_TRUE(pipeline_manager_cancel_run(state));
    }
}

TEST(PipelineManagerClaimTest, FinishWhileIdleChangesNothing)
{
    PipelineManagerState state;
    // A stage can be set without a claim. That gives the refused finish something it could wrongly
    // clear.
    pipeline_manager_set_stage(state, "summarizing");
    EXPECT_FALSE(pipeline_manager_finish_run(state, "meeting-1"));
    EXPECT_EQ(stage_of(state), "summarizing");
}

TEST(PipelineManagerClaimTest, AfterTheReviewStopTheSameOrAnotherMeetingMayBegin)
{
    for (const char* next : {"meeting-1", "meeting-2"}) {
        SCOPED_TRACE(next);
        PipelineManagerState state;
        begin(state, "meeting-1");
        pipeline_manager_set_stage(state, "diarizing");
        ASSERT_TRUE(pipeline_manager_finish_run(state, "meeting-1"));

        // A finished run leaves no trace that blocks the next begin, not even for the same id. The
        // priority comes from the new call, so Background becomes Foreground.
        auto again = pipeline_manager_begin_run(state, next, Foreground);
        ASSERT_TRUE(again) << again.error();
        EXPECT_EQ(pipeline_manager_active_session(state), next);
        EXPECT_EQ(pipeline_manager_priority(state), Foreground);
        // Begin leaves the stage to the run.
        EXPECT_EQ(stage_of(state), std::nullopt);
    }
}

TEST(PipelineManagerClaimTest, CancellingAfterARunEndedReachesOnlyThatRun)
{
    PipelineManagerState state;
    std::stop_source first = begin(state, "meeting-1");
    ASSERT_TRUE(pipeline_manager_finish_run(state, "meeting-1"));

    // The finished run's token is still stored; cancelling it is harmless.
    EXPECT_TRUE(pipeline_manager_cancel_run(state));
    EXPECT_TRUE(first.stop_requested());

    // Each begin stores a new stop source. Reusing the old one would start the second run already
    // cancelled, since a stop request cannot be taken back.
    std::stop_source second = begin(state, "meeting-2");
    EXPECT_FALSE(second.stop_requested());
    EXPECT_TRUE(pipeline_manager_cancel_run(state));
    EXPECT_TRUE(second.stop_requested());
}

// Replacing the stored source must not request a stop on it: whoever still holds the first source
// sees no cancellation that nobody asked for.
TEST(PipelineManagerClaimTest, BeginReplacesTheOldTokenWithoutStoppingIt)
{
    PipelineManagerState state;
    std::stop_source first = begin(state, "meeting-1");
    ASSERT_TRUE(pipeline_manager_finish_run(state, "meeting-1"));
    std::stop_source second = begin(state, "meeting-2");
    EXPECT_FALSE(first.stop_requested());
    EXPECT_FALSE(second.stop_requested());
}

TEST(PipelineManagerClaimTest, CancellationReachesTheRunAndItsChildTokens)
{
    PipelineManagerState state;
    std::stop_source run = begin(state, "meeting-1");

    // A stage's child token, chained the way the stages chain theirs.
    std::stop_source child;
    // The callback runs inside the request_stop() call that triggers it, so the child is already
    // stopped when the cancel returns. The callback object is declared after the child and is
    // therefore destroyed first, which keeps the captured reference valid.
    std::stop_callback chain(run.get_token(), [&child] { child.request_stop(); });
    ASSERT_FALSE(child.stop_requested());

    EXPECT_TRUE(pipeline_manager_cancel_run(state));
    EXPECT_TRUE(run.get_token().stop_requested());
    EXPECT_TRUE(child.stop_requested());
    // Cancelling does not release the claim; the run's task does that.
    EXPECT_EQ(pipeline_manager_active_session(state), "meeting-1");
}

TEST(PipelineManagerClaimTest, ForcedIdleFreesThePipelineAtOnce)
{
    PipelineManagerState state;
    std::stop_source cancelled = begin(state, "meeting-1");
    pipeline_manager_set_stage(state, "transcribing");

    EXPECT_TRUE(pipeline_manager_cancel_run(state));
    // Takes the session id, so that only the claim of the run being given up is dropped.
    // Cancelling alone would have left the claim in place.
    EXPECT_TRUE(pipeline_manager_mark_idle(state, "meeting-1"));
    EXPECT_EQ(pipeline_manager_active_session(state), std::nullopt);
    EXPECT_EQ(stage_of(state), std::nullopt);

    // A new meeting begins while the cancelled run still winds down; that
    // run's late finish leaves the new claim alone.
    std::stop_source next = begin(state, "meeting-2");
    // The ids differ, so the late finish gets false. Without that comparison it would free the
    // pipeline under the second meeting, and a third could begin beside it.
    EXPECT_FALSE(pipeline_manager_finish_run(state, "meeting-1"));
    EXPECT_EQ(pipeline_manager_active_session(state), "meeting-2");
    EXPECT_TRUE(cancelled.stop_requested());
    EXPECT_FALSE(next.stop_requested());
}

TEST(PipelineManagerClaimTest, ForcedIdleKeepsARunThatClaimedThePipelineMeanwhile)
{
    PipelineManagerState state;
    std::stop_source other = begin(state, "meeting-2");
    pipeline_manager_set_stage(state, "transcribing");

    // The claim belongs to another meeting, so the call returns false and touches neither the
    // claim nor the stage.
    EXPECT_FALSE(pipeline_manager_mark_idle(state, "meeting-1"));
    EXPECT_EQ(pipeline_manager_active_session(state), "meeting-2");
    EXPECT_EQ(stage_of(state), "transcribing");

    // While idle there is nothing to keep; a stale stage is cleared.
    PipelineManagerState idle;
    pipeline_manager_set_stage(idle, "summarizing");
    // Differs from a finish on an idle state, which returns false and keeps the stage. Here true
    // means that the pipeline is idle afterwards, not that a claim was dropped.
    EXPECT_TRUE(pipeline_manager_mark_idle(idle, "meeting-1"));
    EXPECT_EQ(stage_of(idle), std::nullopt);
}

// Checking for a free pipeline and claiming it must be one step under the lock. If they were
// separate, two threads could both find it free and both be admitted.
TEST(PipelineManagerClaimTest, RacingBeginsLetExactlyOneMeetingIn)
{
    PipelineManagerState state;
    constexpr int kThreads = 8;
    std::atomic<int> admitted{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The loop index is captured by value because it changes while the threads run; the other
        // variables are shared by reference. The threads spin on the flag so that their begins
        // fall close together instead of following the order of creation.
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            if (pipeline_manager_begin_run(state, "meeting-" + std::to_string(i), Background))
                ++admitted;
        });
    }
    go = true;
    for (std::thread& t : threads)
        t.join();
    // Which of the eight wins is left open, so only the number admitted and the presence of a
    // claim are checked.
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_TRUE(pipeline_manager_active_session(state).has_value());
}

TEST(PipelineManagerClaimTest, ALockLeftByAThrowingHolderIsStillUsed)
{
    PipelineManagerState state;
    try {
        // Unwinding destroys this guard and so frees the lock, but it does not undo the assignment
        // already made through it.
        auto active = state.active_session.lock();
        *active = "half-written";
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // The field is as the holder left it and every operation goes on.
    EXPECT_FALSE(pipeline_manager_begin_run(state, "meeting-1", Background));
    // The leftover text counts as an ordinary claim: it blocks a begin until a finish names
    // exactly that id.
    EXPECT_TRUE(pipeline_manager_finish_run(state, "half-written"));
    EXPECT_TRUE(pipeline_manager_begin_run(state, "meeting-1", Background));
}

// Starting and continuing differ only in their fallback. An absent, empty or differently
// capitalised argument gives Background for a start and Foreground for a continue; the two exact
// lower-case names mean the same in both.
TEST(PipelineManagerClaimTest, CommandsDeriveThePriorityFromTheirArgument)
{
    struct Case {
        std::optional<std::string> argument;
        ProcessingPriority start;
        ProcessingPriority resume;
    };
    const Case cases[] = {
        {"foreground", Foreground, Foreground}, {"background", Background, Background},
        {"Foreground", Background, Foreground}, {"Background", Background, Foreground},
        {std::nullopt, Background, Foreground}, {"", Background, Foreground},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.argument.value_or("<absent>"));
        EXPECT_EQ(start_run_priority(c.argument), c.start);
        EXPECT_EQ(continue_run_priority(c.argument), c.resume);
    }
    EXPECT_EQ(priority_from_json_name("foreground"), Foreground);
    EXPECT_EQ(priority_from_json_name("background"), Background);
    // The parser reports an unknown name as no value. The fallbacks checked above belong to the
    // two command functions.
    EXPECT_EQ(priority_from_json_name("Foreground"), std::nullopt);
}

// ---- get_active_pipeline_info ---------------------------------------------

TEST(ActivePipelineInfoTest, AnswersOnlyForTheRunningMeeting)
{
    struct Case {
        const char* name;
        std::optional<std::string> running;
        std::optional<std::string> stage;
        ProcessingPriority priority;
        const char* asked;
        const char* answer;
    };
    // The answer is null unless the asked id matches the running one exactly. A run that has not
    // set a stage still gets an object, with a null stage, so callers can tell it from an idle
    // pipeline.
    const Case cases[] = {
        {"idle", std::nullopt, std::nullopt, Background, "meeting-1", "null"},
        {"another meeting runs", "meeting-2", "diarizing", Foreground, "meeting-1", "null"},
        {"differs in case", "Meeting-1", std::nullopt, Background, "meeting-1", "null"},
        {"no stage yet", "meeting-1", std::nullopt, Background, "meeting-1",
         R"({"session_id":"meeting-1","stage":null,"priority":"background"})"},
        {"in a stage", "meeting-1", "summarizing", Foreground, "meeting-1",
         R"({"session_id":"meeting-1","stage":"summarizing","priority":"foreground"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineManagerState state;
        if (c.running) {
            begin(state, *c.running, c.priority);
            if (c.stage)
                pipeline_manager_set_stage(state, *c.stage);
        }
        // Comparing the written text also fixes the order of the keys and the lower-case priority
        // names.
        EXPECT_EQ(json::write(get_active_pipeline_info(state, c.asked), json::Style::Compact), c.answer);
    }
}

TEST(ActivePipelineInfoTest, StageIsNullAgainAfterTheRunFinished)
{
    PipelineManagerState state;
    begin(state, "meeting-1");
    pipeline_manager_set_stage(state, "transcribing");
    // Clearing the stage does not release the claim, so the answer is still an object. It becomes
    // null as a whole only after the finish below.
    pipeline_manager_set_stage(state, std::nullopt);
    EXPECT_EQ(json::write(get_active_pipeline_info(state, "meeting-1"), json::Style::Compact),
              R"({"session_id":"meeting-1","stage":null,"priority":"background"})");
    ASSERT_TRUE(pipeline_manager_finish_run(state, "meeting-1"));
    EXPECT_TRUE(get_active_pipeline_info(state, "meeting-1").is_null());
}

// ---- set_processing_priority ----------------------------------------------

TEST(SetProcessingPriorityTest, RefusesWithoutTheRunningMeeting)
{
    PipelineManagerState state;
    auto idle = set_processing_priority(state, "meeting-1", Foreground);
    ASSERT_FALSE(idle);
    EXPECT_EQ(idle.error(), "Geen actieve pipeline");

    begin(state, "meeting-2");
    // Opened after the begin, so the capture holds only what the refused call writes, which must
    // be nothing.
    diag::Capture capture;
    auto other = set_processing_priority(state, "meeting-1", Foreground);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "Pipeline draait voor sessie meeting-2, niet meeting-1");
    EXPECT_EQ(pipeline_manager_priority(state), Background);
    EXPECT_TRUE(capture.texts().empty());
}

TEST(SetProcessingPriorityTest, ChangesTheRunningMeetingsPriorityAndSaysSo)
{
    struct Case {
        ProcessingPriority from;
        ProcessingPriority to;
        const char* line;
    };
    const Case cases[] = {
        {Background, Foreground, "[Pipeline] Priority changed: Background \u2192 Foreground for meeting-1"},
        {Foreground, Background, "[Pipeline] Priority changed: Foreground \u2192 Background for meeting-1"},
        // The line is written even when nothing changes.
        {Foreground, Foreground, "[Pipeline] Priority changed: Foreground \u2192 Foreground for meeting-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        PipelineManagerState state;
        begin(state, "meeting-1", c.from);
        // Capturing starts once the run has begun, so the single line counted below comes from the
        // priority change itself.
        diag::Capture capture;
        auto changed = set_processing_priority(state, "meeting-1", c.to);
        ASSERT_TRUE(changed) << changed.error();
        EXPECT_EQ(pipeline_manager_priority(state), c.to);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].stream, diag::Stream::Out);
        EXPECT_EQ(capture.lines()[0].text, c.line);
        // Reads the priority back through the info command as well, so the stored value and the
        // reported JSON name are checked together.
        EXPECT_EQ(json::write(get_active_pipeline_info(state, "meeting-1")["priority"], json::Style::Compact),
                  c.to == Foreground ? "\"foreground\"" : "\"background\"");
    }
}

// ---- find_interrupted_pipelines -------------------------------------------

PipelineCheckpoint diarizing(std::string id)
{
    // Builds a checkpoint that stands in the middle of a run, which is the state a scan is
    // expected to turn into an interrupted one. The timestamps are fixed and only the id varies.
    PipelineCheckpoint checkpoint;
    checkpoint.session_id = std::move(id);
    checkpoint.stage = stage::Diarizing{};
    checkpoint.created_at = "2025-03-04T09:15:02Z";
    checkpoint.updated_at = "2025-03-04T09:15:02Z";
    checkpoint.app_version = "1.0.0";
    return checkpoint;
}

// Sorts the ids, so the comparisons do not depend on the order in which the scan returns its
// records.
std::vector<std::string> listed_ids(const json::Value& list)
{
    std::vector<std::string> ids;
    for (const json::Value& record : list)
        ids.push_back(record["sessionId"].get<std::string>());
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The store functions take no state object, so both checkpoints outlive the manager state and have
// to be removed by id at the end.
TEST(FindInterruptedPipelinesTest, PassesOverTheRunningMeeting)
{
    ASSERT_TRUE(checkpoint_store(diarizing("scan-running")));
    ASSERT_TRUE(checkpoint_store(diarizing("scan-cut-off")));
    // A fixed clock at midnight on 5 March 2025, a little under fifteen hours after the
    // checkpoints were last updated, keeps the scan independent of the real date.
    const UtcClock clock = [] { return std::chrono::sys_days{std::chrono::year{2025} / 3 / 5}; };

    PipelineManagerState state;
    begin(state, "scan-running");
    auto while_running = find_interrupted_pipelines(state, clock);
    ASSERT_TRUE(while_running) << while_running.error();
    // An assertion rather than an expectation, because the next line reads the first element and
    // needs the list to hold exactly one.
    ASSERT_EQ(listed_ids(*while_running), std::vector<std::string>{"scan-cut-off"});
    EXPECT_EQ((*while_running)[0]["stage"]["stage"], "Interrupted");

    // The running meeting's file was neither listed nor rewritten.
    auto running = checkpoint_load("scan-running");
    // Two layers are checked: the load itself can fail, and a load that succeeds can still find no
    // checkpoint.
    ASSERT_TRUE(running && running->has_value());
    EXPECT_EQ((*running)->stage.kind(), PipelineStage::Kind::Diarizing);

    // Once it no longer runs, the scan takes it too.
    ASSERT_TRUE(pipeline_manager_finish_run(state, "scan-running"));
    auto idle = find_interrupted_pipelines(state, clock);
    ASSERT_TRUE(idle) << idle.error();
    // The first checkpoint was already reported as interrupted by the earlier scan and is listed
    // again, so being reported once does not take a meeting off the list. The extra parentheses
    // keep the macro from splitting the braces at the comma.
    EXPECT_EQ(listed_ids(*idle), (std::vector<std::string>{"scan-cut-off", "scan-running"}));

    ASSERT_TRUE(checkpoint_remove("scan-running"));
    ASSERT_TRUE(checkpoint_remove("scan-cut-off"));
}

} // namespace
} // namespace scribolant::pipeline
