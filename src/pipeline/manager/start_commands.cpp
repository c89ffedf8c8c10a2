/*
 * Checks the arguments of the two start commands, claims the pipeline and hands a filled request
 * to the run task. Refusals come before or from the claim itself. Once it is held, launch_run
 * returns Ok and the generation travels in RunState, so the run can later release exactly its own
 * claim.
 */
#include "pipeline/manager/start_commands.h"

#include "common/diag.h"
#include "pipeline/manager/checkpoint_store.h"
#include "session_logs/session_logs.h"

#include <fmt/format.h>


namespace scribolant::pipeline {

namespace {

Status<std::string> launch_run(RunTaskKind kind, PipelineRequest request, RunClaim claim, RunEnvironment env,
                               const RunLauncher& launch)
{
    // Comes before the request is moved into the run, as it needs the session id, and before the
    // launch, so the log task exists when the run's thread starts.
    session_logs::begin_session_log_task(request.session_id);
    RunState run;
    run.request = std::move(request);
    run.generation = claim.generation;
    // A copied stop_source shares its stop state with the original, so a stop asked for through
    // the claim's source reaches the run.
    run.stop = claim.stop;
    start_run_task(kind, std::move(env), std::move(run), launch);
    return Ok{};
}

} // namespace

Status<std::string> start_background_pipeline(StartArguments args, RunEnvironment env, const RunLauncher& launch)
{
    // TRY returns the refusal at once, before any argument is moved into a request.
    auto claim = TRY(pipeline_manager_claim_run(*env.manager, args.session_id, start_run_priority(args.priority)));

    PipelineRequest request;
    request.session_id = args.session_id;
    request.wav_path = std::move(args.wav_path);
    request.wav_data = std::move(args.wav_data);
    request.custom_instructions = normalize_custom_instructions(args.custom_instructions);
    request.summary_sections = std::move(args.summary_sections);
    request.recording_date = normalize_recording_date(args.recording_date);
    request.existing_segments = std::move(args.existing_segments);
    request.whisper_offset_ms = args.whisper_offset_ms;
    request.bl6_completion_pct = normalize_bl6_completion_pct(args.bl6_completion_pct);
    request.bl6_chunk_boundaries = std::move(args.bl6_chunk_boundaries);
    request.expected_speakers = normalize_expected_speakers(args.expected_speakers);
    return launch_run(RunTaskKind::Background, std::move(request), std::move(claim), std::move(env), launch);
}

Status<std::string> continue_pipeline_summarization(ContinueArguments args, RunEnvironment env,
                                                    const RunLauncher& launch)
{
    if (args.existing_segments.empty())
        return Err(std::string("Notulen genereren vereist transcriptsegmenten met sprekertoewijzingen"));
    // Only an absent stage falls back to "summarizing"; an empty string is kept and refused by the
    // next check.
    const std::string resume_stage = args.resume_stage.value_or("summarizing");
    if (resume_stage != "summarizing" && resume_stage != "diarizing")
        return Err("Ongeldige resume_stage '" + resume_stage +
                   "': alleen 'summarizing' of 'diarizing' is toegestaan");
    auto checkpoint = checkpoint_load(args.session_id);
    if (!checkpoint)
        return Err("Checkpoint laden mislukt: " + checkpoint.error());
    // A meeting without a checkpoint passes, since the loaded optional is then empty. One in an
    // active stage is refused with its stage named in the text.
    if (*checkpoint && stage_is_active((*checkpoint)->stage.kind()))
        return Err("Pipeline is in actieve status (" + stage_debug_text((*checkpoint)->stage) +
                   "), kan notulen niet starten");

    // Claimed after the other checks, so their refusals have no claim to give back.
    auto claim =
        TRY(pipeline_manager_claim_run(*env.manager, args.session_id, continue_run_priority(args.priority)));
    // The count has to be logged before existing_segments is moved into the request below.
    diag::out(fmt::format("[Pipeline] Continuing from stage '{}' with {} segments", resume_stage,
                          args.existing_segments.size()));

    PipelineRequest request;
    request.session_id = args.session_id;
    request.wav_path = std::move(args.wav_path);
    request.wav_data = std::move(args.wav_data);
    request.custom_instructions = normalize_custom_instructions(args.custom_instructions);
    request.summary_sections = std::move(args.summary_sections);
    request.recording_date = normalize_recording_date(args.recording_date);
    request.existing_segments = std::move(args.existing_segments);
    request.expected_speakers = normalize_expected_speakers(args.expected_speakers);
    // Set even when the page gave no stage, which marks the request as a continue;
    // start_background_pipeline leaves this field absent.
    request.resume_stage = resume_stage;
    return launch_run(RunTaskKind::Continue, std::move(request), std::move(claim), std::move(env), launch);
}

} // namespace scribolant::pipeline
