#pragma once
// The two commands that start a run, after the router has decoded their
// arguments and the authentication gate has let the call through. Each
// claims the pipeline, builds the run request, registers the session's log
// task, starts the run task and answers at once; the page learns of the run
// only through its events. A refusal changes nothing.

#include "common/result.h"
#include "pipeline/manager/run_task.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace scribolant::pipeline {

// The decoded arguments of start_background_pipeline.
struct StartArguments {
    std::string session_id;
    std::optional<std::string> wav_path;
    std::optional<std::vector<std::uint8_t>> wav_data;
    std::optional<std::string> priority;
    std::optional<std::string> custom_instructions;
    std::optional<std::map<std::string, bool>> summary_sections;
    std::optional<std::string> recording_date;
    std::optional<std::vector<transcription::TranscriptSegment>> existing_segments;
    std::optional<std::uint64_t> whisper_offset_ms;
    std::optional<std::uint64_t> bl6_completion_pct;
    std::optional<std::uint64_t> expected_speakers;
    std::optional<transcription::Bl6Boundaries> bl6_chunk_boundaries;
};

// The decoded arguments of continue_pipeline_summarization.
struct ContinueArguments {
    std::string session_id;
    std::optional<std::string> wav_path;
    std::optional<std::vector<std::uint8_t>> wav_data;
    std::vector<transcription::TranscriptSegment> existing_segments;
    std::optional<std::string> custom_instructions;
    std::optional<std::map<std::string, bool>> summary_sections;
    std::optional<std::string> resume_stage;
    std::optional<std::string> recording_date;
    std::optional<std::uint64_t> expected_speakers;
    std::optional<std::string> priority;
};

// Refusal: the busy text.
Status<std::string> start_background_pipeline(StartArguments args, RunEnvironment env, const RunLauncher& launch);

// Refusals, in this order: no segments, an unknown resume stage, a
// checkpoint that cannot be loaded or is in an active stage, a busy
// pipeline.
Status<std::string> continue_pipeline_summarization(ContinueArguments args, RunEnvironment env,
                                                    const RunLauncher& launch);

} // namespace scribolant::pipeline
