/*
 * Fills a StageServices with functions over the application's managed states and builds the
 * meeting stages from it. Each state is looked up separately and a missing one is no error: the
 * services that depend on it keep their defaults. The functions are called later, during a run, so
 * they hold what they need by shared pointer.
 */
#include "app/pipeline_stage_bindings.h"

#include "app/event_sink.h"
#include "app/state_registry.h"
#include "app/summary_bindings.h"
#include "app/transcription_bindings.h"
#include "config/ram_state.h"
#include "gpu/gpu_state.h"
#include "pipeline/manager/meeting_stages.h"
#include "pipeline_log/pipeline_log.h"
#include "runtime_fallback/first_run_notice.h"
#include "session_logs/session_logs.h"
#include "summarization/word_lists/word_lists.h"

namespace scribolant::app {

std::shared_ptr<pipeline::PipelineStages> bound_meeting_stages(StateRegistry& states, EventSink& events)
{
    auto ram = states.get<config::RamState>("ramState", "pipeline");
    auto gpu = states.get<gpu::GpuState>("gpuState", "pipeline");
    // The selection needs both the GPU state and the RAM size, so either one missing passes
    // nullptr.
    pipeline::StageServices services = pipeline::default_stage_services(
        transcription_context(states, events), ram && gpu ? selection_over(*gpu, (*ram)->gb) : nullptr);
    if (ram)
        services.installed_ram_gb = [ram = *ram] { return ram->gb; };
    if (gpu) {
        services.gate_code = gate_code_of(*gpu);
        services.gpu_vram_mb = vram_mb_of(*gpu);
    }
    if (auto fallback = states.get<runtime_fallback::RuntimeFallbackState>("runtimeFallbackState", "pipeline"))
        services.cpu_fallback_event = cpu_fallback_notice_over(*fallback);
    services.word_terms = [](std::size_t cap) { return summarization::active_word_list_terms(cap); };
    auto log = states.get<pipeline_log::PipelineLogState>("pipelineLogState", "pipeline");
    if (ram && gpu && log)
        services.write_review_log = [ram = *ram, gpu = *gpu, log = *log](const std::string& session) {
            pipeline_log::write_transcription_complete_log({*log, *gpu, *ram, [] { return std::chrono::system_clock::now(); }}, session);
        };
    services.write_diarization_report = [](std::string_view session, std::string_view timestamp,
                                           std::string_view data) {
        return session_logs::write_session_log_file(session, session_logs::diarization_diagnostics_json, timestamp,
                                                    data);
    };
    return pipeline::meeting_stages(std::move(services));
}

} // namespace scribolant::app
