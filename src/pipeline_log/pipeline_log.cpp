/*
 * Renders a session's collected timings, hardware facts and captured process output as sections of
 * key=value lines, and writes them to session log files. Shared section helpers serve three texts:
 * a finished run, a finished transcription and an error. The write functions follow one path:
 * snapshot the collector's entry, read hardware and clock, build the text, write the file. The
 * full and error logs take the entry from the collector only after a successful write; the
 * transcription log does not take it, so the later full log can still use the same values.
 */
#include "pipeline_log/pipeline_log.h"

#include "common/diag.h"
#include "common/json/json.h"
#include "common/utf8.h"
#include "config/ram_state.h"
#include "gpu/gpu_gate.h"
#include "gpu/gpu_state.h"
#include "session_logs/session_logs.h"
#include "summarization/placement/placement.h"

#include <fmt/format.h>

#include <ctime>
#include <mutex>
#include <thread>

namespace scribolant::pipeline_log {

namespace {

// The only error texts that sanitize_error_message writes out. They are matched as prefixes and
// the first match wins, so an entry that begins with another entry's text has to come before it.
constexpr std::string_view known_error_texts[] = {
    "Transcriptie mislukt",      "Sprekersherkenning mislukt", "Samenvatting mislukt",
    "Notulen mislukt",           "Pipeline geannuleerd",       "Model not found",
    "Model loading failed",      "Inference failed",           "Invalid JSON output",
    "User cancelled",            "Unsupported engine",         "Empty transcript",
    "Server startup failed",     "Server health check failed", "Transcription failed",
    "Diarization failed",        "Diarization cancelled",      "Pipeline cancelled",
    "Whisper process failed",    "Whisper process exited",     "Auth error",
};

// Only a starting reserve; long stderr output makes the string grow past it.
constexpr std::size_t initial_capacity = 1024;

std::string real(double value) { return fmt::format("{:.1f}", value); }
std::string flag(bool value) { return value ? "true" : "false"; }

// Key and value are written as given: the key brings its own equals sign, and a value that may
// hold line breaks must be escaped by the caller.
void line(std::string& out, std::string_view key, std::string_view value)
{
    out.append(key).append(value).append("\n");
}

// An empty optional drops the whole line, so a missing key means the value was not recorded. Lines
// written with value_or show a default such as 0 instead.
template <typename T>
void line_if(std::string& out, std::string_view key, const std::optional<T>& value)
{
    if (!value)
        return;
    // The branches must be constexpr because std::to_string does not accept a string. Bool has its
    // own branch since std::to_string would print 1 or 0.
    if constexpr (std::is_same_v<T, bool>)
        line(out, key, flag(*value));
    else if constexpr (std::is_same_v<T, std::string>)
        line(out, key, *value);
    else
        line(out, key, std::to_string(*value));
}

void heading(std::string& out, std::string_view name) { out.append("[").append(name).append("]\n"); }
// The blank line separates sections. The closing pipeline section leaves it out because nothing
// follows.
void end_section(std::string& out) { out.append("\n"); }

// Keeps a missing value apart from a zero: None against Some(0).
template <typename T>
std::string debug_value(const std::optional<T>& value)
{
    if (!value)
        return "None";
    // std::to_string would print 12.5 as 12.500000.
    if constexpr (std::is_same_v<T, double>)
        return "Some(" + json::shortest(*value) + ")";
    else if constexpr (std::is_same_v<T, std::string>)
        return "Some(\"" + *value + "\")";
    else
        return "Some(" + std::to_string(*value) + ")";
}

// A missing term counts as zero, so 1.5, nothing and 40.0 give 41.5.
double total_of(std::initializer_list<std::optional<double>> terms)
{
    double total = 0.0;
    for (const auto& term : terms)
        total += term.value_or(0.0);
    return total;
}

// Escaping keeps a line break in the session id from starting a line of its own. The timestamp
// comes from log_timestamps and needs none.
void header_lines(std::string& out, std::string_view session_id, const std::string& header_timestamp)
{
    line(out, "session_id=", escape_log_value(session_id));
    line(out, "timestamp=", header_timestamp);
}

// With neither value set the section is left out, so no bare heading appears.
void pipeline_meta_lines(std::string& out, const PipelineLogEntry& entry)
{
    if (!entry.processing_mode && !entry.resumed_from_checkpoint)
        return;
    heading(out, "pipeline_meta");
    line_if(out, "processing_mode=", entry.processing_mode);
    line_if(out, "resumed_from_checkpoint=", entry.resumed_from_checkpoint);
    end_section(out);
}

// Used only by the texts of a completed run, hence the fixed "true"; error_log_text writes its own
// closing section with "false".
void totals_lines(std::string& out, double total, const std::optional<double>& audio_duration_s)
{
    heading(out, "pipeline");
    line(out, "total_duration_s=", real(total));
    // The test avoids dividing by a zero or unknown duration. A total of 90 s for 600 s of audio
    // gives 0.15, so lower is faster.
    if (audio_duration_s && *audio_duration_s > 0.0)
        line(out, "realtime_factor=", fmt::format("{:.2f}", total / *audio_duration_s));
    line(out, "completed=", "true");
}

// Writes neither heading nor closing blank line, because the full and the transcription text put
// different optional lines between the heading and these.
void whisper_timing_lines(std::string& out, const PipelineLogEntry& entry)
{
    line(out, "prepare_s=", real(entry.whisper_prepare_s.value_or(0.0)));
    line(out, "transcribe_s=", real(entry.whisper_duration_s.value_or(0.0)));
    line(out, "segments=", std::to_string(entry.whisper_segments.value_or(0)));
}

void audio_section(std::string& out, const PipelineLogEntry& entry)
{
    heading(out, "audio");
    line(out, "duration_s=", real(entry.audio_duration_s.value_or(0.0)));
    end_section(out);
}

// A step without a recorded time shows as 0.0, so the section is complete in form even when
// diarization did not run. Only the memory line can be absent.
void diarization_section(std::string& out, const PipelineLogEntry& entry)
{
    heading(out, "diarization");
    line_if(out, "system_available_ram_mb_at_start=", entry.diar_available_ram_mb_at_start);
    line(out, "embeddings_s=", real(entry.diar_embeddings_s.value_or(0.0)));
    line(out, "centering_s=", real(entry.diar_centering_s.value_or(0.0)));
    line(out, "clustering_s=", real(entry.diar_clustering_s.value_or(0.0)));
    line(out, "reclassify_s=", real(entry.diar_reclassify_s.value_or(0.0)));
    line(out, "timeline_s=", real(entry.diar_timeline_s.value_or(0.0)));
    line(out, "total_s=", real(entry.diar_total_s.value_or(0.0)));
    line(out, "segments_processed=", std::to_string(entry.diar_segments.value_or(0)));
    line(out, "speakers_detected=", std::to_string(entry.diar_speakers.value_or(0)));
    end_section(out);
}

// An empty string is how the write functions report a write that succeeded but returned no path.
std::string path_text(const std::optional<std::filesystem::path>& path)
{
    return path ? utf8::decode_lossy(path->string()) : std::string();
}

} // namespace

PipelineLogHardware pipeline_log_fill_hardware(gpu::GpuState& state, const config::RamState& ram)
{
    PipelineLogHardware hardware;
    {
        // One lock covers the fields and the gate check, so name, memory and gate status describe
        // the same state. It is released before the values that do not need it are read.
        std::lock_guard lock(state.mutex);
        hardware.gpu_name = state.info.name;
        hardware.gpu_vram_mb = state.info.vram_mb;
        hardware.gpu_wmi_cuda_capable = state.info.cuda_capable;
        const gpu::GpuGateResult gate = gpu::gpu_gate_status(state.info);
        hardware.gpu_gate_status = std::string(gpu::gpu_gate_status_name(gate.status));
        // Usable means that the gate chose a GPU id, not merely that a GPU was found.
        hardware.gpu_usable = gate.gpu_id.has_value();
    }
    hardware.ram_gb = ram.gb;
    hardware.cpu_physical_cores = summarization::llama_thread_count();
    // The standard allows 0 here when the number is unknown.
    hardware.cpu_logical_processors = std::thread::hardware_concurrency();
    return hardware;
}

// Makes two stamps with different uses: local time for the file name and UTC for the header inside
// the file. The clock is read once for each, so they can fall in different seconds.
LogTimestamps log_timestamps(const LogClock& clock)
{
    char buffer[32];
    const std::time_t local_now = std::chrono::system_clock::to_time_t(clock());
    std::tm local{};
    // The _r variants fill the caller's struct, so threads writing logs at the same time do not
    // share a static result.
    localtime_r(&local_now, &local);
    // Dashes replace the colons in the time because Windows does not allow colons in file names.
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H-%M-%S", &local);
    LogTimestamps stamps{buffer, {}};
    // The buffer is reused from here on, so the local stamp has to be stored before this point.
    // Both formats fit: the longer takes 20 characters and a terminator.
    const std::time_t utc_now = std::chrono::system_clock::to_time_t(clock());
    std::tm utc{};
    gmtime_r(&utc_now, &utc);
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &utc);
    stamps.header = buffer;
    return stamps;
}

void pipeline_log_hardware_lines(std::string& out, const PipelineLogHardware& hardware, const PipelineLogEntry& entry)
{
    heading(out, "system");
    line(out, "ram_gb=", std::to_string(hardware.ram_gb));
    line(out, "gpu_name=", hardware.gpu_name);
    line(out, "gpu_vram_mb=", std::to_string(hardware.gpu_vram_mb));
    line(out, "gpu_usable=", flag(hardware.gpu_usable));
    line(out, "gpu_wmi_cuda_capable=", flag(hardware.gpu_wmi_cuda_capable));
    line(out, "gpu_gate_status=", hardware.gpu_gate_status);
    line(out, "cpu_physical_cores=", std::to_string(hardware.cpu_physical_cores));
    line(out, "cpu_logical_processors=", std::to_string(hardware.cpu_logical_processors));
    // Unlike the other lines, this value comes from the entry and not from the hardware read at
    // the time of writing.
    line(out, "power_source=", entry.power_source);
    end_section(out);
}

void pipeline_log_bl6_lines(std::string& out, const PipelineLogEntry& entry)
{
    heading(out, "bl6");
    line(out, "bl6_applied=", flag(entry.bl6_applied));
    line(out, "bl6_segments_count=", std::to_string(entry.bl6_segments_count));
    line(out, "bl6_offset_ms=", std::to_string(entry.bl6_offset_ms));
    // The tilde marks an unknown percentage, which 0.0 would hide.
    line(out, "bl6_completion_pct=", entry.bl6_completion_pct ? real(*entry.bl6_completion_pct) : "~");
    end_section(out);
}

// The first five keys are written in each case, with a stand-by value when unset; the later ones
// appear only when recorded. Readers can therefore count on the first five.
void write_pipeline_log_section(std::string& out, const PipelineLogEntry& entry)
{
    heading(out, "model_selection");
    line(out, "selected_model=", entry.summary_model.value_or("unknown"));
    line(out, "selection_reason=", entry.selection_reason.value_or("unknown"));
    // The default is -1, so that a missing value differs from a recorded 0.
    line(out, "ngl=", std::to_string(entry.ngl.value_or(-1)));
    line(out, "ctx_size=", std::to_string(entry.ctx_size.value_or(0)));
    line(out, "vram_mb=", std::to_string(entry.vram_mb.value_or(0)));
    line_if(out, "ctx_task=", entry.ctx_task);
    line_if(out, "largest_call_tokens_est=", entry.largest_call_tokens_est);
    line_if(out, "task_mode=", entry.task_mode);
    line_if(out, "slot_wait_ms=", entry.slot_wait_ms);
    line_if(out, "ctx_fallback_status=", entry.ctx_fallback_status);
    line_if(out, "server_after_task=", entry.server_after_task);
    // Both numbers share a line: the pair 3 and 1 gives "datum:3 onbekend:1".
    if (entry.deadline_eindcontrole)
        line(out, "deadline_eindcontrole=",
             fmt::format("datum:{} onbekend:{}", entry.deadline_eindcontrole->first, entry.deadline_eindcontrole->second));
    end_section(out);
}

// Either value is enough to open the section, and the other line is then simply left out.
void pipeline_log_options_lines(std::string& out, const PipelineLogEntry& entry)
{
    if (!entry.enabled_sections && !entry.custom_instructions)
        return;
    heading(out, "sections");
    line_if(out, "enabled_sections=", entry.enabled_sections);
    line_if(out, "custom_instructions=", entry.custom_instructions);
    end_section(out);
}

// Serves the full log and the error log. In an error log, stages that were never reached show as
// 0.0 or 0.
void pipeline_log_timing_lines(std::string& out, const PipelineLogEntry& entry)
{
    audio_section(out, entry);
    heading(out, "whisper");
    line_if(out, "system_available_ram_mb_at_start=", entry.whisper_available_ram_mb_at_start);
    whisper_timing_lines(out, entry);
    end_section(out);
    diarization_section(out, entry);
    heading(out, "summarization");
    line(out, "duration_s=", real(entry.summary_duration_s.value_or(0.0)));
    line_if(out, "whisper_process_alive_at_summary_start=", entry.whisper_process_alive_at_summary_start);
    line_if(out, "system_available_ram_mb_at_summary_start=", entry.system_available_ram_mb_at_summary_start);
    end_section(out);
}

// One of the three values is enough for the section to appear; line_if leaves out the others.
void pipeline_log_chunking_lines(std::string& out, const PipelineLogEntry& entry)
{
    if (!entry.chunking_mode && !entry.chunk_count && !entry.segments_total)
        return;
    heading(out, "chunking");
    line_if(out, "mode=", entry.chunking_mode);
    line_if(out, "chunk_count=", entry.chunk_count);
    line_if(out, "segments_total=", entry.segments_total);
    end_section(out);
}

// The heading is written even without output, so a reader can tell that nothing was captured from
// the section being left out of that kind of log.
void pipeline_log_stderr_section(std::string& out, std::string_view name,
                                 const std::optional<std::vector<std::string>>& lines,
                                 const std::optional<std::string>& cuda_status,
                                 const std::optional<std::string>& capture_error)
{
    heading(out, name);
    // The key takes the part of the name before the first underscore, so "whisper_stderr" gives
    // "whisper_cuda_status=". A name without an underscore would be used whole.
    if (cuda_status)
        line(out, std::string(name.substr(0, name.find('_'))) + "_cuda_status=", *cuda_status);
    line_if(out, "stderr_capture_error=", capture_error);
    // A missing list and an empty one look the same in the log: both give the fixed line in the
    // else branch.
    if (lines && !lines->empty()) {
        // Counts the text without line ends: "abc" and "de" give 5, though the block below takes 7
        // bytes with its newlines.
        std::size_t bytes = 0;
        for (const std::string& captured : *lines)
            bytes += captured.size();
        line(out, "capture_lines=", std::to_string(lines->size()));
        line(out, "capture_bytes=", std::to_string(bytes));
        // The markers fence off raw process output, whose lines could otherwise pass for keys or
        // headings.
        out.append("--- BEGIN ---\n");
        for (const std::string& captured : *lines)
            out.append(captured).append("\n");
        out.append("--- END ---\n");
    } else {
        out.append("(geen stderr output)\n");
    }
    end_section(out);
}

// The heading appears only when there is an event, so its presence alone shows that something was
// recorded.
void pipeline_log_event_lines(std::string& out, const std::optional<std::vector<std::string>>& events)
{
    if (!events || events->empty())
        return;
    heading(out, "gpu_fallback");
    for (const std::string& event : *events)
        line(out, "event=", event);
    end_section(out);
}

void pipeline_log_launch_lines(std::string& out, const std::optional<std::vector<std::string>>& notes)
{
    if (!notes || notes->empty())
        return;
    heading(out, "llama_server");
    for (const std::string& note : *notes) {
        const std::string_view text = note;
        // These notes already begin with their own key, so an empty key passes them through
        // unchanged. Other notes get "launch=" in front. A new kind of note with its own key has
        // to be added to this test.
        if (text.starts_with("ctx_fallback=") || text.starts_with("server_replace=") || text.starts_with("termijn="))
            line(out, "", note);
        else
            line(out, "launch=", note);
    }
    end_section(out);
}

// The sequence of calls is the layout of the file. The text depends only on the arguments; the
// clock and the hardware are read by the caller.
std::string full_pipeline_log_text(std::string_view session_id, const std::string& header_timestamp,
                                   const PipelineLogHardware& hardware, const PipelineLogEntry& entry)
{
    std::string out;
    out.reserve(initial_capacity);
    header_lines(out, session_id, header_timestamp);
    // The log type belongs to the header block, so the blank line comes after it.
    line_if(out, "log_type=", entry.log_type);
    end_section(out);
    pipeline_log_hardware_lines(out, hardware, entry);
    pipeline_log_bl6_lines(out, entry);
    write_pipeline_log_section(out, entry);
    pipeline_log_options_lines(out, entry);
    pipeline_log_timing_lines(out, entry);
    pipeline_log_chunking_lines(out, entry);
    pipeline_meta_lines(out, entry);
    pipeline_log_stderr_section(out, "whisper_stderr", entry.whisper_stderr_lines, entry.whisper_cuda_status,
                                entry.whisper_stderr_capture_error);
    pipeline_log_stderr_section(out, "llama_stderr", entry.llama_stderr_lines, entry.llama_cuda_status,
                                entry.llama_stderr_capture_error);
    pipeline_log_event_lines(out, entry.gpu_fallback_events);
    pipeline_log_launch_lines(out, entry.llama_server_notes);
    // The total is the sum of the recorded stages, not elapsed time, so waiting between them is
    // not in it. Diarization enters only through its own total, without adding its steps again.
    // 2.0, 60.0, 30.0 and 28.0 give 120.0, and 600 s of audio then gives a factor of 0.20.
    totals_lines(out,
                 total_of({entry.whisper_prepare_s, entry.whisper_duration_s, entry.diar_total_s, entry.summary_duration_s}),
                 entry.audio_duration_s);
    return out;
}

// Holds what is known before summarization: the model selection, chunking and llama sections are
// absent.
std::string transcription_complete_log_text(std::string_view session_id, const std::string& header_timestamp,
                                            const PipelineLogHardware& hardware, const PipelineLogEntry& entry)
{
    std::string out;
    out.reserve(initial_capacity);
    header_lines(out, session_id, header_timestamp);
    // The type is fixed here; the entry's own log_type is not consulted.
    line(out, "log_type=", "transcription_complete");
    end_section(out);
    pipeline_log_hardware_lines(out, hardware, entry);
    pipeline_log_bl6_lines(out, entry);
    audio_section(out, entry);
    heading(out, "whisper");
    line_if(out, "system_available_ram_mb_at_start=", entry.whisper_available_ram_mb_at_start);
    // These two lines appear only in this text; the full log's whisper section does not write
    // them.
    line_if(out, "llama_released_before_whisper=", entry.llama_released_before_whisper);
    line_if(out, "slot_wait_ms=", entry.whisper_slot_wait_ms);
    whisper_timing_lines(out, entry);
    end_section(out);
    diarization_section(out, entry);
    pipeline_meta_lines(out, entry);
    pipeline_log_stderr_section(out, "whisper_stderr", entry.whisper_stderr_lines, entry.whisper_cuda_status,
                                entry.whisper_stderr_capture_error);
    // The summary time is left out of the sum, so this total is not comparable with that of the
    // full log.
    totals_lines(out, total_of({entry.whisper_prepare_s, entry.whisper_duration_s, entry.diar_total_s}),
                 entry.audio_duration_s);
    return out;
}

// The error comes right after the header so that it is seen first. The process output, options and
// chunking sections are not part of this text.
std::string error_log_text(std::string_view session_id, const std::string& header_timestamp,
                           std::string_view pipeline_step, std::string_view error_message,
                           const PipelineLogHardware& hardware, const PipelineLogEntry& entry)
{
    std::string out;
    out.reserve(initial_capacity);
    header_lines(out, session_id, header_timestamp);
    end_section(out);
    heading(out, "error");
    line(out, "pipeline_step=", escape_log_value(pipeline_step));
    // The step is escaped and kept whole, while the message is reduced to a known text or its
    // length.
    line(out, "error_message=", sanitize_error_message(error_message));
    end_section(out);
    pipeline_log_hardware_lines(out, hardware, entry);
    pipeline_log_bl6_lines(out, entry);
    write_pipeline_log_section(out, entry);
    pipeline_log_timing_lines(out, entry);
    pipeline_log_event_lines(out, entry.gpu_fallback_events);
    pipeline_log_launch_lines(out, entry.llama_server_notes);
    heading(out, "pipeline");
    // No total or realtime factor is given, since the run stopped partway.
    line(out, "completed=", "false");
    return out;
}

// Returns the matching known text alone and drops whatever follows it, so details in a message,
// such as paths, stay out of the log. "Inference failed: x" becomes "Inference failed"; an unknown
// message of 40 bytes becomes "unrecognized_error (len=40)". The match is case-sensitive and must
// start at the first character.
std::string sanitize_error_message(std::string_view message)
{
    for (std::string_view known : known_error_texts)
        if (message.starts_with(known))
            return std::string(known);
    return fmt::format("unrecognized_error (len={})", message.size());
}

std::string escape_log_value(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, the bytes of non-ASCII UTF-8 are negative and would pass the test
        // below 0x20. The cast lets them through unescaped.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\t')
            out += "\\t";
        else if (byte < 0x20 || byte == 0x7f)
            out += fmt::format("\\u{:04x}", byte);
        else
            out += c;
    }
    return out;
}

// Shows which values were really recorded, which the log file hides where it writes 0 for a
// missing one. The labels are padded so that the values line up.
std::vector<std::string> pipeline_log_debug_lines(const PipelineLogEntry& entry)
{
    return {
        "  audio_duration_s:  " + debug_value(entry.audio_duration_s),
        "  whisper_prepare_s: " + debug_value(entry.whisper_prepare_s),
        "  whisper_duration_s:" + debug_value(entry.whisper_duration_s),
        "  whisper_segments:  " + debug_value(entry.whisper_segments),
        "  diar_embeddings_s: " + debug_value(entry.diar_embeddings_s),
        "  diar_centering_s:  " + debug_value(entry.diar_centering_s),
        "  diar_clustering_s: " + debug_value(entry.diar_clustering_s),
        "  diar_reclassify_s: " + debug_value(entry.diar_reclassify_s),
        "  diar_timeline_s:   " + debug_value(entry.diar_timeline_s),
        "  diar_total_s:      " + debug_value(entry.diar_total_s),
        "  diar_segments:     " + debug_value(entry.diar_segments),
        "  diar_speakers:     " + debug_value(entry.diar_speakers),
        "  summary_duration_s:" + debug_value(entry.summary_duration_s),
        "  summary_model:     " + debug_value(entry.summary_model),
    };
}

// Returns the written path, an empty string when there is none, or an error text.
Result<std::string, std::string> write_pipeline_log(const LogSources& sources, const std::string& session_id)
{
    diag::out("[PipelineLog] Writing log");
    // Works on a snapshot, so the entry is still in the collector if the write fails.
    const PipelineLogEntry entry = pipeline_log_entry_snapshot(sources.collector, session_id);
    diag::out("[PipelineLog] DEBUG entry:");
    for (const std::string& debug_line : pipeline_log_debug_lines(entry))
        diag::out(debug_line);
    const PipelineLogHardware hardware = pipeline_log_fill_hardware(sources.gpu, sources.ram);
    const LogTimestamps stamps = log_timestamps(sources.clock);
    const std::string text = full_pipeline_log_text(session_id, stamps.header, hardware, entry);
    auto written = session_logs::write_session_log_file(session_id, session_logs::pipeline_log, stamps.file, text);
    // Returning before the take keeps the entry for another attempt.
    if (!written)
        return Err("Failed to write pipeline log: " + written.error());
    pipeline_log_take_entry(sources.collector, session_id);
    // Success without a path is possible: the result then holds an empty optional and this prints
    // false.
    diag::out(std::string("[PipelineLog] Pipeline log written=") + (written->has_value() ? "true" : "false"));
    return path_text(*written);
}

// Same order as write_pipeline_log, including the late take, so after a successful error log the
// session's entry has been taken as well.
Result<std::string, std::string> write_error_log(const LogSources& sources, const std::string& session_id,
                                                 std::string_view pipeline_step, std::string_view error_message)
{
    // Only the step is printed here; the message itself does not go to the diagnostics.
    diag::out("[PipelineLog] Writing error log (step: " + escape_log_value(pipeline_step) + ")");
    const PipelineLogEntry entry = pipeline_log_entry_snapshot(sources.collector, session_id);
    const PipelineLogHardware hardware = pipeline_log_fill_hardware(sources.gpu, sources.ram);
    const LogTimestamps stamps = log_timestamps(sources.clock);
    const std::string text = error_log_text(session_id, stamps.header, pipeline_step, error_message, hardware, entry);
    auto written = session_logs::write_session_log_file(session_id, session_logs::error_log, stamps.file, text);
    if (!written)
        return Err("Failed to write error log: " + written.error());
    pipeline_log_take_entry(sources.collector, session_id);
    diag::out(std::string("[PipelineLog] Error log written=") + (written->has_value() ? "true" : "false"));
    return path_text(*written);
}

// Returns nothing: a failed write is only reported, so it cannot stop the run that called it.
void write_transcription_complete_log(const LogSources& sources, const std::string& session_id)
{
    diag::out("[PipelineLog] Writing transcription_complete log");
    const PipelineLogEntry entry = pipeline_log_entry_snapshot(sources.collector, session_id);
    const PipelineLogHardware hardware = pipeline_log_fill_hardware(sources.gpu, sources.ram);
    const LogTimestamps stamps = log_timestamps(sources.clock);
    const std::string text = transcription_complete_log_text(session_id, stamps.header, hardware, entry);
    // Uses the same log kind as the full log, so the log_type line inside the text is what marks
    // this one.
    auto written = session_logs::write_session_log_file(session_id, session_logs::pipeline_log, stamps.file, text);
    if (!written) {
        diag::err("[Pipeline] Failed to write transcription_complete log: " + written.error());
        return;
    }
    diag::out(std::string("[PipelineLog] Transcription complete log written=") +
              (written->has_value() ? "true" : "false"));
}

} // namespace scribolant::pipeline_log
