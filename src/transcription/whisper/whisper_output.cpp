/*
 * Drains the two output pipes of the speech-to-text child and turns its stderr into progress
 * events and a short diagnostic tail. Both readers pull chunks through read_chunk until the pipe
 * ends, a read fails or a stop is requested. The stdout reader joins the chunks into one text,
 * while the stderr reader cuts them at newlines and passes each line to
 * handle_whisper_stderr_line. That handler either reports progress or pushes the line into the
 * shared capture, from which whisper_stderr_snapshot takes the last lines.
 */
#include "transcription/whisper/whisper_output.h"

#include "common/decimal.h"
#include "common/diag.h"
#include "common/utf8.h"


namespace scribolant::transcription {

namespace {

constexpr std::size_t reader_buffer_bytes = 8192;
constexpr std::string_view progress_marker = "progress =";

// The next bytes of the pipe; 0 at its end or on a read error (noted in
// `failed`), nullopt once `stop` was requested.
std::optional<std::size_t> read_chunk(platform::File& pipe, char* buffer, std::stop_token stop, bool& failed)
{
    auto got = pipe.read_some(buffer, reader_buffer_bytes, stop);
    // An error looks like the end of the pipe, so both loops simply finish; the flag lets the
    // stdout reader discard its text, while the stderr reader keeps what it has.
    if (!got) {
        failed = true;
        return 0;
    }
    return *got;
}

} // namespace

json::Value transcription_progress_payload(const std::string& session_id, std::string_view stage,
                                           std::optional<std::uint32_t> progress)
{
    return json::Value::object({{"session_id", session_id},
                                {"stage", std::string(stage)},
                                {"progress", progress ? json::Value(*progress) : json::Value()}});
}

std::string read_whisper_stdout(std::optional<platform::File> pipe, std::stop_token stop)
{
    if (!pipe)
        return {};
    std::string text;
    char buffer[reader_buffer_bytes];
    bool failed = false;
    for (;;) {
        auto got = read_chunk(*pipe, buffer, stop, failed);
        // A stop ends the loop like the end of the pipe does: what came in before it is still
        // returned if it is valid.
        if (!got || *got == 0)
            break;
        text.append(buffer, *got);
    }
    // Checked over the whole text, as a chunk may end in the middle of a multi-byte character.
    if (failed || !utf8::is_valid(text))
        return {};
    return text;
}

void handle_whisper_stderr_line(std::string_view raw_line, const std::string& session_id, const EmitEvent& emit,
                                const sidecar_stderr::SharedStderrCapture& capture)
{
    const std::string_view line = utf8::trim_end(raw_line);
    const bool progress_line = line.find("whisper_print_progress_callback:") != std::string_view::npos ||
                               line.find(progress_marker) != std::string_view::npos ||
                               line.find("whisper_full_with_state") != std::string_view::npos;
    if (progress_line) {
        // A line recognised by one of the other two marks but without this one carries no number;
        // it is dropped and does not reach the capture.
        const std::size_t at = raw_line.find(progress_marker);
        if (at == std::string_view::npos)
            return;
        std::string_view value = raw_line.substr(at + progress_marker.size());
        // Cuts at a second marker if two reports share a line. "progress =  45%\n" leaves "
        // 45%\n", which the steps below reduce to "45%" and then "45".
        value = value.substr(0, value.find(progress_marker));
        value = utf8::trim(value);
        while (!value.empty() && value.back() == '%')
            value.remove_suffix(1);
        value = utf8::trim(value);
        diag::out("[Transcription] Whisper progress: " + std::string(value) + "%");
        // Text that is not a decimal number has been logged by now but sends no event.
        const auto percent = parse_decimal_u32(value);
        if (!percent || !emit)
            return;
        emit(transcription_progress_event, transcription_progress_payload(session_id, "transcribing", percent));
        emit(pipeline_transcription_progress_event,
             json::Value::object({{"session_id", session_id}, {"progress", *percent}}));
        return;
    }
    if (!capture)
        return;
    const std::string_view kept = utf8::trim_start(line);
    if (sidecar_stderr::is_whisper_timestamp_line(kept))
        return;
    sidecar_stderr::stderr_capture_push(*capture, sidecar_stderr::sanitize_stderr_line(kept));
}

std::string read_whisper_stderr(std::optional<platform::File> pipe, const std::string& session_id,
                                const EmitEvent& emit, const sidecar_stderr::SharedStderrCapture& capture,
                                std::stop_token stop)
{
    if (!pipe)
        return {};
    std::string collected;
    std::string pending;
    char buffer[reader_buffer_bytes];
    bool failed = false;
    auto finish_line = [&](std::string_view bytes) {
        // Decoding waits until the line is complete, so a character split over two chunks is whole
        // again and is not replaced.
        const std::string line = utf8::is_valid(bytes) ? std::string(bytes) : utf8::decode_lossy(bytes);
        handle_whisper_stderr_line(line, session_id, emit, capture);
        collected += line;
    };
    for (;;) {
        auto got = read_chunk(*pipe, buffer, stop, failed);
        // After a stop the unfinished line in `pending` is neither handled nor collected.
        if (!got)
            return collected;
        if (*got == 0)
            break;
        pending.append(buffer, *got);
        std::size_t start = 0;
        // Lines keep their newline. With "ab\ncd" pending, "ab\n" is handled, `start` becomes 3
        // and "cd" stays for the next chunk.
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            finish_line(std::string_view(pending).substr(start, nl + 1 - start));
        pending.erase(0, start);
    }
    // The last line may end without a newline.
    if (!pending.empty())
        finish_line(pending);
    return collected;
}

std::vector<std::string> whisper_stderr_snapshot(const sidecar_stderr::SharedStderrCapture& capture)
{
    if (!capture)
        return {};
    auto lines = capture->snapshot().lines;
    if (lines.size() > 3)
        lines.erase(lines.begin(), lines.end() - 3);
    return lines;
}

} // namespace scribolant::transcription
