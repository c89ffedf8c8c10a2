/*
 * Turns audio into transcript segments by running whisper over a WAV file: either a block file
 * that is already on disk, or bytes that are first written to a temporary WAV. Both paths prepare
 * the file, register the run in the shared TranscriptionState, start it with that registration's
 * slot and stop token, and turn a failure into text for the page. Scope guards fix the order of
 * the clean-up: the registration ends first and the WAV is deleted after it. Cancelling works
 * through the same registration, by key.
 */
#include "transcription/commands/transcription_commands.h"

#include "common/blocking_pool.h"
#include "common/diag.h"
#include "common/utf8.h"
#include "pipeline_log/pipeline_log_state.h"
#include "platform/file.h"
#include "platform/folders.h"
#include "platform/ids.h"
#include "platform/system_info.h"
#include "transcription/commands/transcription_state.h"
#include "transcription/commands/whisper_registration.h"
#include "transcription/hallucination/hallucination.h"

#include <chrono>
#include <cstdio>

namespace scribolant::transcription {

namespace fs = std::filesystem;

namespace {

std::string fixed(double value, int decimals)
{
    // snprintf cuts the text at 63 characters, so a huge value gives a shortened log text and no
    // overrun.
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

// The error is dropped because a file that is already gone is a normal case here, and because
// RemoveOnExit calls this from its destructor, where nothing may be thrown.
void remove_quietly(const fs::path& path)
{
    std::error_code ec;
    fs::remove(path, ec);
}

// Ties the deletion to the scope, so each early return after its declaration deletes the file as
// well. An empty path deletes nothing.
struct RemoveOnExit {
    fs::path path;
    ~RemoveOnExit()
    {
        if (!path.empty())
            remove_quietly(path);
    }
};

// Whether `path` begins with every component of `root`.
bool is_inside(const fs::path& path, const fs::path& root)
{
    // Compares whole components, not characters: with root /tmp/a, the path /tmp/ab/x.wav is
    // refused because "ab" differs from "a", although the text has the same beginning.
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty())
            continue;  // a trailing separator
        if (p == path.end() || *p != *r)
            return false;
    }
    // A path equal to the root also gets here; transcribe_chunk turns that away with its
    // regular-file check.
    return true;
}

// Progress is optional: a context without an emit callback simply gets no events.
void emit_quietly(const TranscriptionContext& context, const std::string& name, const json::Value& payload)
{
    if (context.emit)
        context.emit(name, payload);
}

} // namespace

void cancel_transcription(TranscriptionState& state, const std::string& session_id)
{
    diag::out("[Command] cancel_transcription");
    diag::out("[Command]   Session: " + session_id);
    // The key has to match in full. A block run is registered under the session id plus
    // block_key_suffix, so the bare session id reaches only a whole-file run.
    if (state.tokens.request_stop(session_id))
        diag::out("[Command] Cancellation token triggered for session: " + session_id);
    else
        diag::out("[Command] No active transcription for session: " + session_id);
}

std::uint32_t block_thread_count(std::optional<std::uint32_t> processors)
{
    // Integer division: 8 processors give 4 threads, 7 give 3, 5 give 2, and a single one gives 0,
    // which is raised to 2.
    const std::uint32_t half = processors.value_or(4) / 2;
    return half >= 3 ? half : 2;
}

double audio_duration_from_size(std::uint64_t bytes)
{
    // 16000 samples of 2 bytes make 32000 bytes a second, so 320044 bytes give 10.0 s. The size
    // check also keeps the unsigned subtraction from wrapping on input shorter than the header.
    return bytes >= 45 ? static_cast<double>(bytes - 44) / 32000.0 : 0.0;
}

Result<fs::path, std::string> temp_wav_path_for_session(const std::string& session_id)
{
    const std::string sid = platform::sanitize_id(session_id);
    // An id of which nothing is left after sanitising is refused; otherwise all such ids would
    // share one file name.
    if (sid.empty())
        return Err_text("Ongeldige sessie-ID");
    auto root = platform::temp_dir();
    if (!root)
        return Err("Failed to create temp dir: " + root.error());
    auto folder = platform::ensure_dir(*root / "scribolant");
    if (!folder)
        return Err("Failed to create temp dir: " + folder.error());
    return *folder / ("scribolant_" + sid + ".wav");
}

Result<std::vector<TranscriptSegment>, std::string> transcribe_chunk(const TranscriptionContext& context,
                                                                     TranscriptionState& state,
                                                                     const std::string& session_id,
                                                                     const std::string& wav_path,
                                                                     std::uint64_t offset_ms)
{
    context.begin_session_log_task(session_id);

    // The checks; a block that fails them stays where it is.
    std::error_code ec;
    // Tested before the path is resolved, so that a missing file gets its own message.
    const auto status = fs::status(wav_path, ec);
    if (ec || !fs::exists(status))
        return Err("Chunk WAV niet gevonden: " + wav_path);
    auto canonical = platform::canonicalize_without_verbatim_prefix(wav_path);
    if (!canonical)
        return Err("Chunk WAV pad ongeldig: " + platform::system_error_text(canonical.error()));
    // From here on the resolved path is used for the checks, the run and the deletion, never again
    // the text the caller passed.
    const std::string canonical_text = utf8::decode_lossy(canonical->string());
    // Both sides canonical: the temporary root may itself be reached through
    // a link, and a "..": or link inside the block path is already resolved.
    auto root = platform::temp_dir();
    // Stays empty when the temporary folder cannot be found or resolved, and the check below then
    // refuses the block.
    std::optional<fs::path> canonical_root;
    if (root)
        if (auto resolved = platform::canonicalize_without_verbatim_prefix(*root))
            canonical_root = *resolved;
    if (!canonical_root || !is_inside(*canonical, *canonical_root))
        return Err("Chunk WAV moet in temp directory staan: " + canonical_text);
    // Only a plain file is consumed: a folder or a device must never be
    // deleted at the end.
    if (!fs::is_regular_file(*canonical, ec))
        return Err("Chunk WAV is geen bestand: " + canonical_text);
    // Has to stay below the checks, since it deletes whatever path it holds. It also stands
    // outside the scope of the run, so the file is there until whisper has returned.
    RemoveOnExit consumed{*canonical};

    // The lambda may hold context by reference because wait() keeps this call alive until the task
    // is done. The result has two layers: the outer one fails when the task gave no answer, the
    // inner one carries the resolver's own error text.
    auto model = blocking_pool().spawn([&context] { return context.resolve_whisper_model(); }).wait();
    if (!model)
        return Err_text("Whisper model niet gevonden.");
    if (!*model)
        return Err(std::move(*model).error());

    // Only block runs set a thread count; the whole-file command leaves the request's default.
    const std::uint32_t threads = block_thread_count(platform::available_processors());
    diag::out("[BL6] transcribe_chunk: session=" + session_id + ", offset=" + std::to_string(offset_ms) +
              "ms, threads=" + std::to_string(threads) + ", wav=" + canonical_text);
    // A size that cannot be read does not stop the run; the duration is then passed as 0.
    const auto size = fs::file_size(*canonical, ec);
    const double duration = ec ? 0.0 : audio_duration_from_size(size);

    // Starts as an empty success only because it must exist before the inner scope. That scope
    // ends the registration as soon as the run returns, before the result is handled.
    Result<std::vector<TranscriptSegment>, TranscriptionError> outcome = std::vector<TranscriptSegment>{};
    {
        WhisperRunRegistration run(state, session_id + block_key_suffix);
        WhisperRunRequest request;
        request.audio_path = canonical_text;
        request.model_path = **model;
        request.language = "nl";
        request.threads = threads;
        request.session_id = session_id + block_key_suffix;
        request.slot = run.slot();
        request.stop = run.token();
        request.audio_duration_s = duration;
        outcome = run_whisper_transcription(context, std::move(request));
    }

    if (!outcome) {
        // A cancelled run is an expected outcome: it gets a fixed text and goes to the normal log,
        // not the error log.
        if (outcome.error().kind == TranscriptionErrorKind::Cancelled) {
            diag::out("[BL6] Chunk transcription cancelled");
            return Err_text("Cancelled");
        }
        const std::string text = outcome.error().display();
        diag::err("[BL6] Chunk transcription failed: " + text);
        return Err(text);
    }
    std::vector<TranscriptSegment> segments = std::move(outcome).value();
    // The filter looks at durations and not at positions, so it can run before the shift.
    filter_hallucinations(segments);
    if (offset_ms != 0) {
        // Whisper counts from the start of the block. An offset of 90000 ms gives a shift of 90.0
        // s.
        const double shift = static_cast<double>(offset_ms) / 1000.0;
        for (auto& segment : segments)
            shift_segment(segment, shift);
    }
    diag::out("[BL6] Chunk transcription complete: " + std::to_string(segments.size()) + " segments (offset " +
              std::to_string(offset_ms) + "ms applied)");
    return segments;
}

Result<std::vector<TranscriptSegment>, std::string> generate_transcript_from_data(
    const TranscriptionContext& context, TranscriptionState& state, const std::string& session_id,
    std::string_view wav_data, const std::string& model_path, const std::optional<std::string>& language)
{
    using Clock = std::chrono::steady_clock;
    context.begin_session_log_task(session_id);
    const WhisperGate gate = context.gpu_gate();
    diag::out(std::string("[Transcription] GPU gate: whisper_on_gpu=") + (gate.on_gpu ? "true" : "false") +
              " status=" + gate.status);
    diag::out("[Command] generate_transcript_from_data called");
    diag::out("[Command]   Session: " + session_id);
    diag::out("[Command]   WAV data: " + std::to_string(wav_data.size()) + " bytes");
    diag::out("[Command]   Model: " + model_path);
    emit_quietly(context, transcription_progress_event,
                 transcription_progress_payload(session_id, "preparing", std::nullopt));

    const auto prepare_started = Clock::now();
    const fs::path temp_wav = TRY(temp_wav_path_for_session(session_id));
    // A new file of our own (0600): whatever lay under that name goes first.
    remove_quietly(temp_wav);
    // Set before the file is created, so a write that fails halfway leaves no partial WAV behind.
    RemoveOnExit written{temp_wav};
    auto file = platform::File::create_new(temp_wav);
    if (!file)
        return Err("Failed to write temp WAV file: " + platform::system_error_text(file.error()));
    if (auto put = file->write_all(wav_data); !put)
        return Err("Failed to write temp WAV file: " + platform::system_error_text(put.error()));
    // Closed explicitly, because the run opens the file by name and because a write error may show
    // up only at closing.
    if (auto closed = file->close(); !closed)
        return Err("Failed to write temp WAV file: " + platform::system_error_text(closed.error()));

    const double duration = audio_duration_from_size(wav_data.size());
    const double prepare_s = std::chrono::duration<double>(Clock::now() - prepare_started).count();
    diag::out("[Command]   Temp WAV: " + utf8::decode_lossy(temp_wav.string()));
    diag::out("[Command]   Audio duration: " + fixed(duration, 1) + "s, prepare time: " + fixed(prepare_s, 3) + "s");
    const std::uint64_t available_mb = platform::available_memory_mib().value_or(0);
    diag::out("[Command] Memory at whisper start: available_ram=" + std::to_string(available_mb) + "MB");
    // Stored before the run, so these figures are in the entry even when whisper fails. The run's
    // own figures are added only after a success.
    context.update_log(session_id, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.audio_duration_s = duration;
        entry.whisper_prepare_s = prepare_s;
        entry.whisper_available_ram_mb_at_start = available_mb;
    });
    diag::out("[PipelineLog] DEBUG stored audio_duration_s=" + fixed(duration, 1) + ", whisper_prepare_s=" +
              fixed(prepare_s, 3) + " for session " + session_id);
    emit_quietly(context, transcription_progress_event, transcription_progress_payload(session_id, "transcribing", 0));

    Result<std::vector<TranscriptSegment>, TranscriptionError> outcome = std::vector<TranscriptSegment>{};
    double whisper_s = 0.0;
    {
        // Registered under the bare session id, the key that cancel_transcription is given for a
        // whole-file run.
        WhisperRunRegistration run(state, session_id);
        const auto run_started = Clock::now();
        WhisperRunRequest request;
        request.audio_path = utf8::decode_lossy(temp_wav.string());
        request.model_path = model_path;
        request.language = language.value_or("nl");
        request.session_id = session_id;
        request.slot = run.slot();
        request.stop = run.token();
        request.audio_duration_s = duration;
        outcome = run_whisper_transcription(context, std::move(request));
        whisper_s = std::chrono::duration<double>(Clock::now() - run_started).count();
    }
    // Cancellation is not singled out here: it is returned with its display text like any other
    // failure.
    if (!outcome) {
        const std::string text = outcome.error().display();
        diag::err("[Command] Transcription failed: " + text);
        return Err(text);
    }
    // Read before the segments are moved out by the return below.
    const std::size_t count = outcome->size();
    diag::out("[Command] Transcription successful: " + std::to_string(count) + " segments");
    context.update_log(session_id, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.whisper_duration_s = whisper_s;
        entry.whisper_segments = count;
    });
    diag::out("[PipelineLog] DEBUG stored whisper_duration_s=" + fixed(whisper_s, 1) + ", whisper_segments=" +
              std::to_string(count) + " for session " + session_id);
    return std::move(outcome).value();
}

} // namespace scribolant::transcription
