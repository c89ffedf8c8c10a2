#pragma once
// The transcription stage of a fresh run and the joining of its transcript
// with the blocks the page transcribed during the recording.

#include "pipeline/manager/meeting_stages.h"
#include "sidecar_stderr/sidecar_stderr.h"
#include "transcription/types/types.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::pipeline {

Result<std::vector<transcription::TranscriptSegment>, PipelineError> transcription_stage(const StageServices& services,
                                                                                       RunEnvironment& env,
                                                                                       RunState& run);

// What to append after `existing`: `fresh`, or `fresh` without its first
// segment when that one starts within 0.1 s of the last existing end and
// shares a run of at least three words with the last three existing texts.
std::vector<transcription::TranscriptSegment> merge_whisper_segments(
    const std::vector<transcription::TranscriptSegment>& existing, std::vector<transcription::TranscriptSegment> fresh);

// "Confirmed", "InitFailed" or "NotAttempted".
std::string_view whisper_cuda_status_name(sidecar_stderr::StderrCudaClass cuda_class);

// A child's captured standard error as the pipeline log keeps it: the
// lines, their CUDA class name and the capture's error text.
struct CapturedStderr {
    std::vector<std::string> lines;
    std::string cuda_status;
    std::optional<std::string> error;
};
CapturedStderr captured_stderr(const sidecar_stderr::StderrCapture& capture);

} // namespace scribolant::pipeline
