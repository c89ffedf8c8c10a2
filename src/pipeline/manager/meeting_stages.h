#pragma once
// The stages of a meeting run behind PipelineStages: transcription through
// whisper-cli, diarization up to the speaker-review stop, and (from a
// continue) the minutes with their post-processing up to completion.
//
// Every neighbour a stage reaches that touches the machine (the child
// programs, the model look-ups, memory and processor figures, the log files)
// comes in StageServices, so tests can point each at a stand-in.
//
// The stages block the run task's thread; long work (model look-ups, the
// diarization) goes to the blocking pool and is awaited there.

#include "pipeline/manager/run_pipeline.h"
#include "summarization/commands/run_steps.h"
#include "transcription/whisper/whisper_run.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace scribolant::diarization {
struct DiarizationError;
}

namespace scribolant::pipeline {

struct StageServices {
    // whisper-cli, the GPU gate, word-list prompt, log entry and the speech
    // model's look-up (blocking: run on the pool).
    transcription::TranscriptionContext whisper;
    // Logical processors available to the process; none when unknown.
    std::function<std::optional<std::uint32_t>()> processors;
    // MemAvailable in MiB; none when unreadable.
    std::function<std::optional<std::uint64_t>()> available_memory_mib;
    // The speaker model's path (blocking), or its error.
    std::function<Result<std::string, diarization::DiarizationError>()> resolve_speaker_model;
    // Installed memory in whole GB (RamState).
    std::function<std::uint64_t()> installed_ram_gb;
    // The transcription-complete log at the review stop; never fails the run.
    std::function<void(const std::string& session_id)> write_review_log;
    // The diarization's diagnostics report (a session log file); optional.
    std::function<Result<std::optional<std::filesystem::path>, std::string>(
        std::string_view session_id, std::string_view timestamp, std::string_view data)>
        write_diarization_report;
    // The once-per-process CPU-fallback notice: emits through `emit` only the
    // first time a fell-back run reports.
    std::function<void(bool fell_back, std::string_view session_id,
                       const std::function<void(std::string_view event, std::string_view session_id)>& emit)>
        cpu_fallback_event;
    // How often the diarization progress is looked at.
    std::chrono::milliseconds relay_interval{500};

    // The minutes: model choice, the model's file, engine creation, the
    // server runtime and the catalogue.
    summarization::RunServices minutes;
    // The GPU gate's status word and the detected GPU's video memory (MiB).
    std::function<std::string()> gate_code;
    std::function<std::uint64_t()> gpu_vram_mb;
    // Active word-list terms, at most `cap`.
    std::function<Result<std::vector<std::string>, std::string>(std::size_t cap)> word_terms;
    std::chrono::milliseconds whisper_limit{std::chrono::seconds(30)};
    std::chrono::milliseconds whisper_poll{500};
    std::chrono::milliseconds low_ram_pause{std::chrono::seconds(3)};
    std::chrono::milliseconds notice_poll{500};
};

// The machine's own figures and the real look-ups; the whisper context and
// the model selection are the caller's (they know the application's states).
StageServices default_stage_services(
    transcription::TranscriptionContext whisper,
    std::function<Result<model_manifest::ModelSelection, std::string>()> select_model = {});

std::shared_ptr<PipelineStages> meeting_stages(StageServices services);

} // namespace scribolant::pipeline
