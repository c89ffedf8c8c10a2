/*
 * Runs the diarization commands end to end on a fixture meeting and checks the returned result,
 * the state left behind and the captured log lines. The context's callbacks are called from inside
 * diarize_audio, so the tests use them as hooks to block, signal or cancel at a known point of a
 * run. Runs given the same DiarizationState share its pool cache, in-flight count and session
 * tokens, which is what the threaded tests exercise. Further tests drive the pool cache and the
 * feature extraction directly.
 */
#include "diarization/commands/diarization_commands.h"

#include "common/diag.h"
#include "diarization/ecapa/ecapa.h"
#include "pipeline_log/pipeline_log_state.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace scribolant::diarization {
namespace {

// Only the session id differs between requests; audio and segments come from the fixtures. Both
// are used without a check, so the fixture files must exist and parse.
DiarizeAudioRequest meeting(const std::string& session)
{
    DiarizeAudioRequest request;
    request.session_id = session;
    const std::string bytes = testing::read_file(testing::source_dir() / "tests/fixtures/diarization/run/meeting.wav");
    request.wav.assign(bytes.begin(), bytes.end());
    auto node = json::parse(
        testing::read_file(testing::source_dir() / "tests/fixtures/diarization/run/meeting_segments.json"));
    request.segments = read_input_segments(*node).value();
    request.config = pipeline_diarization_config(std::nullopt);
    return request;
}

// A one-shot flag threads can wait for.
struct Flag {
    std::mutex mutex;
    std::condition_variable changed;
    bool set = false;
    // The flag is set under the mutex so that a waiter cannot miss the change between testing it
    // and going to sleep. Notifying after the unlock lets the woken thread take the mutex at once.
    void raise()
    {
        {
            std::lock_guard lock(mutex);
            set = true;
        }
        changed.notify_all();
    }
    void wait()
    {
        std::unique_lock lock(mutex);
        // The predicate handles a spurious wake-up and a raise that came before the wait. Since
        // nothing resets the flag, later waits return immediately.
        changed.wait(lock, [&] { return set; });
    }
};

DiarizeAudioContext quiet_context()
{
    DiarizeAudioContext context;
    // An empty optional is a successful answer that names no report file, so runs leave nothing on
    // disk.
    context.write_report = [](std::string_view, std::string_view, std::string_view)
        -> Result<std::optional<std::filesystem::path>, std::string> { return std::optional<std::filesystem::path>(); };
    return context;
}

TEST(DiarizeAudio, SucceedsAndStoresTheTimings)
{
    diag::Capture capture;
    DiarizationState state;
    pipeline_log::PipelineLogState log;
    DiarizeAudioContext context = quiet_context();
    context.pipeline_log = &log;
    std::string registered;
    context.begin_session_log_task = [&](const std::string& session) { registered = session; };
    context.available_memory_mib = [] { return std::optional<std::uint64_t>(4321); };
    auto result = diarize_audio(state, context, meeting("s-1"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(registered, "s-1");
    const auto entry = pipeline_log::pipeline_log_entry_snapshot(log, "s-1");
    // The 4321 from the callback must arrive twice: in the stored entry here and in the printed
    // memory line below.
    EXPECT_EQ(entry.diar_available_ram_mb_at_start, 4321u);
    EXPECT_EQ(entry.diar_segments, result->timings.segments);
    EXPECT_EQ(entry.diar_speakers, result->num_speakers);
    EXPECT_TRUE(entry.diar_total_s);
    EXPECT_TRUE(capture.contains("[Command] Memory at diarization start: available_ram=4321MB"));
    EXPECT_TRUE(capture.contains("║ Session: s-1             ║"));
    EXPECT_TRUE(capture.contains("[Diarization] Loading ECAPA pool (first use)"));
    EXPECT_TRUE(capture.contains("[Memory] Released EcapaPool ("));
    // This was the sole run in flight, so its end releases the pool and removes its token.
    EXPECT_FALSE(state.ecapa_cache);
    EXPECT_EQ(state.tokens.size(), 0u);
}

TEST(DiarizeAudio, FailedRunStoresNoTimings)
{
    diag::Capture capture;
    DiarizationState state;
    pipeline_log::PipelineLogState log;
    DiarizeAudioContext context = quiet_context();
    context.pipeline_log = &log;
    auto request = meeting("s-2");
    // Without segments the run has no speech to work on and ends in an error. The checks below
    // show that it still prints its total time and gives back its in-flight count.
    request.segments.clear();
    auto result = diarize_audio(state, context, std::move(request));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "No speech detected in audio");
    EXPECT_FALSE(pipeline_log::pipeline_log_entry_snapshot(log, "s-2").diar_total_s);
    EXPECT_TRUE(capture.contains("[Diarization] Total diarization time: "));
    EXPECT_EQ(state.in_flight.load(), 0u);

    // State and context are reused after the failure. This request has its segments, so it gets as
    // far as the model lookup, whose error reaches the caller as text with the path "x" in it.
    context.resolve_model = [] { return Result<std::string, DiarizationError>(Err(DiarizationError::model_not_found("x"))); };
    EXPECT_EQ(diarize_audio(state, context, meeting("s-2")).error(), "ECAPA model not found at path: x");
    EXPECT_EQ(state.tokens.size(), 0u);
}

TEST(CancelDiarization, MidRunGivesCancelledByUser)
{
    diag::Capture capture;
    DiarizationState state;
    // No run holds a token for this session yet, so the call just reports that.
    cancel_diarization(state, "s-3");
    EXPECT_TRUE(capture.contains("[Command] No active diarization for session: s-3"));
    pipeline_log::PipelineLogState log;
    DiarizeAudioContext context = quiet_context();
    context.pipeline_log = &log;
    // The report is written after the passes, while the run still holds its token.
    context.write_report = [&](std::string_view, std::string_view, std::string_view)
        -> Result<std::optional<std::filesystem::path>, std::string> {
        // Cancelling on the run's own thread fixes the moment without a second thread. The writer
        // still answers with success, so the error has to come from the cancelled token.
        cancel_diarization(state, "s-3");
        return std::optional<std::filesystem::path>();
    };
    auto result = diarize_audio(state, context, meeting("s-3"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Cancelled by user");
    EXPECT_TRUE(capture.contains("[Command] Cancellation token cancelled for session: s-3"));
    EXPECT_FALSE(pipeline_log::pipeline_log_entry_snapshot(log, "s-3").diar_total_s);
}

// The flags force one interleaving. Run a waits in its memory callback until b has entered its
// own, and b stays there until a has returned. So a loads the pool and ends with one other run in
// flight, which skips the release; b then reuses the pool and, as the last run, releases it.
TEST(DiarizeAudio, ConcurrentRunsShareThePool)
{
    diag::Capture capture;
    DiarizationState state;
    Flag a_started;
    Flag b_started;
    Flag a_done;
    DiarizeAudioContext a_context = quiet_context();
    a_context.available_memory_mib = [&] {
        a_started.raise();
        b_started.wait();
        return std::optional<std::uint64_t>(1);
    };
    DiarizeAudioContext b_context = quiet_context();
    b_context.available_memory_mib = [&] {
        b_started.raise();
        a_done.wait();
        return std::optional<std::uint64_t>(1);
    };
    std::thread a([&] {
        EXPECT_TRUE(diarize_audio(state, a_context, meeting("a")));
        // Raised after diarize_audio has returned, so a's decision about the release is made
        // before b moves on to the pool.
        a_done.raise();
    });
    a_started.wait();
    // A fatal assertion here would leave the test while thread a is still joinable, and destroying
    // a joinable std::thread terminates the process.
    EXPECT_TRUE(diarize_audio(state, b_context, meeting("b")));
    a.join();
    EXPECT_TRUE(capture.contains("[Diarization] Loading ECAPA pool (first use)"));
    EXPECT_TRUE(capture.contains("[Diarization] Reusing cached ECAPA pool (" + std::to_string(ecapa_pool_size()) +
                                 " sessions)"));
    EXPECT_TRUE(capture.contains("[Memory] Skipping EcapaPool release (1 diarization(s) still in-flight)"));
    EXPECT_TRUE(capture.contains("[Memory] Released EcapaPool ("));
    EXPECT_FALSE(state.ecapa_cache);
}

// Tokens are looked up by session, so the second run's token takes the place of the first one's.
// When the older run ends it must not remove the newer token, or the cancel below would find
// nothing. Run b is held in its report callback until that cancel has been made.
TEST(CancelDiarization, TwoRunsOfOneSessionStayCancellable)
{
    diag::Capture capture;
    DiarizationState state;
    Flag b_in_run;
    Flag a_returned;
    DiarizeAudioContext a_context = quiet_context();
    a_context.write_report = [&](std::string_view, std::string_view, std::string_view)
        -> Result<std::optional<std::filesystem::path>, std::string> {
        b_in_run.wait();  // the newer run has replaced the token by now
        return std::optional<std::filesystem::path>();
    };
    DiarizeAudioContext b_context = quiet_context();
    b_context.write_report = [&](std::string_view, std::string_view, std::string_view)
        -> Result<std::optional<std::filesystem::path>, std::string> {
        b_in_run.raise();
        a_returned.wait();
        return std::optional<std::filesystem::path>();
    };
    // Starts as an error that differs from the expected one, so a run that never assigned it
    // cannot pass. Thread b writes it, and it is read after b.join().
    Result<DiarizationResult, std::string> b_result = Err(std::string("not run"));
    std::thread b;
    std::thread a([&] {
        EXPECT_TRUE(diarize_audio(state, a_context, meeting("same")));
    });
    // Start the newer run once the older one holds its token.
    while (!state.tokens.find("same"))
        std::this_thread::yield();
    b = std::thread([&] { b_result = diarize_audio(state, b_context, meeting("same")); });
    // Run a can finish only after b has raised b_in_run, so once this returns b is inside its
    // report callback with its token registered.
    a.join();
    // The older run has ended; the newer one can still be reached.
    cancel_diarization(state, "same");
    EXPECT_TRUE(capture.contains("[Command] Cancellation token cancelled for session: same"));
    a_returned.raise();
    b.join();
    ASSERT_FALSE(b_result);
    EXPECT_EQ(b_result.error(), "Cancelled by user");
    EXPECT_EQ(state.tokens.size(), 0u);
}

TEST(EcapaPoolCache, PathChangeRebuildsAndAFailedBuildKeepsTheEntry)
{
    diag::Capture capture;
    DiarizationState state;
    // Releasing an empty cache is allowed and prints nothing.
    release_ecapa_pool(state);
    EXPECT_TRUE(capture.texts().empty());

    const std::string model = resolve_ecapa_model_path().value();
    ASSERT_TRUE(acquire_ecapa_pool(state, model));
    const std::string broken = (testing::source_dir() / "tests/fixtures/diarization/ecapa/not_a_model.onnx").string();
    // The new pool has to be built before the cached one is replaced, so a model that fails to
    // load leaves the earlier entry in place.
    EXPECT_FALSE(acquire_ecapa_pool(state, broken));
    ASSERT_TRUE(state.ecapa_cache);
    EXPECT_EQ(state.ecapa_cache->first, model);

    // The copy has the same bytes under another path. It still causes a reload, because the cache
    // compares paths and not contents.
    const auto copy = testing::make_temp_dir("model") / ecapa_model_file_name;
    std::filesystem::copy_file(model, copy);
    ASSERT_TRUE(acquire_ecapa_pool(state, copy.string()));
    EXPECT_EQ(state.ecapa_cache->first, copy.string());
    EXPECT_TRUE(capture.contains("[Diarization] Loading ECAPA pool (first use)"));
    EXPECT_TRUE(capture.contains("[Diarization] Model path changed, reloading ECAPA pool"));
    release_ecapa_pool(state);
    EXPECT_FALSE(state.ecapa_cache);
}

TEST(ExtractLogMelFeatures, RateAndLengthChecks)
{
    diag::Capture capture;
    // 400 samples are enough for a frame, so the rate alone is wrong here. The next two calls take
    // the length limit from both sides: 399 samples fail, 400 give exactly one frame of 80 values.
    EXPECT_EQ(extract_log_mel_features(std::vector<float>(400, 0.1f), 8000).error(),
              "Feature extraction failed: Sample rate mismatch: expected 16000, got 8000");
    EXPECT_EQ(extract_log_mel_features(std::vector<float>(399, 0.1f), 16000).error(),
              "Feature extraction failed: Audio too short: 399 samples, need at least 400");
    auto frames = extract_log_mel_features(std::vector<float>(400, 0.1f), 16000);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), 1u);
    EXPECT_EQ((*frames)[0].size(), 80u);
    EXPECT_TRUE(capture.contains("  └─ Output shape: [1, 80]"));
}

} // namespace
} // namespace scribolant::diarization
