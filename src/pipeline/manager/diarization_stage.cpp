/*
 * Takes a run from its transcript to the point where a person checks the speakers. It resolves the
 * speaker model, borrows its session pool, reads the audio and runs the diarization while a second
 * thread passes the percentage on to the page. The two threads share one atomic counter, and the
 * relay thread is joined before the outcome is looked at. Success ends in review_stop, which saves
 * the waiting checkpoint and finishes the run; failures and cancellation return an error to the
 * caller.
 */
#include "pipeline/manager/diarization_stage.h"

#include "common/blocking_pool.h"
#include "common/child_stop.h"
#include "common/diag.h"
#include "diarization/commands/diarization_commands.h"
#include "diarization/run/run.h"
#include "pipeline/manager/events.h"
#include "pipeline/manager/stage_steps.h"
#include "platform/file.h"

#include <fmt/format.h>

#include <atomic>
#include <thread>

namespace scribolant::pipeline {

namespace {

using diarization::DiarizationError;
using diarization::DiarizationResult;

// Installed memory below which the speaker model's sessions are dropped
// after each run instead of kept for the next.
constexpr std::uint64_t keep_pool_from_gb = 9;
constexpr std::uint32_t done_percent = 100;

// Copies the segments, so run.segments stays intact for the steps after diarization.
std::vector<diarization::InputTranscriptSegment> input_segments(
    const std::vector<transcription::TranscriptSegment>& segments)
{
    std::vector<diarization::InputTranscriptSegment> input;
    input.reserve(segments.size());
    for (const auto& segment : segments)
        input.push_back({segment.id, segment.start, segment.end, segment.words});
    return input;
}

// Sends the diarization's percentage each time it has risen, until it
// reaches 100 or the stage stops the relay.
std::jthread start_progress_relay(RunEnvironment& env, const RunState& run,
                                  std::shared_ptr<std::atomic<std::uint32_t>> cell,
                                  std::chrono::milliseconds interval)
{
    // The thread holds env and run by reference, so it must be joined before either goes away; the
    // counter is shared and may outlive its creator. The jthread's destructor requests a stop and
    // joins, which covers exits by exception too.
    return std::jthread([&env, &run, cell = std::move(cell), interval](std::stop_token stop) {
        std::uint32_t last = 0;
        while (pause_or_stopped(interval, stop)) {
            const std::uint32_t value = cell->load();
            // Readings of 0, 20, 20, 15 and 40 send just 20 and 40: the page sees neither repeats
            // nor a bar that moves back, and 0 is not sent at all.
            if (value > last) {
                run_emit(env, run, event_names::diarization_progress,
                         diarization_progress_payload(run.request.session_id, value, diarization_substage(value)));
                last = value;
            }
            if (value >= done_percent)
                return;
        }
    });
}

void review_stop(const StageServices& services, RunEnvironment& env, RunState& run, const DiarizationResult& result)
{
    const std::string& session = run.request.session_id;
    if (services.write_review_log)
        services.write_review_log(session);
    // One confidently matched name is enough to tell the page that names were detected.
    bool names_detected = false;
    for (const auto& anchor : result.name_anchors)
        names_detected = names_detected || anchor.outcome == diarization::AnchorStatus::Confident;
    // Saved before the event and before the run is finished, so the stored stage is already the
    // waiting one when the page hears of it.
    save_checkpoint(env, run, stage::AwaitingSpeakerReview{}, pipeline_manager_priority(*env.manager));
    run_emit(env, run, event_names::awaiting_speaker_review, speaker_review_payload(session, names_detected));
    run_finish(env, run);
    diag::out("[Pipeline] Stopped for speaker review (session " + session + ")");
}

} // namespace

// The bands are closed at the top: 70 is still "embeddings", 71 to 78 "similarity", 79 to 84
// "p-sweep", 85 to 89 "eigendecomp", 90 alone "clustering", and 91 upwards "alignment".
std::string_view diarization_substage(std::uint32_t percent)
{
    if (percent < 71)
        return "embeddings";
    if (percent <= 78)
        return "similarity";
    if (percent <= 84)
        return "p-sweep";
    if (percent <= 89)
        return "eigendecomp";
    if (percent == 90)
        return "clustering";
    return "alignment";
}

// The priority is read once at the start and used for the Diarizing and Failed checkpoints;
// review_stop asks the manager again for the waiting one.
Status<PipelineError> diarization_to_review(const StageServices& services, RunEnvironment& env, RunState& run)
{
    const std::string& session = run.request.session_id;
    const ProcessingPriority priority = pipeline_manager_priority(*env.manager);
    save_checkpoint(env, run, stage::Diarizing{}, priority);
    run_set_stage(env, run, "diarizing");
    run_emit(env, run, event_names::stage_changed, stage_changed_payload(session, "diarizing", std::nullopt, std::nullopt));

    diarization::DiarizationRunInput input;
    input.segments = input_segments(run.segments);
    std::optional<std::uint64_t> expected;
    if (run.request.expected_speakers)
        expected = static_cast<std::uint64_t>(*run.request.expected_speakers);
    input.config = diarization::pipeline_diarization_config(expected);

    auto model = blocking_pool().spawn([&services] { return services.resolve_speaker_model(); }).wait();
    // Two layers can fail: the pool task itself, whose error is already text, and the resolver
    // inside it, whose error has to be rendered. Both end in the same Failed checkpoint.
    if (!model || !*model) {
        const std::string text = model ? model->error().display() : model.error();
        save_checkpoint(env, run, stage::Failed{"Diarizing", text}, priority);
        return Err(PipelineError::diarization(text));
    }
    auto pool = diarization::acquire_ecapa_pool(*env.diarization, **model, diarization::PoolUser::Pipeline);
    if (!pool)
        return Err(PipelineError::diarization(pool.error().display()));

    // Only a starting value, needed because the result is declared outside the block; the run
    // below replaces it.
    Result<DiarizationResult, DiarizationError> outcome = Err(DiarizationError::cancelled());
    {
        // Undone on every way out of this block: the session's token and the
        // in-flight count.
        diarization::InFlightRun counted(*env.diarization);
        // Tied to the run's own stop token and also registered under the session id, so a stop can
        // arrive through the run or through the diarization's token table.
        ChildStopSource stop(run.stop.get_token());
        SessionStopTable::Registration registration = env.diarization->tokens.add(session, stop.source());

        // Logged as 0 both when no memory probe is set and when the probe gives no value, so 0 in
        // the log does not mean that memory was full.
        const std::uint64_t available =
            services.available_memory_mib ? services.available_memory_mib().value_or(0) : 0;
        update_run_log(env, session,
                       [&](pipeline_log::PipelineLogEntry& entry) { entry.diar_available_ram_mb_at_start = available; });

        // Read straight into the run's input: the run keeps these bytes as
        // the meeting's signal, so no other copy of the audio exists. The
        // file stays open, so that the run can read the very same bytes
        // again after letting them go while it clusters, even if a new
        // hand-off replaces audio.wav in between.
        auto read_error = [path = run.audio_path.string()](const std::error_code& error) {
            return "Kan WAV niet lezen van " + path + ": " + platform::system_error_text(error);
        };
        auto opened = platform::File::open_read(run.audio_path);
        if (!opened)
            return Err(PipelineError::diarization(read_error(opened.error())));
        // Shared because the reload function keeps its own reference: the file stays open for as
        // long as that function exists, even after this local is gone.
        auto held = std::make_shared<platform::File>(std::move(opened).value());
        auto wav = platform::read_whole_file_bytes(held->reopen_path());
        if (!wav)
            return Err(PipelineError::diarization(read_error(wav.error())));
        input.wav = std::move(wav).value();
        input.reload_wav = [held, read_error]() -> Result<std::vector<std::uint8_t>, std::string> {
            auto again = platform::read_whole_file_bytes(held->reopen_path());
            if (!again)
                return Err(read_error(again.error()));
            return std::move(again).value();
        };

        auto cell = std::make_shared<std::atomic<std::uint32_t>>(0);
        std::jthread relay = start_progress_relay(env, run, cell, services.relay_interval);
        input.cancel = stop.token();
        input.pool = std::move(pool).value();
        // A bare pointer, valid because cell is held by this block until the run has returned.
        input.progress = cell.get();
        input.session_id = session;
        if (services.write_diarization_report)
            input.write_report = services.write_diarization_report;
        outcome = diarization::run_diarization_on_pool(std::move(input));
        // Joined here so that no late progress event can follow the completion events sent below.
        relay.request_stop();
        relay.join();
    }
    // Comes after the block so that this run is no longer counted as in flight when the pool is
    // released. A machine reporting 8 drops the pool, one reporting 9 keeps it, and so does one
    // without a memory probe.
    if (services.installed_ram_gb && services.installed_ram_gb() < keep_pool_from_gb)
        diarization::release_ecapa_pool(*env.diarization);

    if (!outcome) {
        // Cancelling is not a failure, so no Failed checkpoint is written here and the caller gets
        // the separate cancelled error.
        if (outcome.error().kind == diarization::DiarizationErrorKind::Cancelled) {
            diag::out("[Pipeline] Diarization cancelled by user");
            return Err(PipelineError::cancelled());
        }
        const std::string text = outcome.error().display();
        save_checkpoint(env, run, stage::Failed{"Diarizing", text}, priority);
        return Err(PipelineError::diarization(text));
    }

    const DiarizationResult& result = *outcome;
    if (env.pipeline_log)
        diarization::store_diarization_timings(*env.pipeline_log, session, result.timings);
    // Sent whatever the relay managed to send, since it polls at intervals and can be stopped
    // before it sees the last value. The page may therefore get 100 twice.
    run_emit(env, run, event_names::diarization_progress,
             diarization_progress_payload(session, done_percent, "alignment"));
    diag::out(fmt::format("[Pipeline] Diarization complete: {} speakers, {} spans", result.num_speakers,
                          result.speakers.size()));
    run_emit(env, run, event_names::diarization_complete,
             diarization_complete_payload(session, diarization::result_value(result), result.num_speakers));
    review_stop(services, env, run, result);
    return Ok{};
}

} // namespace scribolant::pipeline
