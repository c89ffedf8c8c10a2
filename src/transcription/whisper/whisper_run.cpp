/*
 * Runs one transcription from start to finish: it chooses the executable and frees the GPU, checks
 * the inputs, trims leading silence, launches the child, waits for it and turns its JSON file into
 * segments on the given audio's timeline. The child sits in the request's slot under a mutex, so
 * other threads can reach it between the short slices of the wait, while two detached threads
 * drain its pipes. Scope guards delete the trimmed copy and the run's folder on return, so the
 * JSON must be read before that.
 */
#include "transcription/whisper/whisper_run.h"

#include "common/decimal.h"
#include "common/diag.h"
#include "common/utf8.h"
#include "common/wav/wav.h"
#include "pipeline_log/pipeline_log_state.h"
#include "engines_layout/engines_layout.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/ids.h"
#include "platform/process.h"
#include "platform/system_info.h"
#include "transcription/commands/transcription_state.h"
#include "transcription/silence/silence.h"
#include "transcription/whisper/whisper_json.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace scribolant::transcription {

namespace fs = std::filesystem;

namespace {

// Caps the configured count and the one from the environment; the automatic choice has a lower
// ceiling of its own, 16.
constexpr std::uint32_t max_threads = 32;
constexpr std::size_t prompt_budget_bytes = 600;
// The run looks at the token and the clock between slices of its wait, and
// others can take the child slot between them.
constexpr auto wait_slice = std::chrono::milliseconds(100);
// Granted to each reader after the child has exited: a descendant that inherited a pipe can hold
// it open, and the run must not hang on that.
constexpr auto reader_grace = std::chrono::seconds(2);
constexpr auto kill_wait = std::chrono::seconds(10);

std::string fixed(double value, int decimals)
{
    // Very large values have more digits than fit here; snprintf then cuts the text instead of
    // writing past the buffer.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

std::string path_text(const fs::path& path) { return utf8::decode_lossy(path.string()); }

// One or two dashes, then a letter, then letters, digits or dashes. "-ojf" and "--no-speech-thold"
// pass; the value "-1.0" does not, because a digit follows its dash.
bool is_flag(std::string_view arg)
{
    std::size_t at = 0;
    if (arg.rfind("--", 0) == 0)
        at = 2;
    else if (arg.rfind("-", 0) == 0)
        at = 1;
    else
        return false;
    if (at >= arg.size() || !std::isalpha(static_cast<unsigned char>(arg[at])))
        return false;
    for (std::size_t i = at + 1; i < arg.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(arg[i]);
        if (!std::isalnum(c) && c != '-')
            return false;
    }
    return true;
}

// Nothing when the path does not exist or cannot be examined. A path that exists but whose size
// cannot be read gives 0, so the pre-flight still counts it as present.
std::optional<std::uint64_t> file_size_of(const fs::path& path)
{
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status))
        return std::nullopt;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

// A reader on a thread of its own. Its result is shared, so a reader that
// is abandoned (late, or aborted) finishes by itself without a waiter.
class ReaderTask {
public:
    // The thread holds its own reference to the shared state and owns `work`, so it needs nothing
    // from this object once started. `work` must own or share what it uses, since it can outlive
    // the run, and must not let an exception out, which would end the process.
    template <typename F>
    explicit ReaderTask(F work) : m_shared(std::make_shared<Shared>())
    {
        std::thread([shared = m_shared, work = std::move(work)]() mutable {
            std::string text = work(shared->stop.get_token());
            {
                std::lock_guard lock(shared->mutex);
                shared->text = std::move(text);
            }
            // Sent after the lock is released, so the woken waiter does not run straight into a
            // held mutex.
            shared->done.notify_all();
        }).detach();
    }
    // Not copyable and so not movable either, which is why Readers builds its tasks in place with
    // emplace.
    ReaderTask(const ReaderTask&) = delete;
    ReaderTask& operator=(const ReaderTask&) = delete;

    // Empty text when the reader is not done in time.
    std::string wait_for(std::chrono::milliseconds timeout)
    {
        std::unique_lock lock(m_shared->mutex);
        // The predicate looks at the text itself, so a reader that finished before this call
        // returns at once and a spurious wake-up does not count as done.
        if (!m_shared->done.wait_for(lock, timeout, [&] { return m_shared->text.has_value(); }))
            return {};
        return *m_shared->text;
    }
    // Only asks; the thread ends when its read notices the request.
    void abort() { m_shared->stop.request_stop(); }

private:
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::string> text;
        std::stop_source stop;
    };
    std::shared_ptr<Shared> m_shared;
};

// Both are empty until the child has been placed in the slot, hence the checks in abort.
struct Readers {
    std::optional<ReaderTask> out;
    std::optional<ReaderTask> err;
    void abort()
    {
        if (out)
            out->abort();
        if (err)
            err->abort();
    }
};

// Ends the child (not its descendants) and waits for it, then lets the
// readers go. The handle stays in the slot.
void stop_child(WhisperSlot& slot, Readers& readers)
{
    // Takes the slot's mutex itself, so the caller must not hold it, and keeps it through the kill
    // and a wait of up to ten seconds. The readers are aborted last, so they keep draining until
    // the child is gone; that happens even if the kill fails.
    std::lock_guard lock(slot.mutex);
    if (slot.child && slot.child->kill())
        (void)slot.child->wait_for(kill_wait);
    readers.abort();
}

enum class WaitOutcome { Exited, Failed, Cancelled, TimedOut };

// `status` means something only for Exited, `error` only for Failed.
struct WaitResult {
    WaitOutcome outcome;
    platform::ExitStatus status;
    std::string error;
};

// Polls in slices: the mutex is held for at most one slice, then dropped while the token and the
// clock are checked. At least one slice is waited even when the deadline has already passed, so an
// exit seen in it wins over the timeout. The stop is tested before the clock, so a run both
// stopped and late counts as cancelled.
WaitResult whisper_wait_select(WhisperSlot& slot, std::stop_token stop, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        {
            std::lock_guard lock(slot.mutex);
            // Tested again on each pass, because another thread may have emptied the slot while
            // the mutex was free.
            if (!slot.child)
                return {WaitOutcome::Failed, {}, "No child process"};
            if (auto status = slot.child->wait_for(wait_slice, stop)) {
                // Both ready: the stop wins, as a child killed by whoever
                // stopped the run (a force-clear) is that stop, not a failure.
                if (stop.stop_requested())
                    return {WaitOutcome::Cancelled, {}, {}};
                return {WaitOutcome::Exited, *status, {}};
            }
        }
        if (stop.stop_requested())
            return {WaitOutcome::Cancelled, {}, {}};
        if (std::chrono::steady_clock::now() >= deadline)
            return {WaitOutcome::TimedOut, {}, {}};
    }
}

// A death by signal counts as a negative exit code.
int exit_code_of(const platform::ExitStatus& status)
{
    // Signal 9 becomes -9, so a killed child fails the run's test for a non-zero code just as an
    // ordinary error exit does.
    return status.kind == platform::ExitStatus::Kind::Signaled ? -status.signal : status.code;
}

std::string joined(const std::vector<std::string>& lines, const std::string& separator)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i)
        text += (i ? separator : "") + lines[i];
    return text;
}

std::uint64_t unix_nanoseconds()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 would give a negative count; 0 is returned instead of a huge
    // unsigned number.
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

// Deletes a file when the run returns.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit()
    {
        if (!path.empty())
            remove_quietly(path);
    }
};

// An empty path disarms the guard. The error_code overload keeps a failed deletion from throwing
// out of the destructor.
struct RemoveTreeOnExit {
    fs::path path;
    ~RemoveTreeOnExit()
    {
        if (path.empty())
            return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// The given WAV's length, from its header and size; nothing when unknown.
std::optional<double> audio_length_seconds(const std::string& path)
{
    auto head = wav::read_wav_head(fs::path(path));
    if (!head)
        return std::nullopt;
    return wav::wav_present_seconds(*head);
}

} // namespace

// Gives a context that works without the rest of the application: a default gate, no prompt terms
// and log hooks that do nothing. The release hook returns nothing, which the run reads as
// cancelled, so a caller that installs a gate choosing the GPU must install its own release hook
// too. `emit` is not set here; the stderr handler skips its events when it is empty.
TranscriptionContext default_transcription_context()
{
    TranscriptionContext context;
    context.whisper_exe = [](bool on_gpu) -> Result<fs::path, std::string> {
        // Resolved on each call, so a layout error surfaces in the run that hits it and not when
        // the context is built.
        auto engines = engines_layout::resolve_engines_layout();
        if (!engines)
            return Err(engines.error().display());
        return on_gpu ? engines->whisper_cuda_exe : engines->whisper_cpu_exe;
    };
    context.gpu_gate = [] { return WhisperGate{}; };
    context.release_llm_for_gpu = [](std::stop_token) -> std::optional<summarization::GpuRelease> {
        return std::nullopt;
    };
    context.prompt_terms = [](std::size_t) -> Result<std::string, std::string> { return std::string(); };
    context.update_log = [](const std::string&, const std::function<void(pipeline_log::PipelineLogEntry&)>&) {};
    context.begin_session_log_task = [](const std::string&) {};
    context.resolve_whisper_model = []() -> Result<std::string, std::string> {
        return Err_text("Whisper model niet gevonden.");
    };
    return context;
}

// The first usable source wins: the request, then the environment, then the processor count. A
// request of 0 means no preference. A request of 64 gives 32; an environment value of 0 gives 1;
// an environment text that is not a number falls through to the processor count.
ThreadChoice whisper_thread_count(std::uint32_t requested, const std::optional<std::string>& env,
                                  std::optional<std::uint32_t> processors)
{
    if (requested != 0)
        return {std::min(requested, max_threads), "config"};
    if (env) {
        if (auto value = parse_decimal_u32(*env)) {
            const std::uint32_t used = std::min(std::max<std::uint32_t>(*value, 1), max_threads);
            if (used != *value)
                diag::out("[Transcription] SCRIBOLANT_WHISPER_THREADS=" + *env + " clamped to " + std::to_string(used));
            return {used, "env"};
        }
    }
    const std::uint32_t n = processors.value_or(4);
    // Leaves two processors free, within 2 to 16: 8 processors give 6, 24 give 16 and 1 gives 2.
    // Without the n >= 2 test, 1 - 2 would wrap to a huge unsigned number and end up as 16. An
    // unknown count is taken as 4 and gives 2.
    const std::uint32_t count = std::min<std::uint32_t>(std::max<std::uint32_t>(n >= 2 ? n - 2 : 0, 2), 16);
    return {count, env ? "env" : "auto"};
}

// The stderr reader depends on "-pp", which makes the child print its progress. `output_base` must
// come without an extension, as the child adds ".json" itself.
std::vector<std::string> whisper_base_args(const std::string& model, const std::string& wav,
                                           const std::string& language, const std::string& output_base,
                                           const std::string& output_flag)
{
    return {"-m", model, "-f", wav, "-l", language, output_flag, "-pp", "-of", output_base,
            "--entropy-thold", "2.4", "--logprob-thold", "-1.0", "--no-speech-thold", "0.6"};
}

// The two settings belong together: the prompt takes its room from the text context, so it needs a
// context above 0. Without a prompt the context is 0, and no earlier text is carried from one
// window into the next.
std::vector<std::string> whisper_prompt_args(const std::optional<std::string>& prompt)
{
    std::vector<std::string> args = {"--max-context", prompt ? "64" : "0"};
    if (prompt) {
        args.push_back("--prompt");
        args.push_back(*prompt);
    }
    return args;
}

// Counts the steps from white space into a word, so runs of spaces and spaces at either end add
// nothing: " ab  cd" gives 2. decode_at moves `pos` forward; the loop has no other step.
std::size_t count_words(const std::optional<std::string>& text)
{
    if (!text)
        return 0;
    std::size_t words = 0;
    bool in_word = false;
    std::size_t pos = 0;
    while (pos < text->size()) {
        const char32_t c = utf8::decode_at(*text, pos);
        const bool space = utf8::is_white_space(c);
        if (!space && !in_word)
            ++words;
        in_word = !space;
    }
    return words;
}

// Starts with a comma because it is appended inside the parentheses of the max-context log line.
std::string prompt_size_note(const std::optional<std::string>& prompt)
{
    if (!prompt)
        return {};
    return ", " + std::to_string(prompt->size()) + " chars";
}

// Logs the arguments shaped like flags and, for the prompt, just its word count, so the user's
// word list stays out of the log.
std::string whisper_command_log_line(const std::vector<std::string>& args, std::size_t prompt_words)
{
    std::vector<std::string> flags;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (!utf8::is_valid(args[i]) || !is_flag(args[i]))
            continue;
        flags.push_back(args[i]);
        // The prompt is free text and could itself look like a flag, so it is stepped over without
        // a test.
        if (args[i] == "--prompt")
            ++i;
    }
    return "[Transcription] Command: flags=[" + joined(flags, " ") + "] prompt_words=" + std::to_string(prompt_words);
}

// Keeps folder names out of the error texts that use it. A path ending in a separator has no file
// name and gives the fixed text.
std::string report_file_name(const fs::path& path)
{
    const fs::path name = path.filename();
    if (name.empty())
        return "<onbekend>";
    return path_text(name);
}

// Ten times the audio's length, with a floor of five minutes: 12 s of audio gives 300, 90 s gives
// 900. NaN needs its own test because every comparison with it is false; it gets the floor, as
// negative lengths do.
std::uint64_t whisper_timeout_seconds(double audio_duration_s)
{
    double seconds = audio_duration_s * 10.0;
    if (std::isnan(seconds) || seconds < 300.0)
        seconds = 300.0;
    // Just under 2^64, about 1.845e19. Converting a larger double, or infinity, to the integer
    // type would be undefined behaviour.
    if (seconds >= 1.8e19)
        return UINT64_MAX;
    return static_cast<std::uint64_t>(seconds);
}

// Blocks the calling thread for the whole run. request.slot must be set and must outlive the call.
// The slot is first written after a successful spawn, so an earlier failure leaves it as it was.
Result<std::vector<TranscriptSegment>, TranscriptionError> run_whisper_transcription(const TranscriptionContext& context,
                                                                                    WhisperRunRequest request)
{
    using Clock = std::chrono::steady_clock;
    const std::string& session = request.session_id;

    // 1-3: the GPU decision, the executable, the GPU freed.
    const WhisperGate gate = context.gpu_gate();
    auto exe_found = context.whisper_exe(gate.on_gpu);
    if (!exe_found)
        return Err(TranscriptionError::process_failed("engines-v1 lay-out ongeldig — whisper niet geresolved: " +
                                                      exe_found.error()));
    const fs::path exe = *exe_found;
    // Declared outside the branch so that it lives until the run returns and not only until the
    // child is started.
    std::optional<summarization::GpuRelease> gpu_release;
    if (gate.on_gpu) {
        gpu_release = context.release_llm_for_gpu(request.stop);
        // No release means the stop came while waiting for the GPU, so it is reported as a
        // cancellation and not as a failure.
        if (!gpu_release)
            return Err(TranscriptionError::cancelled());
        context.update_log(session, [&](pipeline_log::PipelineLogEntry& entry) {
            entry.llama_released_before_whisper = gpu_release->outcome;
            entry.whisper_slot_wait_ms = gpu_release->wait_ms;
        });
    }

    // 4: pre-flight.
    diag::out("[Transcription] Pre-flight: whisper binary OK at " + path_text(exe));
    // Both sizes are kept, as the later log lines and error texts quote them.
    const auto model_size = file_size_of(request.model_path);
    if (!model_size)
        return Err(TranscriptionError::model_not_found("Whisper model niet gevonden op pad: " + request.model_path));
    diag::out("[Transcription] Pre-flight: model OK at " + request.model_path + " (" + std::to_string(*model_size) +
              " bytes)");
    const auto audio_size = file_size_of(request.audio_path);
    if (!audio_size)
        return Err(TranscriptionError::audio_not_found("Audio bestand niet gevonden op pad: " + request.audio_path));
    diag::out("[Transcription] Pre-flight: audio OK at " + request.audio_path + " (" + std::to_string(*audio_size) +
              " bytes)");
    const std::string lowered = utf8::to_lower(utf8::decode_lossy(request.audio_path));
    // Compared in lower case, so ".WAV" passes too. The length test comes first because size() - 4
    // would wrap on a shorter path.
    if (lowered.size() < 4 || lowered.compare(lowered.size() - 4, 4, ".wav") != 0)
        return Err(TranscriptionError::invalid_wav("File must have .wav extension"));

    // A missing temp folder is not an error yet: trimming is optional and is merely skipped, while
    // the output folder in step 8 cannot do without it.
    auto scratch_root = platform::temp_dir();
    const std::string sid = platform::sanitize_id(session);

    // 5: silence trimming, only over the whole file.
    RemoveOnExit trimmed_copy;
    // What the child will read. It changes to the trimmed copy only if something was cut; messages
    // and the final clamp keep using request.audio_path.
    std::string wav = request.audio_path;
    double trim_offset_ms = 0.0;
    // The offset counts from the start of the given file; in a trimmed copy the same number would
    // point to a later moment.
    if (request.offset_ms == 0) {
        if (!scratch_root) {
            diag::out("[Transcription] Silence trim failed (non-fatal): " + scratch_root.error());
        } else {
            const fs::path folder = *scratch_root / "scribolant" / "trimmed";
            (void)platform::ensure_dir(folder);
            // Set before the file is made, so the guard also removes a copy left half written by a
            // failed trim.
            trimmed_copy.path =
                folder / ((sid.empty() ? std::string("unknown") : sid) + "_" + std::to_string(unix_nanoseconds()) + ".wav");
            // Made empty first, so the copy is the user's alone (0600) from
            // its first byte; the trimmer then writes into it.
            if (auto made = platform::File::create_new(trimmed_copy.path))
                (void)made->close();
            auto cut = trim_silence(request.audio_path, trimmed_copy.path);
            // A failed trim and a cut of 0 both leave `wav` on the given file and the offset at 0,
            // so nothing is shifted back later.
            if (!cut) {
                diag::out("[Transcription] Silence trim failed (non-fatal): " + cut.error());
            } else if (*cut > 0.0) {
                diag::out("[Transcription] Silence trimmed: " + fixed(*cut, 0) + "ms leading silence removed");
                trim_offset_ms = *cut;
                wav = path_text(trimmed_copy.path);
            }
        }
        diag::out("[Transcription-DIAG] Effective WAV for Whisper: " + wav + " (trimmed: " +
                  (trim_offset_ms > 0.0 ? "true" : "false") + ", trim_offset_ms: " + fixed(trim_offset_ms, 0) + ")");
    }

    // 6-7: threads and the summary.
    const char* env = std::getenv("SCRIBOLANT_WHISPER_THREADS");
    const ThreadChoice threads = whisper_thread_count(
        request.threads, env ? std::optional<std::string>(env) : std::nullopt, platform::available_processors());
    diag::out("[Transcription] Starting whisper.cpp transcription");
    diag::out("[Transcription]   Audio: " + request.audio_path + " (" + std::to_string(*audio_size) + " bytes)");
    diag::out("[Transcription]   Model: " + request.model_path + " (" + std::to_string(*model_size) + " bytes)");
    diag::out("[Transcription]   Language: " + request.language);
    diag::out("[Transcription]   Whisper threads: " + std::to_string(threads.count) + " (source: " + threads.source + ")");
    diag::out("[Transcription]   Whisper exe: " + path_text(exe));

    // 8: the output folder. Each run has a folder of its own below the
    // session's, so two runs of one session never share transcript.json.
    if (sid.empty())
        return Err(TranscriptionError::process_failed("Invalid session_id"));
    if (!scratch_root)
        return Err(TranscriptionError::io(scratch_root.error()));
    const fs::path session_folder = *scratch_root / "scribolant" / "sessions" / sid;
    // Shared by all runs in the process. It separates two runs that read the same clock value,
    // while the time separates them from folders of an earlier process, whose counter also began
    // at 1.
    static std::atomic<std::uint64_t> run_counter{0};
    RemoveTreeOnExit run_folder{session_folder /
                                ("run-" + std::to_string(unix_nanoseconds()) + "-" + std::to_string(++run_counter))};
    if (auto made = platform::ensure_dir(run_folder.path); !made) {
        // Disarms the guard, so it does not delete something this run did not make.
        run_folder.path.clear();
        return Err(TranscriptionError::io(made.error()));
    }
    const fs::path json_path = run_folder.path / "transcript.json";
    // The check after the exit takes any file at this path for the child's output, so none may be
    // there beforehand.
    remove_quietly(json_path);

    // 9: the command.
    platform::LaunchOptions options;
    options.program = exe;
    options.working_dir = exe.parent_path();
    // CUDA shows the child only the chosen device, so it needs no device argument of its own.
    if (gate.on_gpu && gate.gpu_id)
        options.environment["CUDA_VISIBLE_DEVICES"] = *gate.gpu_id;
    platform::configure_sidecar_command(options);
    options.stdout_mode = platform::Stdio::Pipe;
    options.stderr_mode = platform::Stdio::Pipe;
    // The base name "transcript" becomes "transcript.json" in the child, which is json_path above.
    // "-ojf" asks for the full JSON, whose tokens the parser uses for word timings.
    options.args = whisper_base_args(request.model_path, wav, request.language,
                                     path_text(run_folder.path / "transcript"), "-ojf");
    options.args.push_back("-t");
    options.args.push_back(std::to_string(threads.count));
    if (request.offset_ms != 0) {
        options.args.push_back("--offset-t");
        options.args.push_back(std::to_string(request.offset_ms));
    }
    std::optional<std::string> prompt;
    // A failed lookup of the terms is treated like an empty list: the run goes on without a
    // prompt.
    if (auto terms = context.prompt_terms(prompt_budget_bytes); terms && !terms->empty())
        prompt = *terms;
    diag::out(std::string("[Transcription] max-context: ") + (prompt ? "64" : "0") +
              " (word list active: " + (prompt ? "true" : "false") + prompt_size_note(prompt) + ")");
    for (auto& arg : whisper_prompt_args(prompt))
        options.args.push_back(std::move(arg));
    diag::out(whisper_command_log_line(options.args, count_words(prompt)));

    // 10-11: start and hand the child to the slot.
    const auto started = Clock::now();
    diag::out("[Transcription] Executing whisper.cpp...");
    auto spawned = platform::spawn(options);
    if (!spawned) {
        std::error_code ec;
        const bool exe_exists = fs::exists(exe, ec);
        return Err(TranscriptionError::process_failed(
            "Process spawn failed: " + spawned.error() + " | binary: " + path_text(exe) +
            " (exists: " + (exe_exists ? "true" : "false") + ") | model: " + request.model_path + " (" +
            std::to_string(*model_size) + " bytes) | audio: " + request.audio_path + " (" +
            std::to_string(*audio_size) + " bytes)"));
    }
    platform::Child child = std::move(spawned).value();
    platform::assign_to_job_object(child.pid());
    // The pipes leave the child before it enters the slot. The readers then own them and never
    // need the slot's mutex, which the wait holds most of the time.
    std::optional<platform::File> out_pipe = std::move(child.stdout_pipe);
    std::optional<platform::File> err_pipe = std::move(child.stderr_pipe);
    // Moving from an optional leaves it engaged around a moved-from file, so it is emptied
    // explicitly.
    child.stdout_pipe.reset();
    child.stderr_pipe.reset();
    WhisperSlot& slot = *request.slot;
    {
        // From here on other threads can reach the child. This must come before the wait, which
        // fails on an empty slot.
        std::lock_guard lock(slot.mutex);
        slot.child = std::move(child);
    }
    Readers readers;
    readers.out.emplace([pipe = std::move(out_pipe)](std::stop_token stop) mutable {
        return read_whisper_stdout(std::move(pipe), stop);
    });
    // `session` is a reference, but the capture copies the string. An abandoned reader can outlive
    // this call, so it works on its own copies of the session, emitter and capture handle.
    readers.err.emplace([pipe = std::move(err_pipe), session, emit = context.emit,
                         capture = request.capture](std::stop_token stop) mutable {
        return read_whisper_stderr(std::move(pipe), session, emit, capture, stop);
    });

    // 12-13: the wait.
    const std::uint64_t timeout_s = whisper_timeout_seconds(request.audio_duration_s);
    diag::out("[Transcription] Timeout: " + std::to_string(timeout_s) + "s (audio: " +
              fixed(request.audio_duration_s, 1) + "s)");
    // A timeout in the context takes the place of the computed one and can be shorter than a
    // second.
    const auto timeout = context.timeout ? *context.timeout
                                         : std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::duration<double>(static_cast<double>(timeout_s)));
    const WaitResult waited = whisper_wait_select(slot, request.stop, started + timeout);
    switch (waited.outcome) {
    case WaitOutcome::Failed:
        // A child nobody waits for any more would run on unobserved.
        stop_child(slot, readers);
        return Err(TranscriptionError::process_failed("wait failed: " + waited.error));
    case WaitOutcome::TimedOut:
        diag::err("[Transcription] TIMEOUT after " + std::to_string(timeout_s) + "s (audio: " +
                  fixed(request.audio_duration_s, 1) + "s, session: " + session + ")");
        stop_child(slot, readers);
        return Err(TranscriptionError::timeout(timeout_s));
    case WaitOutcome::Cancelled:
        diag::out("[Transcription] Process cancelled via CancellationToken");
        stop_child(slot, readers);
        return Err(TranscriptionError::cancelled());
    case WaitOutcome::Exited:
        break;
    }

    // 14-15: the readers' texts, then the exit code.
    const std::string out_text = readers.out->wait_for(reader_grace);
    const std::string err_text = readers.err->wait_for(reader_grace);
    const double ran_s = std::chrono::duration<double>(Clock::now() - started).count();
    const int code = exit_code_of(waited.status);
    // Taken after the stderr reader has had its time, so the child's last lines, usually the ones
    // that explain a failure, are in it.
    const auto tail = whisper_stderr_snapshot(request.capture);
    if (code != 0) {
        diag::out("[Transcription] Whisper FAILED: exit_code=" + std::to_string(code) + " (" +
                  std::to_string(out_text.size()) + " stdout bytes, " + std::to_string(err_text.size()) +
                  " stderr bytes)");
        return Err(TranscriptionError::process_failed(
            "Exit code: " + std::to_string(code) + " | binary: " + report_file_name(exe) + " | model: " +
            report_file_name(request.model_path) + " (" + std::to_string(*model_size) + " bytes) | audio: " +
            report_file_name(request.audio_path) + " (" + std::to_string(*audio_size) + " bytes) | stdout_len: " +
            std::to_string(out_text.size()) + " | stderr_len: " + std::to_string(err_text.size()) +
            " | stderr_tail: " + (tail.empty() ? std::string("<geen>") : joined(tail, " | "))));
    }

    // 16: the output file.
    diag::out("[Transcription] Whisper.cpp completed successfully in " + fixed(ran_s, 1) + "s");
    // An exit code of 0 does not prove that the output was written, so the file is checked
    // separately.
    std::error_code ec;
    if (!fs::exists(json_path, ec))
        return Err(TranscriptionError::json_parse(
            "Output JSON file not found (" + report_file_name(json_path) + ") | binary: " + report_file_name(exe) +
            " | model: " + report_file_name(request.model_path) + " | audio: " + report_file_name(request.audio_path) +
            " (" + std::to_string(*audio_size) + " bytes) | whisper ran for " + fixed(ran_s, 1) +
            "s | stdout_len: " + std::to_string(out_text.size()) + " | stderr_len: " +
            std::to_string(err_text.size()) + " | stderr_tail: " + joined(tail, " | ")));
    // Read into memory in full, so the segments do not depend on the folder that is deleted on
    // return.
    auto bytes = platform::read_whole_file(json_path);
    if (!bytes)
        return Err(TranscriptionError::io(platform::system_error_text(bytes.error())));
    diag::out("[Transcription] Read JSON output: " + std::to_string(bytes->size()) + " bytes");
    // A parse error goes straight back to the caller; the guards still clean up.
    auto segments = TRY(parse_whisper_json(*bytes));

    // 17-18: back on the given file's timeline.
    if (trim_offset_ms > 0.0) {
        for (auto& segment : segments)
            shift_segment(segment, trim_offset_ms / 1000.0);
        diag::out("[Transcription] Applied silence trim offset: +" + fixed(trim_offset_ms, 0) + "ms to " +
                  std::to_string(segments.size()) + " segments");
    }
    // 19: never past the end of the audio, which later stages cut by these
    // times.
    if (auto length = audio_length_seconds(request.audio_path)) {
        std::size_t clamped = 0;
        for (auto& segment : segments)
            clamped += clamp_segment(segment, *length) ? 1 : 0;
        if (clamped > 0)
            diag::out("[Transcription] Clamped " + std::to_string(clamped) + " segment(s) to the audio's end at " +
                      fixed(*length, 2) + "s");
    }
    diag::out("[Transcription] Generated " + std::to_string(segments.size()) + " transcript segments");
    diag::out("[Transcription timing]");
    char timing[96];
    std::snprintf(timing, sizeof timing, "  Whisper:         %8.1fs (%zu segments)", ran_s, segments.size());
    diag::out(timing);
    return segments;
}

} // namespace scribolant::transcription
