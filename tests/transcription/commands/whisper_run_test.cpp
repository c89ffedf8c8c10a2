#include "transcription/whisper/whisper_run.h"

#include "common/diag.h"
#include "common/wav/wav.h"
#include "support/run_program.h"
#include "standin_context.h"
#include "summarization/commands/summarization_state.h"
#include "support/sandbox.h"
#include "transcription/commands/transcription_state.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

namespace scribolant::transcription {
namespace {

namespace fs = std::filesystem;
using testing::Recorded;
using testing::StandinScript;

const std::string script_text = "Goedemorgen allemaal. We bespreken vandaag de begroting.";

// Builds a request that succeeds as it stands, so a test changes only the field it is about. The
// slot is new for each request, which keeps runs from sharing a child handle. The 6.75 s is the
// fixture's length, rounded.
WhisperRunRequest request_for(const fs::path& audio, const std::string& session = "sessie-1")
{
    WhisperRunRequest request;
    request.audio_path = audio.string();
    request.model_path = testing::test_model().string();
    request.session_id = session;
    request.slot = std::make_shared<WhisperSlot>();
    request.audio_duration_s = 6.75;
    return request;
}

// Puts one space between segments. A segment that kept the leading space of the child's output
// would show up as a double space and fail the comparison with the script.
std::string joined_text(const std::vector<TranscriptSegment>& segments)
{
    std::string text;
    for (const auto& s : segments)
        text += (text.empty() ? "" : " ") + s.text;
    return text;
}

// The plain CPU run with leading silence. The audio is trimmed into a copy, the child times its
// words against that copy, and the removed lead-in is added to segments and words afterwards.
TEST(WhisperRun, ScriptWordsComeBackTimedAfterTheSilence)
{
    StandinScript script(json::Value::object({{"text", script_text}}));
    auto recorded = std::make_shared<Recorded>();
    diag::Capture lines;
    auto segments = run_whisper_transcription(testing::standin_context(recorded), request_for(testing::speech_fixture()));
    ASSERT_TRUE(segments) << segments.error().display();
    ASSERT_FALSE(segments->empty());
    EXPECT_EQ(joined_text(*segments), script_text);
    // The speech starts at 2.0 s of the file; the trimmed lead-in is added back.
    EXPECT_GE(segments->front().start, 1.9);
    EXPECT_LE(segments->front().start, 2.3);
    ASSERT_TRUE(segments->front().words);
    EXPECT_EQ(segments->front().words->front().start, segments->front().start);
    EXPECT_TRUE(lines.contains("[Transcription] Silence trimmed: "));
    EXPECT_TRUE(lines.contains("[Transcription] Applied silence trim offset: +"));

    const auto argv = script.argv();
    // Checked before the indexed reads below, which would otherwise run past the end of a shorter
    // list.
    ASSERT_EQ(argv.size(), 20u) << ::testing::PrintToString(argv);
    // Entries 3, 9 and 17 are copied from the actual arguments because they vary per run or
    // machine; they match themselves here. The two paths get their own checks further down.
    const std::vector<std::string> flags_and_fixed = {"-m", testing::test_model().string(), "-f", argv[3], "-l", "nl",
                                                      "-ojf", "-pp", "-of", argv[9], "--entropy-thold", "2.4",
                                                      "--logprob-thold", "-1.0", "--no-speech-thold", "0.6", "-t",
                                                      argv[17], "--max-context", "0"};
    EXPECT_EQ(argv, flags_and_fixed);
    EXPECT_NE(argv[3], testing::speech_fixture().string());  // the trimmed copy
    EXPECT_EQ(fs::path(argv[9]).filename(), "transcript");
    // The copy and the run's folder are gone with the run.
    EXPECT_FALSE(fs::exists(argv[3]));
    EXPECT_FALSE(fs::exists(fs::path(argv[9]).parent_path()));
    // The log line names flags without their values, so paths and prompt text stay out of it. The
    // "-1.0" after "--logprob-thold" is missing from the list: it starts with a dash but is a
    // value.
    EXPECT_TRUE(lines.contains("[Transcription] Command: flags=[-m -f -l -ojf -pp -of --entropy-thold --logprob-thold "
                               "--no-speech-thold -t --max-context] prompt_words=0"));

    const auto progress = recorded->events_named("transcription-progress");
    ASSERT_FALSE(progress.empty());
    EXPECT_EQ(progress.back(), json::Value::parse(R"({"session_id":"sessie-1","stage":"transcribing","progress":100})"));
    // Progress goes out under two event names; the pipeline variant carries no stage.
    EXPECT_EQ(recorded->events_named("pipeline:transcription-progress").back(),
              json::Value::parse(R"({"session_id":"sessie-1","progress":100})"));
}

// The child may place times past the end of the audio, or an end before its
// start; they come back within the audio and in order, words too, before any
// later stage cuts audio by them.
TEST(WhisperRun, TimesPastTheAudiosEndAreClamped)
{
    // Offsets are in milliseconds. The timestamp texts are left blank because the expected times
    // come from the offsets.
    const auto token = [](const char* text, int from, int to) {
        return json::Value::object({{"text", text},
                                    {"timestamps", json::Value::object({{"from", ""}, {"to", ""}})},
                                    {"offsets", json::Value::object({{"from", from}, {"to", to}})},
                                    {"id", 1},
                                    {"p", 0.9}});
    };
    const auto segment = [&](int from, int to, const char* text, json::Value tokens) {
        return json::Value::object({{"timestamps", json::Value::object({{"from", ""}, {"to", ""}})},
                                    {"offsets", json::Value::object({{"from", from}, {"to", to}})},
                                    {"text", text},
                                    {"tokens", std::move(tokens)}});
    };
    // Three kinds of bad timing in a file of about 6.75 s: an end far past the audio (28 s), an
    // end before its start (2.5 s against 3.0 s), and a segment that lies wholly past the end (26
    // to 28 s). The tokens repeat the same errors so the words are tested too.
    json::Value doc = json::Value::object(
        {{"transcription",
          json::Value::array({segment(500, 28000, " Goed lang.",
                                      json::Value::array({token(" Goed", 500, 900), token(" lang.", 900, 28000)})),
                              segment(3000, 2500, " Terug.", json::Value::array({token(" Terug.", 3000, 2500)})),
                              segment(26000, 28000, " Erna.", json::Value::array({token(" Erna.", 26000, 28000)}))})}});
    // With "json_raw" the child writes this document as its output instead of building one from a
    // text.
    StandinScript script(json::Value::object({{"json_raw", json::write(doc, json::Style::Compact)}}));
    auto head = wav::read_wav_head(testing::speech_fixture());
    ASSERT_TRUE(head);
    // The limit is read from the untrimmed fixture, since the returned times refer to that file
    // and not to the shorter copy the child heard.
    const double length = *wav::wav_present_seconds(*head);

    diag::Capture lines;
    auto segments = run_whisper_transcription(testing::standin_context(std::make_shared<Recorded>()),
                                              request_for(testing::speech_fixture()));
    ASSERT_TRUE(segments) << segments.error().display();
    ASSERT_EQ(segments->size(), 3u);
    for (const auto& s : *segments) {
        SCOPED_TRACE(s.text);
        EXPECT_LE(s.start, s.end);
        EXPECT_LE(s.end, length);
        // Words are optional; a segment without them gives an empty list and the loop does
        // nothing.
        for (const auto& w : s.words.value_or(std::vector<WordTiming>{})) {
            EXPECT_LE(w.start, w.end);
            EXPECT_LE(w.end, length);
        }
    }
    EXPECT_DOUBLE_EQ(segments->front().end, length);
    EXPECT_LT(segments->front().start, length - 1.0);  // a start inside the audio stays
    // The third segment started past the end, so both of its times land on the limit and it has
    // zero length. It is kept rather than dropped.
    EXPECT_DOUBLE_EQ(segments->back().start, length);
    // An end before its start is raised to the start; the start is not moved back.
    EXPECT_DOUBLE_EQ((*segments)[1].end, (*segments)[1].start);
    // The count includes the reversed segment, although its times lay within the audio.
    EXPECT_TRUE(lines.contains("[Transcription] Clamped 3 segment(s) to the audio's end at "));
}

// The trimmed copy exists only while the run lasts, so its permissions have to be read in the
// middle of one. The child is held until the go file appears, and the run sits on another thread
// meanwhile.
TEST(WhisperRun, TheTrimmedCopyIsTheUsersAlone)
{
    // The stand-in waits for the go file while the copy is looked at.
    const fs::path go = testing::make_temp_dir("go") / "go";
    StandinScript script(json::Value::object({{"go_file", go.string()}}));
    auto run = std::async(std::launch::async, [] {
        return run_whisper_transcription(testing::standin_context(std::make_shared<Recorded>()),
                                         request_for(testing::speech_fixture()));
    });
    std::vector<std::string> argv;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    // Waits for the child's argument log, which is where the path of the copy can be found. The
    // deadline stops the test from hanging if no child ever starts.
    while (argv.empty() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (fs::exists(script.argv_log()))
            argv = script.argv();
    }
    // A plain condition, not an assertion: returning here would leave the child waiting for the go
    // file and the future's destructor waiting for the run. The size is asserted at the end, once
    // the child has been released.
    if (argv.size() >= 4) {
        // The mask covers the owner, group and other bits, so the copy must be readable and
        // writable by its owner and closed to everyone else.
        EXPECT_EQ(fs::status(argv[3]).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    testing::write_file(go, "");
    EXPECT_TRUE(run.get());
    ASSERT_GE(argv.size(), 4u);
}

// Covers the arguments that depend on the request. A thread count of 3 is passed on, 64 is capped
// at 32. Without a prompt the context size is 0, with one it is 64. The upper-case file name shows
// that the extension check ignores case.
TEST(WhisperRun, CommandLineFollowsTheRequest)
{
    const fs::path upper = testing::make_temp_dir() / "BLOK.WAV";
    fs::copy_file(testing::speech_fixture(), upper);
    const struct {
        const char* name;
        std::uint64_t offset_ms;
        std::uint32_t threads;
        std::string prompt;
        fs::path audio;
        std::vector<std::string> tail;  // after "--no-speech-thold 0.6"
    } cases[] = {
        {"offset, no trimming", 5000, 3, "", testing::speech_fixture(), {"-t", "3", "--offset-t", "5000", "--max-context", "0"}},
        {"prompt", 0, 64, "Jansen Pietersen", upper, {"-t", "32", "--max-context", "64", "--prompt", "Jansen Pietersen"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinScript script;
        auto context = testing::standin_context(std::make_shared<Recorded>());
        // The run asks for prompt terms with a fixed budget of 600, whatever the case.
        context.prompt_terms = [&](std::size_t budget) -> Result<std::string, std::string> {
            EXPECT_EQ(budget, 600u);
            return c.prompt;
        };
        auto request = request_for(c.audio);
        request.offset_ms = c.offset_ms;
        request.threads = c.threads;
        diag::Capture lines;
        auto segments = run_whisper_transcription(context, std::move(request));
        ASSERT_TRUE(segments) << segments.error().display();
        const auto argv = script.argv();
        ASSERT_GE(argv.size(), 16u);
        // The first 16 arguments do not depend on these cases; entry 16 is "-t", where the
        // comparison starts.
        EXPECT_EQ(std::vector<std::string>(argv.begin() + 16, argv.end()), c.tail);
        if (c.offset_ms != 0) {
            // The child skips the offset itself; the run neither trims nor shifts.
            EXPECT_EQ(argv[3], c.audio.string());
            EXPECT_FALSE(lines.contains("[Transcription] Silence trimmed"));
            ASSERT_FALSE(segments->empty());
            // An offset of 5000 ms means nothing can start before 5.0 s. The child's times already
            // count from the start of the file, so adding the offset again would be wrong.
            EXPECT_GE(segments->front().start, 5.0);
        }
    }
}

// Records that it was asked to stop, so a test can see that the language model was released
// without running a server.
class FakeServer : public summarization::LlamaServerInstance {
public:
    void stop(std::stop_token) override { stopped = true; }
    bool stopped = false;
};

// Joins the run to the real release function of the summarization side. The release stops the
// server and takes the run lock, and the object it returns keeps that lock until the whisper run
// is over, so a summary cannot claim the GPU halfway.
TEST(WhisperRun, GpuPathRunsTheCudaCopyAndLogsTheRelease)
{
    StandinScript script;
    auto recorded = std::make_shared<Recorded>();
    auto summary = summarization::summarization_state_init();
    auto server = std::make_shared<FakeServer>();
    summary->server = server;
    auto context = testing::standin_context(recorded);
    std::vector<bool> asked;
    // Notes which build is requested. The list must end up as one entry, true: the GPU copy is
    // asked for once and the CPU copy not at all.
    context.whisper_exe = [&](bool on_gpu) -> Result<fs::path, std::string> {
        asked.push_back(on_gpu);
        return testing::standin_exe(on_gpu);
    };
    context.gpu_gate = [] { return WhisperGate{true, "0", "Supported"}; };
    context.release_llm_for_gpu = [&](std::stop_token stop) {
        auto release = summarization::release_llm_for_gpu_transcription(*summary, stop);
        EXPECT_TRUE(summary->run_lock.held());  // held for the whole run
        return release;
    };
    auto request = request_for(testing::speech_fixture());
    request.capture = std::make_shared<sidecar_stderr::StderrCapture>();
    auto segments = run_whisper_transcription(context, std::move(request));
    ASSERT_TRUE(segments) << segments.error().display();
    EXPECT_EQ(asked, std::vector<bool>{true});
    EXPECT_TRUE(server->stopped);
    // The lock has to be free again after the run, or later summaries would wait for it.
    EXPECT_FALSE(summary->run_lock.held());
    EXPECT_EQ(recorded->log["sessie-1"].llama_released_before_whisper, "stopped");
    EXPECT_TRUE(recorded->log["sessie-1"].whisper_slot_wait_ms.has_value());
}

// The gate names device "0" in both rounds, so the device text alone must not switch the GPU on;
// the flag decides. The child reports the device on stderr when it sees one, and the capture makes
// that line visible.
TEST(WhisperRun, CudaDevicesAreSetOnTheGpuPathOnly)
{
    for (bool on_gpu : {true, false}) {
        SCOPED_TRACE(on_gpu);
        StandinScript script;
        auto summary = summarization::summarization_state_init();
        auto context = testing::standin_context(std::make_shared<Recorded>());
        context.gpu_gate = [on_gpu] { return WhisperGate{on_gpu, std::string("0"), on_gpu ? "Supported" : "NoGpu"}; };
        context.release_llm_for_gpu = [&](std::stop_token stop) {
            return summarization::release_llm_for_gpu_transcription(*summary, stop);
        };
        auto request = request_for(testing::speech_fixture());
        // The test keeps its own pointer because the request is moved into the run, and the lines
        // are read afterwards.
        auto capture = std::make_shared<sidecar_stderr::StderrCapture>();
        request.capture = capture;
        ASSERT_TRUE(run_whisper_transcription(context, std::move(request)));
        bool cuda_line = false;
        for (const auto& line : capture->snapshot().lines)
            cuda_line = cuda_line || line.find("Device 0: Stand-in GPU") != std::string::npos;
        EXPECT_EQ(cuda_line, on_gpu);
    }
}

// The test holds the run lock itself, so the run gets stuck in the release step before any launch.
// A stop request must end that wait, report a cancellation and leave no process id file and no log
// entry.
TEST(WhisperRun, CancelledWhileWaitingForTheRunLockStartsNoChild)
{
    StandinScript script;
    auto recorded = std::make_shared<Recorded>();
    auto summary = summarization::summarization_state_init();
    auto held = summarization::acquire_run_lock_or_cancel(*summary, {});
    ASSERT_TRUE(held);
    auto context = testing::standin_context(recorded);
    context.gpu_gate = [] { return WhisperGate{true, "0", "Supported"}; };
    context.release_llm_for_gpu = [&](std::stop_token stop) {
        return summarization::release_llm_for_gpu_transcription(*summary, stop);
    };
    std::stop_source cancel;
    auto request = request_for(testing::speech_fixture());
    request.stop = cancel.get_token();
    auto run = std::async(std::launch::async, [&] { return run_whisper_transcription(context, std::move(request)); });
    // Still pending after 300 ms, which shows that the run is blocked on the lock when the stop is
    // requested.
    EXPECT_EQ(run.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    cancel.request_stop();
    auto outcome = run.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), "Transcription cancelled by user");
    EXPECT_FALSE(fs::exists(script.pid_file()));
    EXPECT_TRUE(recorded->log.empty());
}

// One table for the ways a run can fail. A case changes the child's script, the context or the
// request, and states how the display text begins and what else it contains.
TEST(WhisperRun, FailuresAreReported)
{
    const fs::path dir = testing::make_temp_dir();
    testing::write_file(dir / "not-executable", "#!/bin/false\n");
    // The content is a valid WAV file, so the refusal can only be about the name.
    fs::copy_file(testing::speech_fixture(), dir / "audio.wav.bak");
    const std::string model = testing::test_model().string();
    const std::string audio_report = "audio: speech_after_silence.wav (215932 bytes)";

    // In the capture case the tail begins at "zwei": older lines such as "eins" are left out of
    // the report. In the timeout case the child sleeps 60 s and the limit is overridden to 800 ms,
    // yet the text says 300 seconds, because that figure follows from the audio length. For 6.75 s
    // of audio it is the minimum.
    const struct {
        const char* name;
        json::Value script;
        std::function<void(TranscriptionContext&, WhisperRunRequest&)> change;
        std::string starts;  // the display text begins so
        std::string contains;
    } cases[] = {
        {"exit code", {{"exit_code", 3}}, nullptr,
         "Whisper process failed: Exit code: 3 | binary: whisper-cli | model: ggml-large-v3.bin (14 bytes) | " +
             audio_report + " | stdout_len: ",
         "| stderr_tail: <geen>"},
        {"exit code with a capture", {{"exit_code", 4}, {"stderr_lines", {"eins", "zwei", "drei"}}},
         [](TranscriptionContext&, WhisperRunRequest& r) { r.capture = std::make_shared<sidecar_stderr::StderrCapture>(); },
         "Whisper process failed: Exit code: 4 | ", "| stderr_tail: zwei | drei | whisper_print_timings:"},
        {"no output file", {{"no_json", true}}, nullptr,
         "Failed to parse JSON output: Output JSON file not found (transcript.json) | binary: whisper-cli | model: "
         "ggml-large-v3.bin | " + audio_report + " | whisper ran for ",
         "| stderr_tail: "},
        {"unreadable output", {{"json_raw", "{}"}}, nullptr, "Failed to parse JSON output: Parse error: missing field `transcription`", ""},
        {"timeout", {{"sleep_ms", 60000}},
         [](TranscriptionContext& c, WhisperRunRequest&) { c.timeout = std::chrono::milliseconds(800); },
         "Transcription timeout after 300 seconds", ""},
        {"spawn failure", {},
         [dir](TranscriptionContext& c, WhisperRunRequest&) {
             c.whisper_exe = [dir](bool) -> Result<fs::path, std::string> { return dir / "not-executable"; };
         },
         "Whisper process failed: Process spawn failed: ", "(exists: true) | model: " + model + " (14 bytes) | audio: "},
        {"engines layout", {},
         [](TranscriptionContext& c, WhisperRunRequest&) {
             // An error from the resolver is wrapped in the process failure text, with its own
             // message kept at the end.
             c.whisper_exe = [](bool) -> Result<fs::path, std::string> { return Err_text("engines-v1: x ontbreekt"); };
         },
         "Whisper process failed: engines-v1 lay-out ongeldig — whisper niet geresolved: engines-v1: x ontbreekt", ""},
        {"no model", {}, [](TranscriptionContext&, WhisperRunRequest& r) { r.model_path = "/geen/model.bin"; },
         "Whisper model not found at path: Whisper model niet gevonden op pad: /geen/model.bin", ""},
        {"no audio", {}, [](TranscriptionContext&, WhisperRunRequest& r) { r.audio_path = "/geen/audio.wav"; },
         "Audio file not found at path: Audio bestand niet gevonden op pad: /geen/audio.wav", ""},
        {"not .wav", {}, [dir](TranscriptionContext&, WhisperRunRequest& r) { r.audio_path = (dir / "audio.wav.bak").string(); },
         "Invalid WAV format: File must have .wav extension", ""},
        {"empty session id", {}, [](TranscriptionContext&, WhisperRunRequest& r) { r.session_id = "!?"; },
         "Whisper process failed: Invalid session_id", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StandinScript script(c.script);
        auto context = testing::standin_context(std::make_shared<Recorded>());
        auto request = request_for(testing::speech_fixture());
        // Cases without a change hold an empty function, and calling that would throw.
        if (c.change)
            c.change(context, request);
        diag::Capture lines;
        auto outcome = run_whisper_transcription(context, std::move(request));
        ASSERT_FALSE(outcome);
        const std::string text = outcome.error().display();
        EXPECT_EQ(text.rfind(c.starts, 0), 0u) << text;
        EXPECT_NE(text.find(c.contains), std::string::npos) << text;
        // Whatever ended the run, its child is gone.
        const std::string pid = testing::read_file(script.pid_file());
        // Runs refused before the launch leave no process id, and std::stoul would throw on the
        // empty text.
        if (!pid.empty()) {
            EXPECT_FALSE(testing::process_alive(static_cast<std::uint32_t>(std::stoul(pid))));
        }
    }
}

TEST(WhisperStandin, RefusesWhatTheRealChildWouldRefuse)
{
    const fs::path dir = testing::make_temp_dir();
    // Both files hold one second of sound: 8000 samples at 8 kHz, and 32000 interleaved samples
    // over two channels at 16 kHz. Only the format differs from what is accepted.
    ASSERT_TRUE(wav::write_pcm16(dir / "8k.wav", 8000, 1, std::vector<std::int16_t>(8000, 100)));
    ASSERT_TRUE(wav::write_pcm16(dir / "stereo.wav", 16000, 2, std::vector<std::int16_t>(32000, 100)));
    const std::string model = testing::test_model().string();
    const std::string speech = testing::speech_fixture().string();
    const std::string out = (dir / "out").string();
    const struct {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {"unknown flag", {"-m", model, "-f", speech, "-of", out, "--beam-size", "5"}, 2},
        {"flag without value", {"-m", model, "-f", speech, "-of"}, 2},
        {"no model", {"-m", (dir / "none.bin").string(), "-f", speech, "-of", out}, 1},
        {"8 kHz", {"-m", model, "-f", (dir / "8k.wav").string(), "-of", out}, 1},
        {"stereo", {"-m", model, "-f", (dir / "stereo.wav").string(), "-of", out}, 1},
        {"fine", {"-m", model, "-f", speech, "-of", out, "-l", "nl", "-ojf", "-pp", "-t", "2"}, 0},
    };
    ::unsetenv("WHISPER_STANDIN_SCRIPT");
    // The script variable is cleared first, so that a leftover value cannot steer these runs. The
    // accepted case comes last and leaves the output that is read after the loop.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = {testing::standin_exe().string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto result = testing::run_program(argv);
        EXPECT_EQ(result.exit_code, c.exit_code) << result.err;
    }
    // Without a script: one built-in Dutch sentence per speech region.
    const std::string written = testing::read_file(out + ".json");
    // The sentence starts with a space inside the quotes, as the engine's own segment texts do.
    EXPECT_NE(written.find("\"text\": \" Goedemorgen allemaal, welkom bij het overleg.\""), std::string::npos) << written;
}

TEST(WhisperRun, ThreadCountTimeoutAndLogHelpers)
{
    // A requested count wins over the environment, so 5 beats "7". The environment value comes
    // next and is held between 1 and 32: "0" gives 1, "99" gives 32, and a leading plus is
    // accepted. Text that is no number gives 6 on 8 processors, with the source still reported as
    // "env". With neither set, the processor count decides, and an unknown count gives 2.
    const struct {
        std::uint32_t requested;
        std::optional<std::string> env;
        std::optional<std::uint32_t> processors;
        std::uint32_t count;
        const char* source;
    } threads[] = {
        {64, std::nullopt, 8, 32, "config"}, {5, "7", 8, 5, "config"},   {0, "0", 8, 1, "env"},
        {0, "+12", 8, 12, "env"},           {0, "99", 8, 32, "env"},    {0, "acht", 8, 6, "env"},
        {0, std::nullopt, 3, 2, "auto"},    {0, std::nullopt, 20, 16, "auto"}, {0, std::nullopt, std::nullopt, 2, "auto"},
    };
    for (const auto& t : threads) {
        auto choice = whisper_thread_count(t.requested, t.env, t.processors);
        EXPECT_EQ(choice.count, t.count) << t.requested << " " << t.env.value_or("-");
        EXPECT_EQ(choice.source, t.source);
    }
    {
        // The capture lives in its own block, so it sees the line from this call and not those
        // from the table.
        diag::Capture lines;
        (void)whisper_thread_count(0, "0", 8);
        EXPECT_TRUE(lines.contains("[Transcription] SCRIBOLANT_WHISPER_THREADS=0 clamped to 1"));
    }
    // Ten times the audio length with a minimum of 300 s: 12.3 s would give 123 and is raised,
    // 3600 s gives 36000. A length that is not a number falls back to the minimum.
    EXPECT_EQ(whisper_timeout_seconds(12.3), 300u);
    EXPECT_EQ(whisper_timeout_seconds(3600.0), 36000u);
    EXPECT_EQ(whisper_timeout_seconds(std::nan("")), 300u);
    // The prompt text starts with a dash here, so picking flags by their first character would
    // leak it into the log. Only its word count may appear.
    EXPECT_EQ(whisper_command_log_line({"-m", "/p/model.bin", "-t", "4", "--prompt", "-geheim", "--max-context", "64"}, 1),
              "[Transcription] Command: flags=[-m -t --prompt --max-context] prompt_words=1");
    // A no-break space, a double space and a tab all separate words, and runs of blanks add no
    // empty words, which leaves four.
    EXPECT_EQ(count_words(std::string(" Jansen\u00a0Pietersen  de\tVries ")), 4u);
    EXPECT_EQ(count_words(std::nullopt), 0u);
    EXPECT_EQ(prompt_size_note(std::string("ab")), ", 2 chars");
    EXPECT_EQ(report_file_name("/a/b/model.bin"), "model.bin");
    // A path without a final name gets a placeholder, so the report does not show a blank.
    EXPECT_EQ(report_file_name("/"), "<onbekend>");
}

} // namespace
} // namespace scribolant::transcription
