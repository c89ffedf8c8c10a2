#pragma once
// One run of the speech-to-text child over a 16 kHz mono WAV file: the GPU
// decision, the checks, silence trimming, the command line, the wait under a
// timeout and a stop token, and the reading of the child's JSON output. The
// only place that starts whisper-cli.
//
// The neighbours a run needs (where the executables are, the GPU gate, the
// summary run lock, the word-list prompt, the session log, the events) come
// in one TranscriptionContext, so tests can fake each of them.

#include "common/result.h"
#include "sidecar_stderr/sidecar_stderr.h"
#include "summarization/commands/run_lock.h"
#include "transcription/types/types.h"
#include "transcription/whisper/whisper_output.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace scribolant::pipeline_log {
struct PipelineLogEntry;
}

namespace scribolant::transcription {

struct WhisperSlot;

// Whether the child runs on the GPU, and which one.
struct WhisperGate {
    bool on_gpu = false;
    std::optional<std::string> gpu_id;  // for CUDA_VISIBLE_DEVICES
    std::string status = "NoGpu";       // the gate's variant name, for log lines
};

struct TranscriptionContext {
    // The whisper-cli of the CUDA folder (true) or the CPU folder; the error
    // is the layout's own text.
    std::function<Result<std::filesystem::path, std::string>(bool on_gpu)> whisper_exe;
    std::function<WhisperGate()> gpu_gate;
    // The summary run lock taken and the language model's server stopped;
    // none when `stop` fired first.
    std::function<std::optional<summarization::GpuRelease>(std::stop_token)> release_llm_for_gpu;
    // Active word-list terms within a byte budget; empty for no prompt.
    std::function<Result<std::string, std::string>(std::size_t budget)> prompt_terms;
    std::function<void(const std::string& session_id, const std::function<void(pipeline_log::PipelineLogEntry&)>&)>
        update_log;
    std::function<void(const std::string& session_id)> begin_session_log_task;
    // The installed speech model's path, or "Whisper model niet gevonden.".
    // Blocking: the caller runs it off its own thread.
    std::function<Result<std::string, std::string>()> resolve_whisper_model;
    EmitEvent emit;
    // Replaces the timeout that follows from the audio length.
    std::optional<std::chrono::milliseconds> timeout;
};

// The least neighbours: whisper-cli from the engines layout beside the
// executable, always the CPU, no prompt, nothing logged, no events, no
// model. Callers fill in what they have.
TranscriptionContext default_transcription_context();

struct WhisperRunRequest {
    std::string audio_path;
    std::string model_path;
    std::string language = "nl";
    std::uint64_t offset_ms = 0;  // skipped by the child; 0: the whole file, trimmed first
    std::uint32_t threads = 0;    // 0: whisper_thread_count decides
    std::string session_id;       // names the working files, events and log entry
    std::shared_ptr<WhisperSlot> slot;  // receives the child; registered by the caller
    std::stop_token stop;
    double audio_duration_s = 0.0;  // for the timeout only
    sidecar_stderr::SharedStderrCapture capture;  // may be null
};

// Blocks the calling thread for the whole run.
Result<std::vector<TranscriptSegment>, TranscriptionError> run_whisper_transcription(const TranscriptionContext& context,
                                                                                    WhisperRunRequest request);

// ---- parts of the run, exposed for their tests ---------------------------

struct ThreadChoice {
    std::uint32_t count = 0;
    std::string source;  // "config", "env" or "auto"
};
// `env`: the value of SCRIBOLANT_WHISPER_THREADS when set; `processors`:
// the logical processor count when known. Prints the clamp line.
ThreadChoice whisper_thread_count(std::uint32_t requested, const std::optional<std::string>& env,
                                  std::optional<std::uint32_t> processors);

std::vector<std::string> whisper_base_args(const std::string& model, const std::string& wav,
                                           const std::string& language, const std::string& output_base,
                                           const std::string& output_flag);
std::vector<std::string> whisper_prompt_args(const std::optional<std::string>& prompt);
std::size_t count_words(const std::optional<std::string>& text);
std::string prompt_size_note(const std::optional<std::string>& prompt);
// "[Transcription] Command: flags=[...] prompt_words=N": flags only, never
// paths, numbers or the prompt.
std::string whisper_command_log_line(const std::vector<std::string>& args, std::size_t prompt_words);
std::string report_file_name(const std::filesystem::path& path);
// Ten times the audio, at least 300 s, whole seconds.
std::uint64_t whisper_timeout_seconds(double audio_duration_s);

} // namespace scribolant::transcription
