#pragma once
// Draining the speech-to-text child's output pipes while it runs, so it never
// blocks on a full pipe. The stdout reader only collects; the stderr reader
// turns progress lines into a log line and two events, hands other lines,
// cleaned, to the optional capture, and collects the raw text.
//
// Both block their calling thread until the pipe ends or `stop` is
// requested; the run starts each on a thread of its own.

#include "common/json/json.h"
#include "platform/file.h"
#include "sidecar_stderr/sidecar_stderr.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::transcription {

// Hands an event to every window; failures are the emitter's to swallow.
using EmitEvent = std::function<void(const std::string& name, const json::Value& payload)>;

inline constexpr const char* transcription_progress_event = "transcription-progress";
inline constexpr const char* pipeline_transcription_progress_event = "pipeline:transcription-progress";

// {"session_id", "stage", "progress"}: progress null when absent.
json::Value transcription_progress_payload(const std::string& session_id, std::string_view stage,
                                           std::optional<std::uint32_t> progress);

// Everything until the end; empty text when a read fails or the whole
// output is not UTF-8. An absent pipe gives empty text.
std::string read_whisper_stdout(std::optional<platform::File> pipe, std::stop_token stop = {});

// Line by line until the end, returning the lines as read. Bytes that are not
// UTF-8 are replaced and reading goes on: stopping early would leave the
// child writing into a closed pipe.
std::string read_whisper_stderr(std::optional<platform::File> pipe, const std::string& session_id,
                                const EmitEvent& emit, const sidecar_stderr::SharedStderrCapture& capture,
                                std::stop_token stop = {});

// What one stderr line does (without its collection): a progress line logs
// and emits, any other line goes to the capture unless it is a transcript
// line.
void handle_whisper_stderr_line(std::string_view raw_line, const std::string& session_id, const EmitEvent& emit,
                                const sidecar_stderr::SharedStderrCapture& capture);

// The capture's last three lines, oldest first; none without a capture.
std::vector<std::string> whisper_stderr_snapshot(const sidecar_stderr::SharedStderrCapture& capture);

} // namespace scribolant::transcription
