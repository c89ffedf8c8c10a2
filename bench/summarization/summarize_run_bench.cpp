// A 4-hour meeting (4800 segments) summarized by map-reduce on the one-shot
// program's stand-in, beside the reference measured in the same run: the
// stand-in alone, started by xargs once for each prompt file the run wrote.
// The ratio is what the run adds to its program calls (prompts, chunking,
// parsing, de-duplication, reports). Prints the median of each and their
// ratio.

#include "summarization/qwen3/infer_cli.h"
#include "summarization/qwen3/run.h"

#include "bench/support/run_command.h"
#include "bench/support/timing.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace scribolant::summarization;
using Clock = std::chrono::steady_clock;
constexpr int kRuns = 3;

std::vector<TranscriptSegment> four_hours()
{
    // Seven sentences and a speaker change every seven segments, so each full turn holds every
    // sentence once. Keep the two sevens equal if that should stay so.
    const std::vector<std::string> sentences = {
        "Punt akkoord.", "We besluiten dat.", "Ik stuur de notitie.", "Klopt dat?", "Goed, volgende.",
        "Ik regel de zaal.", "Dat nemen we mee.",
    };
    std::vector<TranscriptSegment> segments;
    for (int i = 0; i < 4800; ++i)
        segments.push_back({std::to_string(i), i * 3.0, i * 3.0 + 2.8, sentences[i % sentences.size()],
                            "Spreker " + std::to_string(i / 7 % 4 + 1)});
    return segments;
}

// One shell word.
std::string quoted(const std::string& text)
{
    // Inside single quotes the shell takes everything literally except a single quote. That one
    // closes the word, adds an escaped quote and opens it again: a'b becomes 'a'\''b'.
    std::string word = "'";
    for (char c : text)
        word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// Runs `work` with standard output sent to /dev/null.
template <typename Work>
void quietly(Work work)
{
    std::fflush(stdout);
    // Keeps the real output open under another descriptor while descriptor 1 points at /dev/null;
    // child processes started by `work` inherit the redirected one.
    const int saved = ::dup(1);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 1);
    work();
    // Empties the buffer while descriptor 1 still leads to /dev/null, otherwise the silenced text
    // would appear after the restore.
    std::fflush(stdout);
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null_fd);
}

} // namespace

int main()
{
    std::error_code ec;
    const fs::path build = fs::read_symlink("/proc/self/exe", ec).parent_path().parent_path();
    const fs::path program = build / "standins/engines/llama-completion";
    // The process id keeps benches that run at the same time out of each other's files.
    const fs::path dir = fs::temp_directory_path() / ("scribolant-summarize-bench-" + std::to_string(::getpid()));
    const fs::path model = dir / "model.gguf";
    fs::create_directories(dir);
    std::ofstream(model) << "stand-in model";
    // The same 32768 goes to cli_arguments below; change both together so that the replay keeps
    // the run's command line.
    const Qwen3Engine engine{model.string(), ProgramBackend{program}, 32768, Qwen3Variant::Instruct4B};
    SummarizeRequest request;
    request.session_id = "bench";
    request.segments = four_hours();
    // Reports success with no path and writes nothing, so storing report files is not part of the
    // measured time.
    request.report_writer = [](std::string_view, std::string_view, std::string_view) {
        return scribolant::Result<std::optional<fs::path>, std::string>(std::optional<fs::path>());
    };

    std::vector<double> ours, reference;
    std::size_t calls = 0;
    bool failed = false;
    for (int run = 0; run < kRuns && !failed; ++run) {
        // A fresh folder for each run, so that both the call count and the replay see the prompts
        // of this run only.
        const fs::path prompts = dir / ("prompts-" + std::to_string(run));
        fs::create_directories(prompts);
        ::setenv("SCRIBOLANT_STANDIN_KEEP_PROMPTS", prompts.c_str(), 1);
        // The variable is set around this call alone: programs started by the run inherit the
        // prompt folder, those of the replay do not. The clock runs inside the lambda, which
        // leaves the redirection out of the time.
        quietly([&] {
            const auto start = Clock::now();
            auto minutes = qwen3_summarize(engine, request, {});
            ours.push_back(scribolant::bench::millis(Clock::now() - start));
            failed = !minutes;
        });
        ::unsetenv("SCRIBOLANT_STANDIN_KEEP_PROMPTS");
        // One prompt file stands for one program call, so counting the folder's entries gives the
        // calls; the last run's count is printed.
        calls = static_cast<std::size_t>(std::distance(fs::directory_iterator(prompts), fs::directory_iterator()));

        // The program's own command line, the prompt file left to xargs.
        std::string command = "ls -1 '" + prompts.string() + "'/* | xargs -I{} " + quoted(program.string());
        // xargs starts the program once for each listed path, one after another, and puts the path
        // where {} stands. The other arguments are quoted so that the shell leaves them as they
        // are.
        for (const std::string& arg : cli_arguments(model.string(), "{}", 6000, 32768, 4))
            command += " " + (arg == "{}" ? arg : quoted(arg));
        command += " > /dev/null 2>&1";
        // xargs ends with a nonzero status when a call fails, and as the last command of the pipe
        // it decides the result, so one failed call gives an empty `replay`.
        const auto replay = scribolant::bench::run_command(command);
        failed = failed || !replay;
        // The 0.0 never reaches a median: `failed` is set by then, which ends the loop and returns
        // before the figures are worked out.
        reference.push_back(replay ? replay->seconds * 1000.0 : 0.0);
    }
    // Runs before the failure check, so the folder goes in both cases; the error code keeps a
    // failed removal from throwing.
    fs::remove_all(dir, ec);
    if (failed) {
        std::fprintf(stderr, "summarize run bench: the run or the reference failed\n");
        return 1;
    }
    const double run_ms = scribolant::bench::median(ours);
    const double reference_ms = scribolant::bench::median(reference);
    std::fprintf(stderr,
                 "4-hour map-reduce run (%zu segments, %zu program calls): %.1f ms; the stand-in alone over the same "
                 "prompt files by xargs: %.1f ms; ratio %.2f\n",
                 request.segments.size(), calls, run_ms, reference_ms, run_ms / reference_ms);
    return 0;
}
