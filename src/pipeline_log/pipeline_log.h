#pragma once
// The text of a meeting's pipeline log and error log, built from the
// session's PipelineLogEntry and a fresh snapshot of the hardware, and the
// writers that store them as session log files.
//
// Every line ends in "\n"; a section is its heading, its key=value lines and
// one empty line. Reals print with one decimal, rounded on the exact stored
// value. Texts that come from outside (the session id, the failed step)
// have their control characters escaped, so a line break cannot forge lines.

#include "pipeline_log/pipeline_log_state.h"

#include "common/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::gpu {
struct GpuState;
}
namespace scribolant::config {
struct RamState;
}

namespace scribolant::pipeline_log {

struct PipelineLogHardware {
    std::string gpu_name;
    std::string gpu_gate_status;  // "Supported", "NoGpu", ...
    std::uint64_t ram_gb = 0;
    std::uint64_t gpu_vram_mb = 0;
    std::uint64_t cpu_physical_cores = 0;
    std::uint64_t cpu_logical_processors = 0;
    bool gpu_usable = false;
    bool gpu_wmi_cuda_capable = false;
};

PipelineLogHardware pipeline_log_fill_hardware(gpu::GpuState& gpu, const config::RamState& ram);

// The moment a log is built, read twice: local time for the file name,
// UTC for the header.
struct LogTimestamps {
    std::string file;    // "2025-03-01T14-05-09", local time
    std::string header;  // "2025-03-01T13:05:09Z"
};
using LogClock = std::function<std::chrono::system_clock::time_point()>;
LogTimestamps log_timestamps(const LogClock& clock);

// ---- section writers ------------------------------------------------------
void pipeline_log_hardware_lines(std::string& out, const PipelineLogHardware& hardware, const PipelineLogEntry& entry);
void pipeline_log_bl6_lines(std::string& out, const PipelineLogEntry& entry);
void write_pipeline_log_section(std::string& out, const PipelineLogEntry& entry);
void pipeline_log_options_lines(std::string& out, const PipelineLogEntry& entry);
void pipeline_log_timing_lines(std::string& out, const PipelineLogEntry& entry);
void pipeline_log_chunking_lines(std::string& out, const PipelineLogEntry& entry);
void pipeline_log_stderr_section(std::string& out, std::string_view name,
                                 const std::optional<std::vector<std::string>>& lines,
                                 const std::optional<std::string>& cuda_status,
                                 const std::optional<std::string>& capture_error);
void pipeline_log_event_lines(std::string& out, const std::optional<std::vector<std::string>>& events);
void pipeline_log_launch_lines(std::string& out, const std::optional<std::vector<std::string>>& notes);

// ---- whole texts ------------------------------------------------------------
std::string full_pipeline_log_text(std::string_view session_id, const std::string& header_timestamp,
                                   const PipelineLogHardware& hardware, const PipelineLogEntry& entry);
std::string transcription_complete_log_text(std::string_view session_id, const std::string& header_timestamp,
                                            const PipelineLogHardware& hardware, const PipelineLogEntry& entry);
std::string error_log_text(std::string_view session_id, const std::string& header_timestamp,
                           std::string_view pipeline_step, std::string_view error_message,
                           const PipelineLogHardware& hardware, const PipelineLogEntry& entry);

// One of the known error texts the message begins with, else
// "unrecognized_error (len=<bytes>)".
std::string sanitize_error_message(std::string_view message);
// Control characters as \n, \r, \t or \u00XX; everything else unchanged.
std::string escape_log_value(std::string_view text);

// The fourteen "  <field>:" debug lines of an entry.
std::vector<std::string> pipeline_log_debug_lines(const PipelineLogEntry& entry);

// ---- writers ---------------------------------------------------------------
struct LogSources {
    PipelineLogState& collector;
    gpu::GpuState& gpu;
    const config::RamState& ram;
    LogClock clock;
};

// The full log: the written path, "" when skipped, or "Failed to write
// pipeline log: <why>" (the entry then stays). The caller passes the gate.
Result<std::string, std::string> write_pipeline_log(const LogSources& sources, const std::string& session_id);
// "Failed to write error log: <why>" on failure.
Result<std::string, std::string> write_error_log(const LogSources& sources, const std::string& session_id,
                                                 std::string_view pipeline_step, std::string_view error_message);
// The run's own log at the speaker-review stop; keeps the entry, never fails
// the run (a failure is printed on standard error).
void write_transcription_complete_log(const LogSources& sources, const std::string& session_id);

} // namespace scribolant::pipeline_log
