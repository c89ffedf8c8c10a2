/*
 * Runs one prompt through the llama-completion program and returns what it prints. The prompt goes
 * into a temporary file, the context size is fitted to it, and the program is started with both
 * output streams on pipes. The calling thread collects standard output while a second thread
 * empties standard error; after the end of output the exit status decides between answer and
 * error. A stop request is checked while reading and while waiting, and kills the whole process
 * group. The prompt file is removed on every way out.
 */
#include "summarization/qwen3/infer_cli.h"

#include "common/crypto.h"
#include "common/utf8.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/process.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <thread>

namespace scribolant::summarization {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadPiece = 8192;
// Bounds each wait for the exit, so the loop comes back regularly to look at the stop request.
constexpr std::chrono::milliseconds kWaitSlice{500};
// Killed children die at once; this only bounds a wait on a stuck kernel.
constexpr std::chrono::seconds kReapLimit{30};

// Removes the prompt file when the call ends, whichever way it ends.
class PromptFileGuard {
public:
    explicit PromptFileGuard(fs::path path) : m_path(std::move(path)) {}
    ~PromptFileGuard()
    {
        std::error_code ignored;
        fs::remove(m_path, ignored);
    }
    PromptFileGuard(const PromptFileGuard&) = delete;
    PromptFileGuard& operator=(const PromptFileGuard&) = delete;

private:
    fs::path m_path;
};

std::string random_name_part()
{
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (unsigned char byte : crypto::random_bytes(6))
        out += kAlphabet[byte % kAlphabet.size()];
    return out;
}

// Sets `path` to the new file, or leaves it empty after a failed creation. create_new refuses an
// existing file, so another call's prompt is never overwritten.
Result<platform::File, std::string> create_prompt_file(fs::path& path)
{
    auto folder = platform::temp_dir();
    if (!folder)
        return Err(folder.error());
    for (int attempt = 0;; ++attempt) {
        path = *folder / ("scribolant_qwen3_" + random_name_part() + ".txt");
        auto file = platform::File::create_new(path);
        if (file)
            return std::move(*file);
        // Only a name clash is worth another try, with a fresh random part. Attempts run from 0 to
        // 8, so nine clashes in a row give up; any other error ends the loop at once.
        if (file.error() != std::errc::file_exists || attempt == 8) {
            path.clear();
            return Err(platform::system_error_text(file.error()));
        }
    }
}

// Kills the program's process group and reaps it.
void end_program(platform::Child& child)
{
    (void)child.kill_tree();  // fails only when the group is already gone
    (void)child.wait_for(kReapLimit);
}

} // namespace

// Estimates a token per 4 bytes of prompt, adds the answer's limit and a fifth as margin, then
// takes the next bucket up. 12000 bytes with max_tokens 2048 give 3000 + 2048 = 5048, times 1.2 is
// 6057, so 8192; an engine context of 4096 would cut that to 4096.
std::uint64_t cli_ctx_size(std::uint64_t prompt_bytes, std::uint32_t max_tokens, std::uint64_t engine_context)
{
    const double x = static_cast<double>(prompt_bytes / 4) + static_cast<double>(max_tokens);
    const double scaled = x * 1.2;
    // Converting a double outside the integer's range is undefined behaviour, so both ends are
    // handled before the cast. The large constant is 2^64, the first value that no longer fits.
    const std::uint64_t y = !(scaled > 0)                        ? 0
                            : scaled >= 18446744073709551616.0 ? std::numeric_limits<std::uint64_t>::max()
                                                               : static_cast<std::uint64_t>(scaled);
    // Stays at the largest bucket when the need is above all of them.
    std::uint64_t bucket = 32768;
    for (std::uint64_t size : {2048u, 4096u, 8192u, 16384u, 32768u})
        if (size >= y) {
            bucket = size;
            break;
        }
    return std::min(bucket, engine_context);
}

// Half the processors from 10 upwards, otherwise 4: 9 give 4, 10 give 5 and 24 give 12. An unknown
// count also gives 4.
std::uint32_t cli_thread_count_for(std::optional<std::uint32_t> processors)
{
    if (!processors || *processors < 10)
        return 4;
    return *processors / 2;
}

std::uint32_t cli_thread_count()
{
    const unsigned reported = std::thread::hardware_concurrency();
    // hardware_concurrency returns 0 when it can't tell, which is passed on as unknown.
    return cli_thread_count_for(reported ? std::optional<std::uint32_t>(reported) : std::nullopt);
}

// `max_tokens` and `ctx` belong together: `ctx` should come from cli_ctx_size with the same limit,
// or prompt and answer may not fit. Each option and value is a separate argument. The reverse
// prompts end the answer at the chat's end marker or at three line breaks in a row.
std::vector<std::string> cli_arguments(const std::string& model_path, const std::string& prompt_file,
                                       std::uint32_t max_tokens, std::uint64_t ctx, std::uint32_t threads)
{
    // No "--log-disable": the program prints its answer through its log, so
    // that flag leaves standard output empty. Its log lines go to standard
    // error, which is drained and dropped.
    return {"-m",      model_path,   "-f",     prompt_file, "-n",     std::to_string(max_tokens),
            "--ctx-size", std::to_string(ctx), "-t", std::to_string(threads), "-b", "2048",
            "--temp", "0", "--top-p", "0.8", "--top-k", "20", "--min-p", "0",
            "--presence-penalty", "1.0", "--seed", "42", "-e", "--reverse-prompt", "<|im_end|>",
            "--reverse-prompt", "\n\n\n"};
}

// Blocks until the program has ended. A stop request gives user_cancelled, and every other failure
// gives inference_failed with a text. Once the exit has been seen, a stop no longer matters and
// the answer is still returned.
Result<std::string, SummarizationError> qwen3_infer_cli(const Qwen3Engine& engine, const CliCall& call,
                                                        std::stop_token stop)
{
    if (stop.stop_requested())
        return Err(SummarizationError::user_cancelled());

    fs::path prompt_path;
    auto prompt_file = create_prompt_file(prompt_path);
    if (!prompt_file)
        return Err(SummarizationError::inference_failed("Failed to create temp file: " + prompt_file.error()));
    // Set up only after the file was created, so it never removes a file this call doesn't own. It
    // is declared before the child, and so runs after the child and the drain thread are done
    // with.
    const PromptFileGuard remove_prompt(prompt_path);
    if (auto written = prompt_file->write_all(call.prompt); !written)
        return Err(SummarizationError::inference_failed("Failed to write prompt: " +
                                                        platform::system_error_text(written.error())));
    // Closing before the launch makes sure the program reads the full prompt, and brings out write
    // errors that appear only at close.
    if (auto closed = prompt_file->close(); !closed)
        return Err(SummarizationError::inference_failed("Failed to write prompt: " +
                                                        platform::system_error_text(closed.error())));

    const std::uint64_t ctx = cli_ctx_size(call.prompt.size(), call.max_tokens, engine.context_size);
    fmt::print(stdout, "[Qwen3] {} - Running CLI inference (n={}, ctx={}, prompt={} bytes)\n", call.label,
               call.max_tokens, ctx, call.prompt.size());
    std::fflush(stdout);

    platform::LaunchOptions options;
    options.program = call.completion_exe;
    if (call.completion_exe.has_parent_path())
        options.working_dir = call.completion_exe.parent_path();
    options.args = cli_arguments(engine.model_path, prompt_path.string(), call.max_tokens, ctx, cli_thread_count());
    options.stdin_mode = platform::Stdio::Null;
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    platform::configure_sidecar_command(options);

    const auto started = Clock::now();
    auto spawned = platform::spawn(options);
    if (!spawned)
        return Err(SummarizationError::inference_failed("Failed to spawn llama-completion: " + spawned.error()));
    platform::Child child = std::move(*spawned);
    if (child.pid() != 0)
        platform::assign_to_job_object(child.pid());

    // From here on the program is running, so each early return must end it first, or it would go
    // on without a reader.
    if (!child.stdout_pipe) {
        end_program(child);
        return Err(SummarizationError::inference_failed("No stdout"));
    }
    if (!child.stderr_pipe) {
        end_program(child);
        return Err(SummarizationError::inference_failed("No stderr"));
    }
    // Drained to its end and thrown away, so the program never blocks on a
    // full pipe; stopped when the call ends in any case.
    std::jthread drain_stderr([pipe = std::move(*child.stderr_pipe)](std::stop_token drain_stop) mutable {
        std::array<char, kReadPiece> buffer;
        for (;;) {
            auto got = pipe.read_some(buffer.data(), buffer.size(), drain_stop);
            if (!got || !*got || **got == 0)
                return;
        }
    });
    // The pipe now belongs to the drain thread; this clears the emptied optional so that nothing
    // reads from it here.
    child.stderr_pipe.reset();

    // Raw bytes are gathered and decoded once at the end, because a read may stop in the middle of
    // a UTF-8 character.
    std::string collected;
    std::array<char, kReadPiece> buffer;
    for (;;) {
        if (stop.stop_requested()) {
            end_program(child);
            return Err(SummarizationError::user_cancelled());
        }
        auto got = child.stdout_pipe->read_some(buffer.data(), buffer.size(), stop);
        if (!got) {
            end_program(child);
            return Err(SummarizationError::inference_failed("stdout read error: " +
                                                            platform::system_error_text(got.error())));
        }
        if (!*got)
            continue;  // stop fired while nothing arrived: handled at the loop's top
        // Zero bytes mean the end of the stream: the program has closed its output, though it may
        // still be running.
        if (**got == 0)
            break;
        collected.append(buffer.data(), **got);
    }

    platform::ExitStatus status;
    for (;;) {
        // An empty result means the time slice ran out or a stop came in; the check below tells
        // which, and without a stop the wait starts again.
        if (auto ended = child.wait_for(kWaitSlice, stop)) {
            status = *ended;
            break;
        }
        if (stop.stop_requested()) {
            end_program(child);
            return Err(SummarizationError::user_cancelled());
        }
    }
    // The stop request comes before the join, since a process that inherited standard error could
    // keep the pipe open and the join would wait for it.
    drain_stderr.request_stop();
    drain_stderr.join();

    // A signal becomes a negative number, so death by signal 9 reads as -9 and can't be taken for
    // exit code 9.
    const int code = status.kind == platform::ExitStatus::Kind::Exited ? status.code : -status.signal;
    // Output collected before a failed exit is dropped, so a cut-off answer is never returned as a
    // whole one.
    if (code != 0)
        return Err(SummarizationError::inference_failed("llama-completion exited with code: " + std::to_string(code)));

    std::string output = utf8::decode_lossy(collected);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count();
    fmt::print(stdout, "[Qwen3] {} - Complete in {}s ({} bytes output)\n", call.label, seconds, output.size());
    std::fflush(stdout);
    return output;
}

} // namespace scribolant::summarization
