/*
 * Runs the transcription commands against a scripted child process and checks what they return,
 * log and leave behind. A StandinScript sets what the child does and exposes its argument log and
 * process id; the context from standin_context collects events and log entries in a Recorded
 * object. The commands share a state object that maps a session key to the running child's slot
 * and to its stop token, which is how a cancel reaches a run on another thread. The script has to
 * exist before the command starts, since the child it steers is launched inside the call.
 */
#include "transcription/commands/transcription_commands.h"

#include "common/diag.h"
#include "platform/folders.h"
#include "platform/system_info.h"
#include "standin_context.h"
#include "support/sandbox.h"
#include "transcription/commands/transcription_state.h"
#include "transcription/commands/whisper_registration.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace scribolant::transcription {
namespace {

namespace fs = std::filesystem;
using testing::Recorded;
using testing::StandinScript;

fs::path temp_root() { return *platform::temp_dir(); }

// A block file as the upload leaves it: inside the temporary folder.
fs::path block_in_temp(const std::string& name = "blok.wav")
{
    // The number in the folder name keeps blocks with the same file name apart; copy_file throws
    // when its target already exists.
    const fs::path dir = temp_root() / ("upload-" + std::to_string(std::rand()));
    fs::create_directories(dir);
    fs::copy_file(testing::speech_fixture(), dir / name);
    return dir / name;
}

// Polls up to 600 times with 50 ms between reads, so it gives up after roughly 30 seconds. An
// empty read counts as not written yet, which covers a file that was created but not filled. On
// timeout the result is empty, and a caller has to check that before std::stoul, which throws on
// text without digits.
std::string wait_for_file(const fs::path& path)
{
    for (int i = 0; i < 600; ++i) {
        const std::string text = testing::read_file(path);
        if (!text.empty())
            return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return {};
}

// The refusal is decided on the resolved path, not on the path as given. A link that lies in the
// temporary folder but points outside is refused, and the message names the link's target. Refused
// files must survive, because a block that is accepted gets deleted after its run.
TEST(TranscribeChunk, BlockFilesOutsideTheTemporaryFolderAreRefusedAndKept)
{
    StandinScript script;
    auto state = transcription_state_new();
    const fs::path outside = testing::make_temp_dir("home") / "blok.wav";
    fs::copy_file(testing::speech_fixture(), outside);
    const fs::path folder_inside = temp_root() / "een-map.wav";
    fs::create_directories(folder_inside);
    const fs::path link_inside = temp_root() / "link.wav";
    fs::create_symlink(outside, link_inside);
    // The messages quote the canonical path, so the expected text has to be built from it too; the
    // raw path would differ wherever a parent folder is itself a link.
    const fs::path canonical_outside = fs::canonical(outside);

    const struct {
        const char* name;
        std::string path;
        std::string error;
        fs::path kept;
    } cases[] = {
        {"missing", "nergens/blok.wav", "Chunk WAV niet gevonden: nergens/blok.wav", {}},
        {"outside", outside.string(), "Chunk WAV moet in temp directory staan: " + canonical_outside.string(), outside},
        {"link to outside", link_inside.string(), "Chunk WAV moet in temp directory staan: " + canonical_outside.string(), outside},
        {"folder inside", folder_inside.string(), "Chunk WAV is geen bestand: " + fs::canonical(folder_inside).string(), folder_inside},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = transcribe_chunk(testing::standin_context(std::make_shared<Recorded>()), *state, "sessie",
                                        c.path, 1000);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), c.error);
        if (!c.kept.empty()) {
            EXPECT_TRUE(fs::exists(c.kept));
        }
    }
    // The child logs its arguments when it runs, so a missing log shows that the refusals came
    // before any launch.
    EXPECT_FALSE(fs::exists(script.argv_log()));  // no child was started
    EXPECT_TRUE(state->children.empty());
}

// Follows one block from upload to result. The fixture's speech starts about 2.0 s into the file
// and the offset is 300000 ms, so the first segment has to start near 300 + 2.0 = 302.0 s, which
// gives the bounds 301.9 and 302.3.
TEST(TranscribeChunk, TimesMoveByTheBlockOffsetAndTheBlockIsConsumed)
{
    StandinScript script(json::Value::object({{"text", "Goedemorgen allemaal."}}));
    auto state = transcription_state_new();
    auto recorded = std::make_shared<Recorded>();
    const fs::path block = block_in_temp();
    diag::Capture lines;
    auto segments = transcribe_chunk(testing::standin_context(recorded), *state, "sessie", block.string(), 300000);
    ASSERT_TRUE(segments) << segments.error();
    ASSERT_FALSE(segments->empty());
    EXPECT_GE(segments->front().start, 301.9);
    EXPECT_LE(segments->front().start, 302.3);
    ASSERT_TRUE(segments->front().words);
    // Exact equality is intended: segment and word must be moved by the same amounts, otherwise
    // word highlighting would drift from its segment.
    EXPECT_EQ(segments->front().words->front().start, segments->front().start);
    EXPECT_FALSE(fs::exists(block));
    EXPECT_TRUE(lines.contains("[BL6] Chunk transcription complete: " + std::to_string(segments->size()) +
                               " segments (offset 300000ms applied)"));
    // The block key names the run's progress events.
    EXPECT_EQ(recorded->events_named("transcription-progress").back()["session_id"], "sessie-bl6-chunk");
    // The log is kept under the plain session id, while events and cancellation use the key with
    // the block suffix.
    EXPECT_EQ(recorded->log_tasks, std::vector<std::string>{"sessie"});
    EXPECT_TRUE(state->children.empty());
    EXPECT_EQ(state->tokens.size(), 0u);
    // "-t" is the block thread count.
    const auto argv = script.argv();
    // Index 17 is the value after "-t"; the logged arguments start at "-m", without the program
    // name.
    EXPECT_EQ(argv[17], std::to_string(block_thread_count(platform::available_processors())));
}

// A block is deleted on failure as well as on success. The first case fails before a child is
// started, the second after the child exits with code 3, so both sides of the launch are covered.
TEST(TranscribeChunk, FailuresStillConsumeTheBlock)
{
    const struct {
        const char* name;
        json::Value script;
        bool model_found;
        std::string error;
    } cases[] = {
        {"no model", json::Value::object(), false, "Whisper model niet gevonden."},
        {"child fails", {{"exit_code", 3}}, true, "Whisper process failed: Exit code: 3 | "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinScript script(c.script);
        auto state = transcription_state_new();
        auto context = testing::standin_context(std::make_shared<Recorded>());
        if (!c.model_found)
            context.resolve_whisper_model = []() -> Result<std::string, std::string> {
                return Err_text("Whisper model niet gevonden.");
            };
        const fs::path block = block_in_temp();
        auto outcome = transcribe_chunk(context, *state, "sessie", block.string(), 0);
        ASSERT_FALSE(outcome);
        // Compares the beginning only, since the rest of the message carries details of the run
        // such as file names and sizes.
        EXPECT_EQ(outcome.error().rfind(c.error, 0), 0u) << outcome.error();
        EXPECT_FALSE(fs::exists(block));
    }
}

// Cancels from the test's thread while the run blocks on another. The child sleeps for two
// minutes, far longer than the test needs, so an early end can only come from the cancel. Script,
// state and block are declared before the future, whose destructor waits for the task that uses
// them.
TEST(CancelTranscription, TheBlockKeyStopsABlockRunThePlainIdDoesNot)
{
    StandinScript script(json::Value::object({{"sleep_ms", 120000}}));
    auto state = transcription_state_new();
    const fs::path block = block_in_temp();
    auto run = std::async(std::launch::async, [&] {
        return transcribe_chunk(testing::standin_context(std::make_shared<Recorded>()), *state, "sessie",
                                block.string(), 0);
    });
    // The process id appears once the child is up; cancelling earlier would test a run that had
    // not launched anything yet.
    const std::string pid_text = wait_for_file(script.pid_file());
    ASSERT_FALSE(pid_text.empty());
    const auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));

    diag::Capture lines;
    cancel_transcription(*state, "sessie");
    EXPECT_TRUE(lines.contains("[Command] No active transcription for session: sessie"));
    // Half a second without a result shows that the plain id did not reach the run.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    EXPECT_TRUE(testing::process_alive(pid));

    cancel_transcription(*state, "sessie-bl6-chunk");
    // A repeated cancel must do no harm, whether the run is still winding down or has already
    // removed its key.
    cancel_transcription(*state, "sessie-bl6-chunk");
    auto outcome = run.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), "Cancelled");
    EXPECT_FALSE(testing::process_alive(pid));
    EXPECT_FALSE(fs::exists(block));
    EXPECT_TRUE(lines.contains("[Command] Cancellation token triggered for session: sessie-bl6-chunk"));
    EXPECT_TRUE(state->children.empty());
}

// The later registration takes over the key's slot. When the earlier one is destroyed it must
// compare before it erases: removing by key alone would drop the second run's entry and leave that
// run impossible to cancel.
TEST(WhisperRunRegistration, OverlappingRunsOfOneKeyRemoveOnlyTheirOwnEntries)
{
    auto state = transcription_state_new();
    auto first = std::make_unique<WhisperRunRegistration>(*state, "k");
    auto second = std::make_unique<WhisperRunRegistration>(*state, "k");
    EXPECT_EQ(state->children.at("k"), second->slot());
    first.reset();
    ASSERT_EQ(state->children.count("k"), 1u);
    EXPECT_EQ(state->children.at("k"), second->slot());
    EXPECT_TRUE(state->tokens.request_stop("k"));
    EXPECT_TRUE(second->token().stop_requested());
    second.reset();
    EXPECT_TRUE(state->children.empty());
    EXPECT_EQ(state->tokens.size(), 0u);

    // A parent token (the pipeline's run) stops the run too.
    std::stop_source pipeline;
    // The registration has its own token that also follows the parent's, so a stop on the parent
    // is seen here without a request under the key "p".
    WhisperRunRegistration child_run(*state, "p", pipeline.get_token());
    pipeline.request_stop();
    EXPECT_TRUE(child_run.token().stop_requested());
}

// Passes the WAV as bytes, so the command has to write its own temporary file and remove it
// afterwards. Without a language the child is told "nl"; an explicit one goes through unchanged.
TEST(GenerateTranscriptFromData, WritesTheTemporaryWavRunsAndLogs)
{
    const std::string wav = testing::read_file(testing::speech_fixture());
    const struct {
        const char* name;
        std::optional<std::string> language;
        const char* expected_language;
    } cases[] = {{"no language", std::nullopt, "nl"}, {"explicit", "en", "en"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinScript script(json::Value::object({{"text", "Hallo, wereld."}}));
        auto state = transcription_state_new();
        auto recorded = std::make_shared<Recorded>();
        auto segments = generate_transcript_from_data(testing::standin_context(recorded), *state, "sessie-7", wav,
                                                      testing::test_model().string(), c.language);
        ASSERT_TRUE(segments) << segments.error();
        ASSERT_FALSE(segments->empty());
        std::string text;
        for (const auto& segment : *segments)
            text += (text.empty() ? "" : " ") + segment.text;
        EXPECT_EQ(text, "Hallo, wereld.");
        EXPECT_GE(segments->front().start, 1.9);
        const auto argv = script.argv();
        EXPECT_EQ(argv[5], c.expected_language);
        EXPECT_FALSE(fs::exists(*temp_wav_path_for_session("sessie-7")));
        const auto& entry = recorded->log["sessie-7"];
        // A 44-byte header and 32000 bytes per second (16 kHz, mono, 16 bits) give (215932 - 44) /
        // 32000, about 6.75 s.
        EXPECT_DOUBLE_EQ(entry.audio_duration_s.value_or(-1), (215932.0 - 44) / 32000);
        EXPECT_TRUE(entry.whisper_prepare_s && entry.whisper_available_ram_mb_at_start && entry.whisper_duration_s);
        EXPECT_EQ(entry.whisper_segments, segments->size());
        const auto progress = recorded->events_named("transcription-progress");
        ASSERT_GE(progress.size(), 3u);
        EXPECT_EQ(progress[0], json::Value::parse(R"({"session_id":"sessie-7","stage":"preparing","progress":null})"));
        EXPECT_EQ(progress[1], json::Value::parse(R"({"session_id":"sessie-7","stage":"transcribing","progress":0})"));
    }
}

TEST(GenerateTranscriptFromData, BadSessionIdAndFailedRuns)
{
    StandinScript script(json::Value::object({{"exit_code", 5}}));
    auto state = transcription_state_new();
    auto recorded = std::make_shared<Recorded>();
    // No character of this id is usable in a file name, so the command stops before the dummy
    // audio and model matter. The "preparing" event has already gone out by then.
    auto bad_id = generate_transcript_from_data(testing::standin_context(recorded), *state, "?!", "RIFF", "m", {});
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error(), "Ongeldige sessie-ID");
    EXPECT_EQ(recorded->events_named("transcription-progress").size(), 1u);  // "preparing" only

    const std::string wav = testing::read_file(testing::speech_fixture());
    auto failed = generate_transcript_from_data(testing::standin_context(recorded), *state, "s8", wav,
                                                testing::test_model().string(), {});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().rfind("Whisper process failed: Exit code: 5 | ", 0), 0u);
    // The audio length is known before the child starts and stays in the log; the segment count
    // exists only after a successful run.
    EXPECT_FALSE(recorded->log["s8"].whisper_segments.has_value());
    EXPECT_TRUE(recorded->log["s8"].audio_duration_s.has_value());
    EXPECT_FALSE(fs::exists(*temp_wav_path_for_session("s8")));
}

TEST(TranscriptionCommands, SmallRules)
{
    // Half of the processors, rounded down: 5 gives 2. An unknown count also gives 2.
    EXPECT_EQ(block_thread_count(16), 8u);
    EXPECT_EQ(block_thread_count(6), 3u);
    EXPECT_EQ(block_thread_count(5), 2u);
    EXPECT_EQ(block_thread_count(std::nullopt), 2u);
    EXPECT_EQ(audio_duration_from_size(44), 0.0);
    EXPECT_EQ(audio_duration_from_size(32044), 1.0);
    // Separators are dropped from the id, so it cannot lead the file into another folder.
    EXPECT_EQ(temp_wav_path_for_session("a/b:c")->filename(), "scribolant_abc.wav");
}

} // namespace
} // namespace scribolant::transcription
