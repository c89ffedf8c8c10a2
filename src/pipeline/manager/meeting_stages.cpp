#include "pipeline/manager/meeting_stages.h"

#include "diarization/ecapa/ecapa.h"
#include "pipeline/manager/diarization_stage.h"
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
        return m_unbuilt->summarize_to_completion(env, run);
    }

private:
    StageServices m_services;
    std::shared_ptr<PipelineStages> m_unbuilt = unavailable_stages();
};

} // namespace

StageServices default_stage_services(transcription::TranscriptionContext whisper)
{
    StageServices services;
    services.whisper = std::move(whisper);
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
