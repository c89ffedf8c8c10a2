#include "summarization/qwen3/infer_cli.h"

#include "platform/folders.h"
#include "summarization/llama_cli/llama_cli.h"
#include "summarization/qwen3/prompts.h"
#include "support/sandbox.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <signal.h>
#include <thread>

namespace scribolant::summarization {
namespace {

namespace fs = std::filesystem;

TEST(CliInference, ContextBuckets)
{
    struct Case {
        std::uint64_t prompt_bytes;
        std::uint32_t n;
        std::uint64_t engine;
        std::uint64_t expected;
    };
    // The need is y = 1.2 * (bytes / 4 + n): for the first row 1.2 * (5000 + 3000) = 9600. The
    // smallest bucket that holds y is taken and then limited to the engine's context. The fraction
    // is dropped before comparing, so 2048.4 still fits 2048. In the last row y is about 4.8
    // billion, more than 32 bits can hold.
    const std::vector<Case> cases = {
        {20000, 3000, 32768, 16384},   // y = 9600
        {20000, 3000, 8192, 8192},     // never above the engine
        {4000, 700, 32768, 2048},      // y = 2040
        {4000, 707, 32768, 2048},      // y = 2048.4 converts to 2048
        {4000, 708, 32768, 4096},      // y = 2049.6 converts to 2049
        {200000, 1, 32768, 32768},     // beyond every bucket
        {200000, 4000000000u, 16384, 16384},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli_ctx_size(c.prompt_bytes, c.n, c.engine), c.expected) << c.prompt_bytes << " " << c.n;
    EXPECT_EQ(cli_thread_count_for(8), 4u);
    EXPECT_EQ(cli_thread_count_for(10), 5u);
    EXPECT_EQ(cli_thread_count_for(16), 8u);
    // An unknown processor count gives the same 4 threads as a machine with 8.
    EXPECT_EQ(cli_thread_count_for(std::nullopt), 4u);
}

// Gives each test its own folder, model file and engine. The environment belongs to the whole
// process, so both variables are set up before a test and cleared after it; a fault left behind
// would change the next test's program.
class CliStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_folder = testing::make_temp_dir("cli");
        const fs::path model = m_folder / "qwen.gguf";
        testing::write_file(model, "stand-in model");
        // The engine's context of 32768 is the upper limit for the bucket chosen per call.
        m_engine = Qwen3Engine{model.string(), ProgramBackend{exe()}, 32768, Qwen3Variant::Instruct4B};
        ::unsetenv("SCRIBOLANT_STANDIN_FAULT");
        ::setenv("SCRIBOLANT_STANDIN_PID_FILE", (m_folder / "pid").c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("SCRIBOLANT_STANDIN_FAULT");
        ::unsetenv("SCRIBOLANT_STANDIN_PID_FILE");
    }
    static fs::path exe() { return testing::build_dir() / "standins/engines/llama-completion"; }
    CliCall call(std::uint32_t n = 3000) const
    {
        const std::vector<TranscriptSegment> segments = {
            {"1", 0, 5, "Ik stuur het verslag rond.", std::string("Spreker 1")},
            {"2", 5, 9, "We besluiten de pilot te starten.", std::string("Spreker 2")}};
        return {exe(), chatml_single_prompt(segments, {}), "SINGLE", n};
    }
    // Prompt files of this process's calls that are still there.
    static std::size_t prompt_files_left()
    {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(*platform::temp_dir()))
            count += entry.path().filename().string().starts_with("scribolant_qwen3_") ? 1 : 0;
        return count;
    }
    fs::path m_folder;
    Qwen3Engine m_engine;
};

TEST_F(CliStandin, TheCallPassesTheProgramsArgumentCheckAndReadsAsMinutes)
{
    auto output = qwen3_infer_cli(m_engine, call(), {});
    ASSERT_TRUE(output) << output.error().display();
    // The program's own log lines are part of the output, so the parser has to find the minutes
    // among them.
    EXPECT_NE(output->find("load_backend:"), std::string::npos);
    const auto minutes = parse_llm_output(*output);
    ASSERT_TRUE(minutes) << minutes.error().display();
    EXPECT_EQ(minutes->summary, "Ik stuur het verslag rond.");
    EXPECT_EQ(minutes->decisions, std::vector<std::string>{"We besluiten de pilot te starten."});
    EXPECT_EQ(prompt_files_left(), 0u);
}

TEST_F(CliStandin, FailuresAndBrokenOutput)
{
    struct Case {
        const char* fault;
        const char* failure;   // empty: succeeds
        const char* contains;  // in the output when it succeeds
    };
    const std::vector<Case> cases = {
        {"exit1", "Inference failed: llama-completion exited with code: 1", ""},
        {"bad-utf8", "", " caf\uFFFD \uFFFD\n\n> "},
        {"no-json", "", "geen notulen"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        ::setenv("SCRIBOLANT_STANDIN_FAULT", c.fault, 1);
        auto output = qwen3_infer_cli(m_engine, call(), {});
        // Looks at the first character: an empty text means that the call should succeed.
        if (*c.failure) {
            ASSERT_FALSE(output);
            EXPECT_EQ(output.error().display(), c.failure);
        } else {
            ASSERT_TRUE(output) << output.error().display();
            EXPECT_NE(output->find(c.contains), std::string::npos);
        }
        EXPECT_EQ(prompt_files_left(), 0u);
    }
    CliCall missing = call();
    missing.completion_exe = m_folder / "no-such-program";
    auto output = qwen3_infer_cli(m_engine, missing, {});
    ASSERT_FALSE(output);
    EXPECT_TRUE(output.error().detail.starts_with("Failed to spawn llama-completion: ")) << output.error().detail;
    EXPECT_EQ(prompt_files_left(), 0u);
}

TEST_F(CliStandin, TheTokenLimitCutsTheAnswer)
{
    auto output = qwen3_infer_cli(m_engine, call(5), {});
    ASSERT_TRUE(output);
    const std::string marker = "<|im_start|>assistant\n{";
    // The output repeats the prompt before the answer, so the last marker is the one that counts.
    // The opening brace belongs to the marker, and the text after it is what was generated.
    const auto at = output->rfind(marker);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(output->substr(at + marker.size()), "\"metadata\":{\"vergade\n\n> ");  // 5 tokens, 20 bytes
}

TEST_F(CliStandin, ASilentProgramIsKilledOnCancelAndItsPromptFileRemoved)
{
    ::setenv("SCRIBOLANT_STANDIN_FAULT", "silent", 1);
    std::stop_source stop;
    // Reads the pid file to learn that the program is running, for at most 600 * 50 ms = 30
    // seconds, and then asks for the stop in any case. Declared after the stop source, so it is
    // joined before that goes away.
    std::jthread canceller([&] {
        // Waits until the program runs, however slowly it starts.
        for (int i = 0; i < 600 && testing::read_file(m_folder / "pid").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    auto output = qwen3_infer_cli(m_engine, call(), stop.get_token());
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, SummarizationError::Kind::UserCancelled);
    const std::string pid = testing::read_file(m_folder / "pid");
    // std::stoi throws on an empty text, so this has to stop the test first.
    ASSERT_FALSE(pid.empty());
    // Signal 0 sends nothing and only asks whether the process exists. A killed child that nobody
    // has waited for still counts as existing, so this also proves it was reaped.
    EXPECT_NE(::kill(std::stoi(pid), 0), 0) << "the program still runs (or is unreaped)";
    EXPECT_EQ(prompt_files_left(), 0u);

    // A token already fired: nothing is started.
    ::unsetenv("SCRIBOLANT_STANDIN_FAULT");
    // The first run's pid file has to go, because its absence afterwards is the proof that no
    // second program was started. The stop source stays fired once it has been used.
    std::filesystem::remove(m_folder / "pid");
    auto early = qwen3_infer_cli(m_engine, call(), stop.get_token());
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().kind, SummarizationError::Kind::UserCancelled);
    EXPECT_FALSE(fs::exists(m_folder / "pid"));
}

} // namespace
} // namespace scribolant::summarization
