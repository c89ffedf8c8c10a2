#pragma once
// The streamed WAV export: the page sends a recording as numbered blocks of
// 16-bit mono PCM; they go into a part file beside the chosen file, and the
// finish writes the 44-byte header in place, syncs, and renames the part
// file over the chosen name. A failed export never leaves a partial file
// under that name.
//
// The functions block on file work; the router runs append, finish and
// cancel on the blocking pool and the start's dialog there too. The slot's
// rules (one export at a time, ids, states) are in wav_export_state.h.

#include "common/json/json.h"
#include "common/wav/wav.h"
#include "platform/dialogs.h"
#include "platform/system_info.h"
#include "wav_export/wav_export_state.h"

#include <functional>
#include <optional>

namespace scribolant::wav_export {

// 2^32 - 37: the most data bytes whose RIFF size still fits in 32 bits.
inline constexpr std::uint64_t max_export_data_bytes = wav::max_pcm16_data_bytes;
// The largest block one append may carry (16 MiB).
inline constexpr std::uint64_t max_block_bytes = 16u * 1024 * 1024;

// The proposed file name: forbidden characters (" * / : < > ? \ |) and
// control characters dropped, at most 120 kept, white space then full stops
// trimmed at both ends; "opname.wav" when nothing is left.
std::string sanitize_export_filename(std::string_view default_filename);

// What a start needs of the world; tests replace the pieces.
struct ExportEnvironment {
    // Shows the save dialog and waits for the user.
    std::function<platform::DialogAnswer(const platform::SaveFileDialog&)> ask_save_path;
    // The folder the save dialog opens in (the user's export folder); the
    // dialog's own choice when empty.
    std::optional<std::filesystem::path> start_folder;
    std::function<Result<platform::DiskFree, std::string>(const std::filesystem::path&)> disk_free =
        platform::disk_free_bytes;
    std::function<Result<std::unique_ptr<PartFile>, std::error_code>(const std::filesystem::path&)> create_part =
        create_part_file_on_disk;
};

struct ExportStartResult {
    std::string path;  // as chosen
    std::uint64_t export_id = 0;
};
json::Value export_start_result_value(const ExportStartResult& result);

// Part file ".scribolant-export-<pid>-<n>.scribolant-part" in `folder`,
// created new; up to 64 names are tried.
Result<std::pair<std::filesystem::path, std::unique_ptr<PartFile>>, WavExportError> create_export_part_file(
    const std::filesystem::path& folder, const ExportEnvironment& env);

// Nothing when the user cancels the dialog. The error is the text to reject
// with: an export error's sentence, or the dialog's own text when it could
// not be shown (the slot is then free again).
Result<std::optional<ExportStartResult>, std::string> export_wav_start(WavExportState& state,
                                                                       std::string_view default_filename,
                                                                       std::uint64_t expected_bytes,
                                                                       const ExportEnvironment& env);

// One block, `seq` counting from 0. A wrong seq, an odd length, too much
// data or a write error abort the export (its part file is deleted).
Status<WavExportError> wav_export_append_block(WavExportState& state, std::uint64_t export_id, std::uint64_t seq,
                                               std::string_view bytes);

// Header, sync, rename; answers the final path. `sample_rate` in Hz,
// 8000-384000.
Result<std::string, WavExportError> wav_export_finish_session(WavExportState& state, std::uint64_t export_id,
                                                              std::uint64_t append_count, std::uint32_t sample_rate);

// Ends a Reserved or Active export with this id; anything else is left.
void wav_export_cancel_slot(WavExportState& state, std::uint64_t export_id);

// Sets the slot Idle when it holds this id, discarding what it holds.
void wav_export_clear_slot(WavExportState& state, std::uint64_t export_id);

// Exit: ends whatever export runs (its part file is deleted) and prints
// "[WavExport] Lopende export afgebroken bij afsluiten"; silent when idle.
void abort_wav_export_on_exit(WavExportState& state);

// A header value as an export id or seq: optional "+", decimal digits, no
// overflow; nothing otherwise.
std::optional<std::uint64_t> parse_u64_header(std::optional<std::string_view> value);

} // namespace scribolant::wav_export
