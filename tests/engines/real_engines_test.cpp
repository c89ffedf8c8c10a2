// The real engines set-up built, laid into build/bin/engines and driven by
// our own code with tiny random-weight models (tests/fixtures/engines/
// make_models.py, run before these tests): the argument lines, output files
// and HTTP answers our code expects are what the real programs produce.
// The models answer gibberish; only the plumbing is checked.
//
// RealEngines.* start no server; RealServer.* use the fixed port and run
// in a CTest entry of their own that holds its lock.
#include "common/json/json.h"
#include "engines_layout/engines_layout.h"
#include "platform/process.h"
#include "platform/process_probe.h"
#include "summarization/llama_server/llama_server.h"
#include "summarization/qwen3/infer_cli.h"
#include "summarization/qwen3/prompts.h"
#include "summarization/qwen3/server_calls.h"
#include "support/llama_server_support.h"
#include "support/sandbox.h"
#include "support/served_core.h"
#include "transcription/commands/transcription_state.h"
#include "transcription/whisper/whisper_json.h"
#include "transcription/whisper/whisper_run.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "support/patient_client.h"

#include <cstdlib>
#include <thread>

namespace scribolant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The environment variable wins over the default folder in the build tree, so the models can be
// kept elsewhere.
fs::path models_dir()
{
    const char* dir = std::getenv("SCRIBOLANT_ENGINE_MODELS");
    return dir ? fs::path(dir) : testing::build_dir() / "tests/engines/models";
}
fs::path speech_model() { return models_dir() / "whisper-tiny-random.bin"; }
fs::path language_model() { return models_dir() / "qwen2-tiny-random.gguf"; }
fs::path speech_fixture() { return testing::source_dir() / "tests/fixtures/transcription/speech/speech_after_silence.wav"; }

// The engines tree beside the built executable, resolved as the application
// resolves its own.
engines_layout::ResolvedEngines real_engines()
{
    engines_layout::ResolveOptions options;
    options.exe_dir = testing::build_dir();
    auto resolved = engines_layout::resolve_engines_layout(options);
    // A failed lookup is recorded and empty paths are returned, so the calling test goes on and
    // its own checks fail too.
    if (!resolved)
        ADD_FAILURE() << resolved.error().display();
    return resolved ? *resolved : engines_layout::ResolvedEngines{};
}

// Outcome of one finished program. Both output streams are kept because the tests search them and
// print them when a check fails.
struct Ran {
    platform::ExitStatus status;
    std::string out;
    std::string err;
};

// Waits until the program ends or the limit passes. When run_and_capture reports an error, that
// becomes a test failure and a default Ran comes back, so callers need no error path of their own.
Ran run(const fs::path& program, std::vector<std::string> args, std::chrono::milliseconds limit = 900s)
{
    platform::LaunchOptions options;
    options.program = program;
    options.args = std::move(args);
    options.environment = platform::current_environment();
    auto done = platform::run_and_capture(std::move(options), limit);
    if (!done) {
        ADD_FAILURE() << program << ": " << done.error();
        return {};
    }
    return {done->status, std::move(done->out), std::move(done->err)};
}

// What the programs print when an argument is not theirs.
bool refuses_an_argument(const std::string& err)
{
    return err.find("invalid argument") != std::string::npos || err.find("unknown argument") != std::string::npos;
}

std::vector<summarization::TranscriptSegment> two_segments()
{
    return {{"1", 0, 5, "Ik stuur het verslag vrijdag rond.", std::string("Spreker 1")},
            {"2", 5, 9, "We besluiten de pilot te starten.", std::string("Spreker 2")}};
}

TEST(RealEngines, TheBuildTreeHoldsTheRealPrograms)
{
    const auto engines = real_engines();
    const fs::path built = testing::build_dir() / "deps/engines/bin";
    const fs::path standins = testing::build_dir() / "standins/engines";
    const struct {
        fs::path laid;
        const char* name;
        fs::path standin;
    } programs[] = {
        {engines.whisper_cpu_exe, "whisper-cli", standins / "whisper/whisper-cli"},
        {engines.whisper_cuda_exe, "whisper-cli", standins / "cuda/whisper-cli"},
        {engines.llama_server_exe, "llama-server", standins / "llama-server"},
        {engines.llama_completion_exe, "llama-completion", standins / "llama-completion"},
    };
    for (const auto& p : programs) {
        SCOPED_TRACE(p.laid.string());
        const std::string laid = testing::read_file(p.laid);
        // Two empty reads would compare equal below, so an empty file has to fail first.
        ASSERT_FALSE(laid.empty());
        EXPECT_EQ(laid, testing::read_file(built / p.name));
        EXPECT_NE(laid, testing::read_file(p.standin));
        // Matching bytes do not show that the program can start from its place in the layout, so
        // it is run once as well.
        const Ran version = run(p.laid, {"--version"}, 60s);
        EXPECT_TRUE(version.status.success()) << version.err;
        if (std::string(p.name) == "whisper-cli") {
            // The version line is accepted on either stream, hence the joined text.
            EXPECT_NE((version.out + version.err).find("whisper.cpp version: 1.9.1"), std::string::npos)
                << version.out << version.err;
        }
    }
}

// Walks the text one character at a time: the lead byte gives the length and each following byte
// must have the form 10xxxxxx. It checks this byte structure only, not which code points result.
// The bytes C3 A9 pass: C3 >> 5 is 6, so n is 2, and A9 & C0 is 80.
bool valid_utf8(const std::string& text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A length of 0 marks a byte that cannot start a character, such as a continuation byte
        // from 80 to BF.
        const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // The length test also stops a sequence cut off at the end of the text, so the loop below
        // stays within it.
        if (n == 0 || i + n > text.size())
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

// G10's run end to end: trimming, the product's own argument line (beam
// search and fallbacks as they are), the real -ojf file read by our reader.
// The second model's tokens split characters, so the real file holds broken
// UTF-8, which the reader replaces instead of failing.
TEST(RealEngines, TranscriptionRunReadsTheRealJsonFile)
{
    const auto engines = real_engines();
    const struct {
        const char* model;
        bool broken_utf8;
    } cases[] = {{"whisper-tiny-random.bin", false}, {"whisper-tiny-split-utf8.bin", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model);
        const fs::path model = models_dir() / c.model;
        auto context = transcription::default_transcription_context();
        // Replaces the lookup of the whisper program and checks that the run asks for the CPU one.
        // The lambdas capture by reference, which works because engines and model outlive the call
        // to run_whisper_transcription.
        context.whisper_exe = [&](bool on_gpu) -> Result<fs::path, std::string> {
            EXPECT_FALSE(on_gpu);
            return engines.whisper_cpu_exe;
        };
        context.resolve_whisper_model = [&]() -> Result<std::string, std::string> { return model.string(); };
        context.timeout = 900s;
        transcription::WhisperRunRequest request;
        request.audio_path = speech_fixture().string();
        request.model_path = model.string();
        request.session_id = "echte-engine";
        // Each case gets a slot of its own, so the second run does not meet state left by the
        // first.
        request.slot = std::make_shared<transcription::WhisperSlot>();
        request.audio_duration_s = 6.75;
        request.threads = 2;
        auto segments = transcription::run_whisper_transcription(context, std::move(request));
        ASSERT_TRUE(segments) << segments.error().display();
        ASSERT_FALSE(segments->empty());
        // Segments must come in time order: no start below 0 or before the previous start, and no
        // end before its own start. Equal times are allowed, since the models' output has no
        // meaningful timing.
        double previous_start = 0.0;
        std::string text;
        for (const auto& s : *segments) {
            EXPECT_LE(s.start, s.end) << s.text;
            EXPECT_GE(s.start, previous_start) << s.text;
            previous_start = s.start;
            text += s.text;
        }
        EXPECT_TRUE(valid_utf8(text)) << text;
        // EF BF BD is U+FFFD, the replacement character, in UTF-8. It must appear for the model
        // that splits characters and must not appear for the other, so the check fails both when
        // replacement stops working and when it touches good text.
        EXPECT_EQ(text.find("\xEF\xBF\xBD") != std::string::npos, c.broken_utf8) << text;
    }
}

// Every argument line our code sends, against the real program: it runs
// to its end, refuses nothing, and (speech) writes the JSON our reader takes.
TEST(RealEngines, EveryArgumentLineIsAccepted)
{
    const auto engines = real_engines();
    const fs::path work = testing::make_temp_dir("lines");
    const std::string wav = speech_fixture().string();
    const std::string model = speech_model().string();

    const fs::path prompt_file = work / "prompt.txt";
    testing::write_file(prompt_file, summarization::chatml_single_prompt(two_segments(), {}));

    // One program call to try. An empty json path means that the line writes no speech file, and
    // the JSON check is skipped for it.
    struct Line {
        const char* name;
        fs::path program;
        std::vector<std::string> args;
        fs::path json;  // the speech output file, when the line writes one
    };
    std::vector<Line> lines;
    // Adds a whisper line: the base arguments followed by the given tail. The program gets the
    // output path without an extension and the result is expected at that path plus ".json"; the
    // line's name is part of the path, so lines running side by side do not write to the same
    // file.
    auto speech = [&](const char* name, std::vector<std::string> tail) {
        const fs::path base = work / name;
        auto args = transcription::whisper_base_args(model, wav, "nl", base.string(), "-ojf");
        args.insert(args.end(), tail.begin(), tail.end());
        lines.push_back({name, engines.whisper_cpu_exe, std::move(args), fs::path(base.string() + ".json")});
    };
    speech("whisper-plain", {"-t", "2", "--max-context", "0"});
    {
        // Covers the optional arguments together: a start offset, then whatever
        // whisper_prompt_args makes of a list of names.
        std::vector<std::string> tail = {"-t", "2", "--offset-t", "2000"};
        for (auto& a : transcription::whisper_prompt_args(std::string("Jansen, Pietersen, begroting")))
            tail.push_back(std::move(a));
        speech("whisper-offset-prompt", tail);
    }
    // The trailing {} leaves json empty, because this program's output is not read by the whisper
    // reader.
    lines.push_back({"llama-completion", engines.llama_completion_exe,
                     summarization::cli_arguments(language_model().string(), prompt_file.string(), 24, 2048, 2), {}});

    std::vector<std::thread> running;
    // The results are sized before the first thread starts. Each thread writes only its own
    // element and neither vector changes size while they run, so no lock is needed.
    std::vector<Ran> results(lines.size());
    // The index is captured by value; by reference, a thread could see it after the loop had moved
    // on.
    for (std::size_t i = 0; i < lines.size(); ++i)
        running.emplace_back([&, i] { results[i] = run(lines[i].program, lines[i].args); });
    for (auto& t : running)
        t.join();

    // The checks wait until all threads are joined, so an ASSERT that leaves the test early cannot
    // leave a joinable thread behind, which would end the process.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i].name);
        EXPECT_TRUE(results[i].status.success()) << results[i].err;
        EXPECT_FALSE(refuses_an_argument(results[i].err)) << results[i].err;
        if (!lines[i].json.empty()) {
            const auto read = transcription::parse_whisper_json(testing::read_file(lines[i].json));
            ASSERT_TRUE(read) << read.error().display();
        }
    }
}

// G30's one-shot call through the real program.
TEST(RealEngines, OneShotCallReadsTheProgramsOutput)
{
    const auto engines = real_engines();
    const summarization::Qwen3Engine engine{language_model().string(),
                                            summarization::ProgramBackend{engines.llama_completion_exe}, 32768,
                                            summarization::Qwen3Variant::Instruct4B};
    // The call carries its own program path and prompt; the engine above names the same program as
    // its backend.
    const summarization::CliCall call{engines.llama_completion_exe,
                                      summarization::chatml_single_prompt(two_segments(), {}), "SINGLE", 32};
    auto output = summarization::qwen3_infer_cli(engine, call, {});
    ASSERT_TRUE(output) << output.error().display();
    // A random model gives no predictable words, so only the presence of text is checked.
    EXPECT_FALSE(output->empty());
}

// The application with the real engines and no models: it starts, the
// speech model is reported missing and every catalogue model as not
// downloaded (the model screens offer the download).
TEST(RealEngines, TheApplicationStartsWithoutModelsAndPretendsNone)
{
    const fs::path exe = testing::private_executable();
    // The engines are found relative to the executable, so the private copy needs the bin folder
    // beside it.
    fs::copy(testing::build_dir() / "bin", exe.parent_path() / "bin", fs::copy_options::recursive);
    auto served = testing::start_served_core(exe);
    // Port 0 means that the application did not come up; its output is printed to show why.
    ASSERT_NE(served.port, 0) << served.output;
    httplib::Client client = scribolant::testing::patient_client(served.port, std::chrono::seconds(120));
    const httplib::Headers auth = {{"Authorization", "Bearer " + served.token}};
    // Posts one command with the bearer token. A request that gets no answer is recorded as a
    // failure and gives a null value. Parsing runs with exceptions off, so a body that is not JSON
    // gives a discarded value, which the checks below then reject.
    auto post = [&](const std::string& command, const std::string& body) {
        auto result = client.Post("/ipc/" + command, auth, body, "application/json");
        EXPECT_TRUE(result) << command;
        return result ? json::Value::parse(result->body, nullptr, false) : json::Value();
    };
    // Only the arrival of an answer is checked for the registration, not what it says.
    post("register_user", R"({"email":"an@voorbeeld.nl","password":"lang genoeg 1"})");
    const json::Value models = post("get_all_model_status", "{}");
    ASSERT_TRUE(models.is_array()) << models.dump();
    EXPECT_FALSE(models.empty());
    // The fallback is true, so an entry without the isDownloaded key fails the check instead of
    // passing as not downloaded.
    for (const auto& model : models)
        EXPECT_EQ(model.value("isDownloaded", true), false) << model.dump();
    // The missing speech model is reported as a plain JSON string, the Dutch text for "Whisper
    // model not found".
    EXPECT_EQ(post("resolve_whisper_model_path", "{}"), json::Value("Whisper model niet gevonden."));
    static_cast<void>(served.child.kill_tree());
    served.child.wait_for(10s);
}

// ---- the server on the fixed port ------------------------------------------

using namespace summarization;

// Gives each test resolved engines, a runtime over them and a list of the handles it made. Tests
// get handles through handle(), which records them, so TearDown can stop their servers even when
// an assertion ends a test early. That matters because the port is fixed: a server left running
// would hold it for the next test.
class RealServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_engines = real_engines();
        m_runtime = testing::runtime_over(m_engines, 200ms);
    }
    void TearDown() override
    {
        // This also reaches handles that a test has already stopped, and handles used only to
        // build an argument line, so llama_server_stop has to accept both.
        for (auto& handle : m_handles)
            llama_server_stop(*handle);
    }
    // Makes and records a handle; no server starts until start_llama_server is called on it.
    SharedHandle handle(const PlacementPlan& plan)
    {
        auto h = llama_server_handle_new(language_model().string(), plan, false, std::nullopt, std::nullopt,
                                         m_runtime);
        m_handles.push_back(h);
        return h;
    }
    static PlacementPlan cpu_plan() { return testing::cpu_plan_4b(4096); }
    static PlacementPlan gpu_plan() { return testing::gpu_plan_4b(4096); }

    engines_layout::ResolvedEngines m_engines;
    std::shared_ptr<LlamaRuntime> m_runtime;
    std::vector<SharedHandle> m_handles;
};

using testing::stderr_of;

// G21's start, chat and stop: the full argument line, /health, a chat
// answer read by our client, our parser's own error for the gibberish, and
// nothing left behind.
TEST_F(RealServer, StartChatAndStopLeaveNothingBehind)
{
    auto h = handle(cpu_plan());
    auto url = start_llama_server(h);
    ASSERT_TRUE(url) << url.error().display() << "\n" << stderr_of(h);
    EXPECT_EQ(*url, "http://127.0.0.1:8847");
    EXPECT_TRUE(h->verified);
    // Pins the length of the argument line. Adding or removing an argument means changing this
    // number and the same one in BothPlacementLinesAreAccepted.
    EXPECT_EQ(llama_server_args(*h, cpu_plan()).size(), 34u);
    const auto pid_file = llama_pid_file_path();
    ASSERT_TRUE(pid_file);
    // The pid is read while the server runs, because the stop below must delete the file.
    const std::string pid_text = testing::read_file(*pid_file);
    ASSERT_FALSE(pid_text.empty());

    const std::vector<ChatMessage> messages = {{"system", "Je maakt notulen."},
                                               {"user", "Transcript: Anna zegt dat het verslag vrijdag rondgaat."}};
    auto answer = post_chat_completion(h, messages, 24, std::nullopt, false);
    ASSERT_TRUE(answer) << answer.error().display() << "\n" << stderr_of(h);
    // The limit is 24 tokens, so the answer may be cut off or may end by itself; which one depends
    // on the random weights.
    EXPECT_TRUE(answer->finish_reason == "length" || answer->finish_reason == "stop") << answer->finish_reason;
    ASSERT_TRUE(answer->completion_tokens);
    EXPECT_GT(*answer->completion_tokens, 0u);
    EXPECT_TRUE(answer->timings);
    const auto parsed = parse_summary_json(answer->content);
    // Gibberish will normally not parse, but success is not ruled out. When parsing fails, it has
    // to be with the parser's own JSON error and not with some other kind.
    if (!parsed) {
        EXPECT_EQ(parsed.error().kind, SummarizationError::Kind::InvalidJsonOutput);
        EXPECT_TRUE(parsed.error().display().starts_with("Invalid JSON output: Server response is not valid JSON: "))
            << parsed.error().display();
    }

    const auto pid = static_cast<std::uint32_t>(std::stoul(pid_text));
    llama_server_stop(*h);
    EXPECT_FALSE(fs::exists(*pid_file));
    // Removing the pid file alone would not prove the stop, so the process itself is checked too.
    EXPECT_FALSE(platform::is_process_running(pid));
}

// Both placement lines (CPU and full GPU offload) start the real server to
// a healthy /health and refuse no argument. A CPU build runs the GPU line
// on the CPU.
TEST_F(RealServer, BothPlacementLinesAreAccepted)
{
    const struct {
        const char* name;
        PlacementPlan plan;
    } cases[] = {{"cpu", cpu_plan()}, {"gpu", gpu_plan()}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto h = handle(c.plan);
        // The handle serves only to build the arguments; this test launches the program itself, so
        // that it can collect the whole stderr in a file.
        const auto args = llama_server_args(*h, c.plan);
        EXPECT_EQ(args.size(), 34u);
        const fs::path err_file = testing::make_temp_dir("server") / "stderr.txt";
        platform::LaunchOptions options;
        options.program = "/bin/sh";
        // In sh -c the first argument after the script becomes $0, here the server's path, and the
        // rest become $@. exec replaces the shell with the server, so the child's pid is the
        // server's own. The file name goes through the environment and needs no quoting inside the
        // script.
        options.args = {"-c", "exec \"$0\" \"$@\" 2>\"$SERVER_STDERR\"", m_engines.llama_server_exe.string()};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.environment = platform::current_environment();
        options.environment["SERVER_STDERR"] = err_file.string();
        auto child = platform::spawn(options);
        ASSERT_TRUE(child) << child.error();
        bool healthy = false;
        std::optional<platform::ExitStatus> ended;
        httplib::Client client("127.0.0.1", 8847);
        client.set_connection_timeout(1s);
        client.set_read_timeout(5s);
        // Polls until the server is healthy or has ended. wait_for doubles as the pause between
        // tries and notices an early exit, so a refused argument ends the loop at once. With 600
        // tries of 200 ms the pauses alone allow 120 seconds for loading.
        for (int i = 0; i < 600 && !healthy && !ended; ++i) {
            const auto answer = client.Get("/health");
            healthy = answer && answer->status == 200;
            if (!healthy)
                ended = child->wait_for(200ms);
        }
        // The server must be gone before the next case starts, since both use port 8847.
        static_cast<void>(child->kill_tree());  // may have ended already
        child->wait_for(10s);
        // Read only after the process has been stopped, so the file also holds its last messages.
        const std::string err = testing::read_file(err_file);
        EXPECT_TRUE(healthy) << err;
        EXPECT_FALSE(refuses_an_argument(err)) << err;
    }
}

} // namespace
} // namespace scribolant
