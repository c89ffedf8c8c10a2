/*
 * Binds the three stages of a run to one set of services. The default services are built first,
 * the caller adjusts them, and meeting_stages moves them into an object whose methods forward to
 * the stage functions together with the run's environment and state. That object keeps no state of
 * the run itself.
 */
#include "pipeline/manager/meeting_stages.h"

#include "diarization/ecapa/ecapa.h"
#include "pipeline/manager/diarization_stage.h"
#include "pipeline/manager/summarization_stage.h"
#include "pipeline/manager/transcription_stage.h"
#include "platform/system_info.h"

namespace scribolant::pipeline {

namespace {

class MeetingStages final : public PipelineStages {
public:
    explicit MeetingStages(StageServices services) : m_services(std::move(services)) {}

    Result<std::vector<transcription::TranscriptSegment>, PipelineError> transcribe(RunEnvironment& env,
                                                                                    RunState& run) override
    {
        return transcription_stage(m_services, env, run);
    }
    Status<PipelineError> diarize_to_review(RunEnvironment& env, RunState& run) override
    {
        return diarization_to_review(m_services, env, run);
    }
    Status<PipelineError> summarize_to_completion(RunEnvironment& env, RunState& run) override
    {
        return summarization_to_completion(m_services, env, run);
    }

private:
    StageServices m_services;
};

} // namespace

StageServices default_stage_services(
    transcription::TranscriptionContext whisper,
    std::function<Result<model_manifest::ModelSelection, std::string>()> select_model)
{
    StageServices services;
    services.whisper = std::move(whisper);
    // Calling an empty std::function throws; this replacement returns an error value instead,
    // which travels the ordinary failure path.
    if (!select_model)
        select_model = []() -> Result<model_manifest::ModelSelection, std::string> {
            return Err(std::string("geen modelkeuze"));
        };
    services.minutes = summarization::default_run_services(std::move(select_model));
    // Fixed answers: no usable GPU, 0 MiB of video memory and, below, no word-list terms and 8 GB
    // installed. A caller with real figures sets them on the returned struct.
    services.gate_code = [] { return std::string("no_gpu"); };
    services.gpu_vram_mb = [] { return std::uint64_t{0}; };
    services.word_terms = [](std::size_t) -> Result<std::vector<std::string>, std::string> {
        return std::vector<std::string>{};
    };
    // Processor count and free memory are asked for at each call, not captured here, so a later
    // stage sees the figures of that moment.
    services.processors = [] { return platform::available_processors(); };
    services.available_memory_mib = [] { return platform::available_memory_mib(); };
    services.resolve_speaker_model = [] { return diarization::resolve_ecapa_model_path(); };
    services.installed_ram_gb = [] { return std::uint64_t{8}; };
    return services;
}

std::shared_ptr<PipelineStages> meeting_stages(StageServices services)
{
    return std::make_shared<MeetingStages>(std::move(services));
}

} // namespace scribolant::pipeline
