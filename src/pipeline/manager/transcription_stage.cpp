/*
 * Runs whisper on a recording, joins the result to the segments the request already carries, and
 * reports progress through checkpoints, events and the run log. The stage saves its checkpoint and
 * announces itself first, then resolves the model, runs the child, logs the captured stderr and
 * only then looks at the outcome, so a failed run leaves its stderr in the log too. Joining
 * stitches the existing blocks, drops a repeated first segment and appends the rest. Errors travel
 * back as PipelineError values, and only a whisper failure other than a cancel saves a Failed
 * checkpoint here.
 */
#include "pipeline/manager/transcription_stage.h"

#include "common/blocking_pool.h"
#include "common/diag.h"
#include "common/utf8.h"
#include "pipeline/manager/checkpoint_store.h"
#include "pipeline/manager/events.h"
#include "pipeline/manager/stage_steps.h"
#include "pipeline_log/pipeline_log_state.h"
#include "summarization/qwen3/engine.h"
#include "transcription/bl6_stitch/bl6_stitch.h"
#include "transcription/commands/transcription_state.h"
#include "transcription/commands/whisper_registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace scribolant::pipeline {

namespace {

using transcription::TranscriptSegment;

constexpr double overlap_tolerance_s = 0.1;
constexpr std::size_t compared_existing = 3;
constexpr std::size_t shortest_shared_run = 3;
constexpr const char* language = "nl";

// Lower-cased white-space pieces with their non-alphanumeric ends stripped.
std::vector<std::u32string> words_of(std::string_view text)
{
    std::vector<std::u32string> words;
    std::u32string current;
    auto flush = [&] {
        std::size_t begin = 0;
        std::size_t end = current.size();
        while (begin < end && !utf8::is_alphanumeric(current[begin]))
            ++begin;
        while (end > begin && !utf8::is_alphanumeric(current[end - 1]))
            --end;
        // A piece of pure punctuation shrinks to nothing and adds no word, so a loose dash does
        // not interrupt a shared run. Punctuation inside a word stays.
        if (end > begin)
            words.push_back(utf8::to_u32(utf8::to_lower(utf8::from_u32(current.substr(begin, end - begin)))));
        current.clear();
    };
    for (char32_t c : utf8::to_u32(text)) {
        if (utf8::is_white_space(c))
            flush();
        else
            current += c;
    }
    // The last word may have no white space after it, so it needs its own flush.
    flush();
    return words;
}

// Length of the longest run of consecutive equal words that occurs in both lists, at any position.
// "we gaan nu door" and "gaan nu door met" give 3; an empty list gives 0.
std::size_t longest_common_run(const std::vector<std::u32string>& a, const std::vector<std::u32string>& b)
{
    std::size_t best = 0;
    // Two rows are enough because a cell depends only on the row before. The extra column 0 stays
    // zero, so j - 1 is valid for the first word of b.
    std::vector<std::size_t> previous(b.size() + 1, 0), row(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The cell holds the length of the run ending at this pair of words. A mismatch resets
            // it to 0, which keeps the run unbroken instead of counting scattered matches.
            row[j] = a[i - 1] == b[j - 1] ? previous[j - 1] + 1 : 0;
            best = std::max(best, row[j]);
        }
        // After the swap, row holds old values, but the next pass overwrites each cell from 1 on
        // before it is read.
        std::swap(previous, row);
    }
    return best;
}

std::vector<TranscriptSegment> join_transcripts(const PipelineRequest& request, std::vector<TranscriptSegment> fresh)
{
    if (!request.existing_segments || request.existing_segments->empty())
        return fresh;
    std::vector<TranscriptSegment> base = *request.existing_segments;
    // Stitching comes before the merge, so that the duplicate check looks at the end time and
    // texts of the stitched list.
    if (request.bl6_chunk_boundaries)
        base = transcription::stitch_bl6_chunks(std::move(base), *request.bl6_chunk_boundaries);
    // The merge only reads base and returns what to append, so the existing segments keep their
    // place in front and only the fresh list can lose one.
    std::vector<TranscriptSegment> appended = merge_whisper_segments(base, std::move(fresh));
    base.insert(base.end(), std::make_move_iterator(appended.begin()), std::make_move_iterator(appended.end()));
    return base;
}

} // namespace

std::vector<TranscriptSegment> merge_whisper_segments(const std::vector<TranscriptSegment>& existing,
                                                      std::vector<TranscriptSegment> fresh)
{
    // This also guards back() and front() below, which are undefined on an empty vector.
    if (existing.empty() || fresh.empty())
        return fresh;
    // The last element is taken as the latest end, so existing has to be in time order.
    const double last_end = existing.back().end;
    const double first_start = fresh.front().start;
    // With a last end of 60.0, a first start of 60.2 skips the word check, while 60.05 or anything
    // earlier goes on to it.
    if (first_start >= last_end + overlap_tolerance_s)
        return fresh;
    std::string joined;
    // Below three segments the unsigned subtraction would wrap around, hence the size test.
    const std::size_t from = existing.size() > compared_existing ? existing.size() - compared_existing : 0;
    for (std::size_t i = from; i < existing.size(); ++i)
        joined += (i == from ? "" : " ") + existing[i].text;
    // Only the first fresh segment is compared, so one call removes at most one segment. Time
    // overlap alone is not enough: the words must match too.
    const std::size_t shared = longest_common_run(words_of(joined), words_of(fresh.front().text));
    if (shared < shortest_shared_run)
        return fresh;
    diag::out(fmt::format("[Pipeline] Segment dedup: skipping first new segment (start={:.3f}s < last_end={:.3f}s + "
                          "0.1s, shared token run={})",
                          first_start, last_end, shared));
    fresh.erase(fresh.begin());
    return fresh;
}

// Other leaves the switch and shares the final return with a value that has no case.
std::string_view whisper_cuda_status_name(sidecar_stderr::StderrCudaClass cuda_class)
{
    switch (cuda_class) {
    case sidecar_stderr::StderrCudaClass::CudaDetected:
        return "Confirmed";
    case sidecar_stderr::StderrCudaClass::CudaInitFailed:
        return "InitFailed";
    case sidecar_stderr::StderrCudaClass::Other:
        break;
    }
    return "NotAttempted";
}

// A single snapshot supplies both the lines and the error, so the two belong to the same moment.
CapturedStderr captured_stderr(const sidecar_stderr::StderrCapture& capture)
{
    sidecar_stderr::StderrSnapshot snapshot = capture.snapshot();
    std::string joined;
    for (const std::string& line : snapshot.lines)
        joined += (joined.empty() ? "" : "\n") + line;
    // Classification works on the joined copy and must finish before the snapshot's lines are
    // moved out.
    const std::string_view cuda = whisper_cuda_status_name(sidecar_stderr::classify_whisper_stderr(joined));
    return {std::move(snapshot.lines), std::string(cuda), std::move(snapshot.error)};
}

Result<std::vector<TranscriptSegment>, PipelineError> transcription_stage(const StageServices& services,
                                                                        RunEnvironment& env, RunState& run)
{
    const PipelineRequest& request = run.request;
    const std::string& session = request.session_id;
    save_checkpoint(env, run, stage::Transcribing{0, 0, 0}, run.start_priority);
    run_set_stage(env, run, "transcribing");
    std::optional<std::uint32_t> completion;
    if (request.bl6_completion_pct)
        completion = static_cast<std::uint32_t>(*request.bl6_completion_pct);
    run_emit(env, run, event_names::stage_changed, stage_changed_payload(session, "transcribing", 0, completion));

    // The lookup runs on the blocking pool while this thread waits, so the captured reference
    // stays valid. Two kinds of failure follow: no result from the wait at all, and a result that
    // carries its own error text.
    auto model = blocking_pool().spawn([&services] { return services.whisper.resolve_whisper_model(); }).wait();
    if (!model)
        return Err(PipelineError::transcription("Whisper model niet gevonden."));
    if (!*model)
        return Err(PipelineError::transcription(model->error()));

    // The priority is read again here instead of reusing start_priority. It sets the thread count
    // and is also the one saved with a Failed checkpoint.
    const ProcessingPriority priority = pipeline_manager_priority(*env.manager);
    const std::uint32_t threads = summarization::recommended_thread_count_for(
        services.processors ? services.processors() : std::nullopt, priority == ProcessingPriority::Foreground);
    const std::uint64_t offset_ms = request.whisper_offset_ms.value_or(0);

    // An unavailable or failed memory reading is logged as 0.
    const std::uint64_t available = services.available_memory_mib ? services.available_memory_mib().value_or(0) : 0;
    update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.audio_duration_s = run.audio_duration_s;
        entry.whisper_available_ram_mb_at_start = available;
    });

    // Shared ownership lets the stage read the captured output after the request, with its own
    // pointer, has been moved into the run.
    auto capture = std::make_shared<sidecar_stderr::StderrCapture>();
    const auto started = std::chrono::steady_clock::now();
    // A placeholder, declared outside the block so that the outcome outlives the registration.
    Result<std::vector<TranscriptSegment>, transcription::TranscriptionError> outcome =
        Err(transcription::TranscriptionError::cancelled());
    {
        // The child slot and the whisper token are reachable by
        // cancel_transcription and the forced clear until the run returns.
        transcription::WhisperRunRegistration registration(*env.transcription, session, run.stop.get_token());
        transcription::WhisperRunRequest whisper;
        whisper.audio_path = utf8::decode_lossy(run.audio_path.string());
        whisper.model_path = **model;
        whisper.language = language;
        whisper.offset_ms = offset_ms;
        whisper.threads = threads;
        whisper.session_id = session;
        whisper.slot = registration.slot();
        whisper.stop = registration.token();
        whisper.audio_duration_s = run.audio_duration_s;
        whisper.capture = capture;
        outcome = transcription::run_whisper_transcription(services.whisper, std::move(whisper));

        CapturedStderr captured = captured_stderr(*capture);
        update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
            entry.whisper_stderr_lines = std::move(captured.lines);
            entry.whisper_cuda_status = std::move(captured.cuda_status);
            entry.whisper_stderr_capture_error = std::move(captured.error);
        });
    }

    if (!outcome) {
        // A cancel leaves the Transcribing checkpoint from the start of the stage in place; only
        // real failures replace it.
        if (outcome.error().kind == transcription::TranscriptionErrorKind::Cancelled) {
            diag::out("[Pipeline] Transcription cancelled by user");
            return Err(PipelineError::cancelled());
        }
        const std::string text = outcome.error().display();
        save_checkpoint(env, run, stage::Failed{"Transcribing", text}, priority);
        return Err(PipelineError::transcription(text));
    }

    std::vector<TranscriptSegment> segments = join_transcripts(request, std::move(outcome).value());
    // Covers the whisper run and the join, but not the model lookup. The steady clock keeps it
    // right when the system time changes.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The segment count is taken after the join, so it includes the existing segments.
    update_run_log(env, session, [&](pipeline_log::PipelineLogEntry& entry) {
        entry.whisper_duration_s = seconds;
        entry.whisper_segments = segments.size();
    });
    diag::out(fmt::format("[Pipeline] Transcription complete: {} segments in {:.1f}s", segments.size(), seconds));
    run_emit(env, run, event_names::transcription_complete,
             transcription_complete_payload(session, transcription::to_json(segments)));
    return segments;
}

} // namespace scribolant::pipeline
