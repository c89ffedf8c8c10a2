#pragma once
// The transcription commands: cancelling a registered run, transcribing one
// block of a recording that is still going on, and transcribing a whole WAV
// file given as bytes. Each blocks its calling thread (a router task) for
// the whole run; any number may run at once. Errors are the texts the page
// receives.

#include "common/result.h"
#include "transcription/types/types.h"
#include "transcription/whisper/whisper_run.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace scribolant::transcription {

struct TranscriptionState;

// Block runs of a session share this key suffix.
inline constexpr const char* block_key_suffix = "-bl6-chunk";

// Fires the token registered under exactly this key; an unknown key is only
// logged.
void cancel_transcription(TranscriptionState& state, const std::string& session_id);

// The block's segments on the recording's timeline. The block file must lie
// inside the temporary folder; once it has passed that check it is deleted
// when the command ends, whatever the outcome.
Result<std::vector<TranscriptSegment>, std::string> transcribe_chunk(const TranscriptionContext& context,
                                                                     TranscriptionState& state,
                                                                     const std::string& session_id,
                                                                     const std::string& wav_path,
                                                                     std::uint64_t offset_ms);

// Writes `wav_data` to the session's temporary WAV, runs the child over it
// and notes timings in the session's pipeline log.
Result<std::vector<TranscriptSegment>, std::string> generate_transcript_from_data(
    const TranscriptionContext& context, TranscriptionState& state, const std::string& session_id,
    std::string_view wav_data, const std::string& model_path, const std::optional<std::string>& language);

// "scribolant/scribolant_<sanitised id>.wav" in the temporary folder, whose
// folder is made. Errors: "Ongeldige sessie-ID", "Failed to create temp dir: ...".
Result<std::filesystem::path, std::string> temp_wav_path_for_session(const std::string& session_id);

// Half the processors from 6 on, else 2 (4 assumed when unknown).
std::uint32_t block_thread_count(std::optional<std::uint32_t> processors);

// Seconds of 16 kHz mono 16-bit audio behind a 44-byte header; 0 under 45 bytes.
double audio_duration_from_size(std::uint64_t bytes);

} // namespace scribolant::transcription
