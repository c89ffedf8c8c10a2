#pragma once
// generate_summary's body: minutes from a speaker-labelled transcript,
// outside the meeting pipeline. Chooses the model, waits for a running
// transcription to free its memory, takes its turn on the summary run lock,
// prepares the server, takes or makes the engine, runs it (once more with a
// fresh selection when the engine found its server retired), stops the
// server, and post-processes the minutes. The authentication gate is the
// binding's. Blocks its thread for the whole run.
//
// Cancellation: the run registers its own token under the session id;
// cancel_summary reaches it while the run waits for the lock and while the
// engine runs. The registration is removed only while it is still this
// run's, so a newer call of the same session stays cancellable.

#include "common/result.h"
#include "model_manifest/model_selection.h"
#include "summarization/commands/run_steps.h"
#include "summarization/commands/summarization_state.h"
#include "summarization/qwen3/prompt_blocks.h"
#include "summarization/settings/settings.h"
#include "summarization/types/segment.h"
#include "summarization/types/types.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace scribolant::transcription {
struct TranscriptionState;
}
namespace scribolant::pipeline_log {
struct PipelineLogState;
}

namespace scribolant::summarization {

struct SummaryRequest {
    std::string session_id;
    std::vector<TranscriptSegment> transcript;
    SummarizationConfig config;
    std::optional<std::string> custom_instructions;
    std::optional<SectionMap> sections;
    std::optional<std::vector<std::string>> speaker_names;
    std::optional<std::string> recording_date;
};

struct SummaryCommandContext {
    RunServices services;
    std::function<std::string()> gate_code;      // the GPU gate's status word
    std::function<std::uint64_t()> gpu_vram_mb;  // the detected GPU's video memory
    std::uint64_t installed_ram_gb = 8;
    std::function<Result<std::vector<std::string>, std::string>(std::size_t cap)> word_terms;
    std::function<void(const std::string& session_id)> begin_session_log_task;
    // The once-per-process CPU-fallback notice to the page.
    std::function<void(bool fell_back, const std::string& session_id)> cpu_fallback_event;
    transcription::TranscriptionState* transcription = nullptr;  // none: no child to wait for
    pipeline_log::PipelineLogState* pipeline_log = nullptr;
    // The application's end: cuts the waits that the run's own token does not.
    std::stop_token shutdown;

    std::chrono::milliseconds whisper_limit{std::chrono::seconds(30)};
    std::chrono::milliseconds whisper_poll{500};
    std::chrono::milliseconds low_ram_pause{std::chrono::seconds(3)};
    std::chrono::milliseconds notice_poll{500};
};

// The minutes, or the text the page receives.
Result<MeetingSummary, std::string> generate_summary(const std::shared_ptr<SummarizationState>& state,
                                                     const SummaryCommandContext& context, SummaryRequest request);

// "model:path:ctx:gpu|cpu:gpu-id|none", the engine cache's key.
std::string engine_cache_key(const SummarizationConfig& engine_config, std::uint32_t ctx, bool on_gpu,
                             const std::optional<std::string>& gpu_id);

} // namespace scribolant::summarization
